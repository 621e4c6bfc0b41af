// Traffic history at falling resolution: the whole edge's totals
// (traffic_history) and traffic per local address (ip_traffic_history).
//
// Both stores only hold the database handle and a clock; the recorders call
// Downsample and Cleanup on their own schedules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "storage/database.h"

namespace torvane::storage {

// The whole edge's traffic of one minute (or of a rolled-up window).
struct TrafficHistoryRecord {
  base::Time Timestamp;
  std::string Resolution;
  uint64_t InPackets = 0;
  uint64_t InOctets = 0;
  uint64_t OutPackets = 0;
  uint64_t OutOctets = 0;
  uint64_t Flows = 0;
  int64_t ActiveAttacks = 0;

  friend bool operator==(const TrafficHistoryRecord&, const TrafficHistoryRecord&) = default;
};

// One address's traffic in one minute, five minutes or window.
struct IPTrafficRecord {
  std::string IP;
  std::string IPSort;  // NormalizeIP form of IP
  base::Time Timestamp;
  std::string Resolution;
  uint64_t InPackets = 0;
  uint64_t InOctets = 0;
  uint64_t OutPackets = 0;
  uint64_t OutOctets = 0;
  uint64_t InFlows = 0;
  uint64_t OutFlows = 0;
  std::string TrafficClass;

  base::Json ToJson() const;
  friend bool operator==(const IPTrafficRecord&, const IPTrafficRecord&) = default;
};

void to_json(base::Json& j, const IPTrafficRecord& v);

class TrafficHistoryStore {
 public:
  // Creates traffic_history and its indexes when missing; a failure is
  // ignored (later writes then fail with the engine's error).
  explicit TrafficHistoryStore(Database& db, base::Clock& clock = base::SystemClock::Instance());

  void Save(const TrafficHistoryRecord& r);
  // Rolls source rows older than age into target rows of one window each:
  // counters summed (the window's traffic), active_attacks the window's
  // highest.
  void Downsample(const std::string& sourceResolution, const std::string& targetResolution, base::Duration window,
                  base::Duration age);
  // Keeps "1m" rows 1 day, "5m" rows 7 days and "1h" rows 30 days; never fails.
  void Cleanup();

 private:
  Database& db_;
  base::Clock& clock_;
};

class IPTrafficHistoryStore {
 public:
  explicit IPTrafficHistoryStore(Database& db, base::Clock& clock = base::SystemClock::Instance());

  // All rows in one transaction (INSERT OR REPLACE on address, timestamp and
  // resolution); any failure leaves none of them.
  void SaveBatch(const std::vector<IPTrafficRecord>& records);
  // Rows of the address and resolution with start <= timestamp <= end,
  // oldest first; at most limit rows when limit > 0.
  std::vector<IPTrafficRecord> QueryByIP(const std::string& ip, const std::string& resolution, base::Time start,
                                         base::Time end, int limit);
  // The same for every address whose sort text lies in [lowSort, highSort].
  std::vector<IPTrafficRecord> QueryByCIDR(const std::string& lowSort, const std::string& highSort,
                                           const std::string& resolution, base::Time start, base::Time end, int limit);
  // Per-address sums over the period, ranked by inbound octets ("inbound"),
  // outbound octets ("outbound") or both (any other text); at most n.
  std::vector<IPTrafficRecord> TopConsumers(const std::string& resolution, base::Time start, base::Time end, int n,
                                            const std::string& direction);
  // Rolls source rows older than age into target rows per address and
  // window: counters summed (the window's traffic) and added to a stored
  // row of the same address, window and target resolution; ip_sort and
  // traffic_class of the window's earliest row (a stored row keeps its
  // class).
  void Downsample(const std::string& sourceResolution, const std::string& targetResolution, base::Duration window,
                  base::Duration age);
  // Deletes each resolution's rows past its span; never fails. A span
  // beyond a century counts as a century.
  void Cleanup(int64_t hours1m, int64_t days5m, int64_t days1h, int64_t days1d);

 private:
  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
