// Where an address is and which AS holds it, from MaxMind-format city and
// ASN databases, and per-country traffic of the flows' sources over two
// tumbling windows for the traffic map.
//
// Trade-offs:
// - Lookups are cached by address (at most 100,001 entries; the whole cache
//   is dropped when it overflows, nothing is evicted one by one). Private,
//   loopback, unspecified and multicast addresses are refused before any
//   lookup and never cached.
// - RecordTraffic(FlowBatch) resolves a batch, folds it per address
//   locally and takes the window lock once. The previous window is frozen
//   at rotation; readers copy only the current window under the lock.
// - The per-window address and AS tables are bounded; beyond the bound a
//   flow still counts for its country.
// - Close may run while lookups do: the readers are closed under an
//   exclusive lock, and lookups after Close find nothing (cached answers
//   stay).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/json.h"
#include "ipfix/types.h"
#include "log/logger.h"

struct MMDB_s;

namespace torvane::geoip {

struct Location {
  std::string IP;
  std::string CountryCode;
  std::string CountryName;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
  uint32_t ASN = 0;
  std::string ASNOrg;
};

struct IPTraffic {
  std::string IP;
  uint64_t Packets = 0;
  uint64_t Octets = 0;
  uint32_t ASN = 0;
  std::string ASNOrg;
};

struct ASNTraffic {
  uint32_t ASN = 0;
  std::string ASNOrg;
  uint64_t Packets = 0;
  uint64_t Octets = 0;
};

struct CountrySummary {
  std::string CountryCode;
  std::string CountryName;
  double Latitude = 0;
  double Longitude = 0;
  uint64_t Packets = 0;
  uint64_t Octets = 0;
  uint64_t FlowCount = 0;
  double PPS = 0;
  double BPS = 0;
  std::vector<IPTraffic> TopIPs;
  std::vector<ASNTraffic> TopASNs;
};

base::Json ToJson(const Location& l);
base::Json ToJson(const IPTraffic& t);
base::Json ToJson(const ASNTraffic& t);
base::Json ToJson(const CountrySummary& s);
base::Json ToJson(const std::vector<CountrySummary>& list);

struct TrackerLimits {
  size_t MaxCacheEntries = 100'000;  // the cache is emptied when it holds more
  size_t MaxIPs = 100'000;           // address entries per window, all countries
  size_t MaxASNs = 100'000;          // AS entries per window, all countries
  size_t MaxCountries = 1'000;
};

class Tracker {
 public:
  // Opens the city database (required; failure throws "open city db: ...")
  // and, when asnPath is not empty, the ASN database (failure is logged and
  // ASN lookups are off). Starts the rotation task unless startRotation is
  // false; tests then call Rotate themselves.
  Tracker(const std::string& cityPath, const std::string& asnPath, int windowSec,
          logging::Logger logger, base::Clock& clock = base::SystemClock::Instance(),
          bool startRotation = true, TrackerLimits limits = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The location of an address, or nullptr. The record may be shared with
  // the cache: read it, never change it.
  std::shared_ptr<const Location> Lookup(std::string_view ip);
  // AS number and organisation (0 and "" when none).
  std::pair<uint32_t, std::string> LookupASN(std::string_view ip);

  // One flow's traffic for the source address.
  void RecordTraffic(std::string_view ip, uint64_t packets, uint64_t octets);
  // Every flow of a batch by its source address, under one lock.
  void RecordTraffic(ipfix::FlowBatch flows);

  std::vector<CountrySummary> GetTrafficMap() const;

  void Close();
  bool HasASNDatabase() const;
  size_t CacheSize() const;

  void Rotate();

  struct Window;  // defined in geoip.cpp
  // 16-byte address; IPv4 in its mapped form.
  using AddrKey = std::array<uint8_t, 16>;

 private:
  std::shared_ptr<const Location> lookupKey(const AddrKey& key, bool is4, std::string_view text);
  std::shared_ptr<const Location> cached(const AddrKey& key) const;
  void rotateLoop(std::stop_token stop);

  const int windowSec_;
  logging::Logger logger_;
  base::Clock& clock_;
  const TrackerLimits limits_;

  // Readers of the two databases; shared while looking up, exclusive to close.
  mutable std::shared_mutex dbMu_;
  std::unique_ptr<MMDB_s> cityDB_;
  std::unique_ptr<MMDB_s> asnDB_;
  bool closed_ = false;

  mutable base::Mutex cacheMu_;
  absl::flat_hash_map<AddrKey, std::shared_ptr<const Location>> cache_;  // guarded by cacheMu_

  mutable base::Mutex mu_;
  std::unique_ptr<Window> current_;         // guarded by mu_
  std::shared_ptr<const Window> previous_;  // guarded by mu_; immutable once set
  bool rotated_ = false;                    // guarded by mu_
  base::SteadyTime windowStart_;            // guarded by mu_

  std::jthread rotation_;
};

}  // namespace torvane::geoip
