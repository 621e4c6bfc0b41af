// Per-address bandwidth: the traffic of each five minutes with the peak
// rates seen in them, rolled into hourly and daily rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "storage/database.h"

namespace torvane::storage {

struct IPBandwidthRecord {
  std::string IP;
  base::Time Timestamp;    // start of the five minutes, hour or day
  std::string Resolution;  // "5m", "1h" or "1d"
  uint64_t InOctets = 0;
  uint64_t OutOctets = 0;
  uint64_t InPackets = 0;
  uint64_t OutPackets = 0;
  uint64_t PeakInBps = 0;
  uint64_t PeakOutBps = 0;

  base::Json ToJson() const;
  friend bool operator==(const IPBandwidthRecord&, const IPBandwidthRecord&) = default;
};

// One address's totals over a period.
struct IPBandwidthSummary {
  std::string IP;
  uint64_t TotalInOctets = 0;
  uint64_t TotalOutOctets = 0;
  uint64_t TotalInPackets = 0;
  uint64_t TotalOutPackets = 0;
  uint64_t PeakInBps = 0;
  uint64_t PeakOutBps = 0;

  base::Json ToJson() const;
  friend bool operator==(const IPBandwidthSummary&, const IPBandwidthSummary&) = default;
};

void to_json(base::Json& j, const IPBandwidthRecord& v);
void to_json(base::Json& j, const IPBandwidthSummary& v);

class IPBandwidthStorer {
 public:
  virtual ~IPBandwidthStorer() = default;
  virtual void Cleanup() = 0;
  // The 95th percentile of the inbound and of the outbound average bit
  // rates (octets × 8 / 300) of the address's "5m" rows in [start, end],
  // each taken on its own; 0, 0 without rows.
  virtual std::pair<uint64_t, uint64_t> ComputeP95(const std::string& ip, base::Time start, base::Time end) = 0;
  virtual void Downsample(const std::string& sourceResolution, const std::string& targetResolution,
                          base::Duration window, base::Duration age) = 0;
  // Per-address totals of the "5m" rows in [start, end], biggest inbound
  // volume first; at most limit (100 when limit <= 0).
  virtual std::vector<IPBandwidthSummary> ListIPSummaries(base::Time start, base::Time end, int limit) = 0;
  virtual std::vector<IPBandwidthRecord> QueryByIP(const std::string& ip, const std::string& resolution,
                                                   base::Time start, base::Time end) = 0;
  virtual void Save(const IPBandwidthRecord& r) = 0;
};

class IPBandwidthDBStore final : public IPBandwidthStorer {
 public:
  explicit IPBandwidthDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance());

  // Keeps "5m" rows 7 days, "1h" rows 90 days, "1d" rows 365 days; never fails.
  void Cleanup() override;
  std::pair<uint64_t, uint64_t> ComputeP95(const std::string& ip, base::Time start, base::Time end) override;
  // Rolls source rows older than age into target rows per address and
  // window: volumes summed, peaks the window's highest.
  void Downsample(const std::string& sourceResolution, const std::string& targetResolution, base::Duration window,
                  base::Duration age) override;
  std::vector<IPBandwidthSummary> ListIPSummaries(base::Time start, base::Time end, int limit) override;
  std::vector<IPBandwidthRecord> QueryByIP(const std::string& ip, const std::string& resolution, base::Time start,
                                           base::Time end) override;
  // INSERT OR REPLACE on address, timestamp and resolution.
  void Save(const IPBandwidthRecord& r) override;

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
