// Where an address is and which AS holds it, from MaxMind-format city and
// ASN databases (read through reader.h), and per-country traffic of the
// flows' sources over two tumbling windows for the traffic map.
//
// Trade-offs:
// - Two levels of cache. Decoded database records are shared: a city record
//   and an AS record are decoded once, keyed by their offset in the
//   database's data section, and every address of their networks points at
//   them. Addresses map to those records (at most 100,001 addresses; the
//   address table is swapped out whole when it overflows and freed outside
//   the lock). A new address thus costs one tree walk per database and no
//   decode of a record already seen. City records are bounded too
//   (MaxCachedRecords; beyond it both tables are swapped out together). AS
//   records are interned for the life of the tracker (bounded by
//   MaxASRecords), so AS names handed out as string_views stay valid.
// - Private, loopback, unspecified and multicast addresses are refused
//   before any lookup and never cached (multicast still gets an AS).
// - The batch forms (RecordTraffic(FlowBatch), ResolveASNs) are the hot
//   path: integer addresses, scratch buffers reused per thread, a constant
//   number of lock acquisitions per batch. Tree walks for new addresses on
//   this path are budgeted per window (MaxNewLookupsPerWindow): beyond the
//   budget an address is not looked up, its flows count only in the
//   over-budget totals (GetBudgetStats) and its AS is unknown.
// - The previous window is frozen at rotation. GetTrafficMap copies under
//   the window lock only each country's totals and its top 5 addresses and
//   ASes, and merges the frozen window after releasing it.
// - The per-window address and AS tables are bounded; beyond the bound a
//   flow still counts for its country.
// - Close may run while lookups do: the readers are closed under an
//   exclusive lock, and lookups after Close find nothing (cached answers
//   stay).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "geoip/reader.h"
#include "ipfix/types.h"
#include "log/logger.h"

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
  size_t MaxCacheEntries = 100'000;   // the address cache is emptied when it holds more
  size_t MaxCachedRecords = 200'000;  // decoded city records kept for the address cache
  size_t MaxASRecords = 1'000'000;    // decoded AS records, kept for the tracker's life
  // Tree walks for new addresses per window on the batch path; 0 = none.
  size_t MaxNewLookupsPerWindow = 100'000;
  size_t MaxIPs = 100'000;   // address entries per window, all countries
  size_t MaxASNs = 100'000;  // AS entries per window, all countries
  size_t MaxCountries = 1'000;
};

// Lookups the batch path refused for the window budget, over both windows.
struct BudgetStats {
  uint64_t RefusedLookups = 0;  // addresses not looked up
  uint64_t Flows = 0;           // traffic-map flows whose source was not looked up
  uint64_t Packets = 0;
  uint64_t Octets = 0;
};

class Tracker {
 public:
  // Opens the city database (required; failure throws "open city db: ...")
  // and, when asnPath is not empty, the ASN database (failure is logged and
  // ASN lookups are off). Starts the rotation task unless startRotation is
  // false; tests then call Rotate themselves. `shards` (1..
  // ipfix::kMaxHandlerShards) is the number of handler shards that record
  // batches at once.
  Tracker(const std::string& cityPath, const std::string& asnPath, int windowSec, logging::Logger logger,
          base::Clock& clock = base::SystemClock::Instance(), bool startRotation = true, TrackerLimits limits = {},
          size_t shards = 1);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The location of an address, or nullptr. The record is the caller's.
  std::shared_ptr<const Location> Lookup(std::string_view ip);
  // AS number and organisation (0 and "" when none).
  std::pair<uint32_t, std::string> LookupASN(std::string_view ip);

  // The AS of each address (IPv4, host byte order, distinct) into out[i],
  // as LookupASN answers it, sharing the address cache; within the window's
  // lookup budget (an address beyond it gets 0). The names live as long as
  // the tracker. out must be as long as addrs.
  void ResolveASNs(std::span<const uint32_t> addrs, std::span<ipfix::ResolvedAS> out);

  // One flow's traffic for the source address (on shard 0).
  void RecordTraffic(std::string_view ip, uint64_t packets, uint64_t octets);
  // Every flow of a batch by its source address, under the shard's window
  // lock taken once. Each shard keeps its own current window; rotation and
  // the traffic map merge them, so they see what one shard would have given.
  // The window bounds (addresses, AS entries) are shared out over the shards.
  void RecordTraffic(ipfix::FlowBatch flows, size_t shard = 0);

  std::vector<CountrySummary> GetTrafficMap() const;
  BudgetStats GetBudgetStats() const;

  void Close();
  bool HasASNDatabase() const;
  // Addresses in the cache.
  size_t CacheSize() const;
  // Decoded records the cache holds: city records of the current cache
  // generation and interned AS records.
  std::pair<size_t, size_t> CachedRecords() const;

  void Rotate();

  struct Window;  // defined in geoip.cpp
  struct Places;  // the city records of one address-cache generation
  struct Keep;    // the records a batch's answers point into
  struct Shard;   // a handler shard's current window
  // Hash and equality of a key as two words, not byte by byte.
  struct AddrKeyHash {
    size_t operator()(const AddrKey& k) const;
  };
  struct AddrKeyEq {
    bool operator()(const AddrKey& a, const AddrKey& b) const;
  };
  template <typename V>
  using AddrMap = absl::flat_hash_map<AddrKey, V, AddrKeyHash, AddrKeyEq>;

  // What the cache holds for an address: its city record (kNowhere when the
  // city database does not hold it) and its AS record (null when none).
  struct Answer {
    const Place* place = nullptr;  // null: no location (refused, error, over budget)
    const ASRecord* as = nullptr;
  };

 private:
  template <typename Key>
  void resolveKeys(std::span<const Key> addrs, std::span<Answer> out, Keep& keep, bool budgeted, bool wantMulticastAS,
                   std::vector<uint32_t>* refused);
  template <typename Key>
  void walkMisses(std::span<const Key> addrs, std::span<Answer> out, Keep& keep) ABSL_LOCKS_EXCLUDED(reader_.Mu());
  // The steps of walkMisses, over the calling thread's scratch; the caller
  // holds the reader's lock shared throughout.
  template <typename Key>
  void walkTrees(std::span<const Key> addrs) ABSL_SHARED_LOCKS_REQUIRED(reader_.Mu());
  void decodeNewRecords() ABSL_SHARED_LOCKS_REQUIRED(reader_.Mu());
  template <typename Key>
  void storeAnswers(std::span<const Key> addrs, std::span<Answer> out, Keep& keep)
      ABSL_SHARED_LOCKS_REQUIRED(reader_.Mu());
  Answer lookupOne(const AddrKey& key, bool is4, Keep& keep, bool budgeted, bool wantMulticastAS);
  bool takeBudget(size_t n, size_t& granted);
  // The shards' current windows merged into one (the caller holds
  // rotateMu_).
  Window mergedCurrent() const;
  void rotateLoop(std::stop_token stop);

  // The address cache of a key form (callers hold cacheMu_).
  absl::flat_hash_map<uint32_t, Answer>& cacheOf(const uint32_t*) { return cache4_; }
  AddrMap<Answer>& cacheOf(const AddrKey*) { return cache6_; }

  const int windowSec_;
  logging::Logger logger_;
  base::Clock& clock_;
  const TrackerLimits limits_;

  // The two databases; held shared for a run of walks, exclusive to close.
  Reader reader_;

  mutable base::Mutex cacheMu_;
  std::shared_ptr<Places> places_;                                      // guarded by cacheMu_
  absl::flat_hash_map<uint32_t, Answer> cache4_;                        // guarded by cacheMu_
  AddrMap<Answer> cache6_;                                              // guarded by cacheMu_
  std::unique_ptr<absl::node_hash_map<uint32_t, ASRecord>> asRecords_;  // guarded by cacheMu_; never shrinks

  std::atomic<uint64_t> budgetUsed_{0};      // tree walks of the batch path this window
  std::atomic<uint64_t> refusedLookups_{0};  // this window

  // One current window per shard, each behind its shard's lock; the
  // window bounds are shared out over them (shardLimits_).
  std::vector<std::unique_ptr<Shard>> shards_;
  TrackerLimits shardLimits_;
  std::atomic<uint64_t> countrySeq_{0};  // orders the countries' first sightings

  // Held by Rotate for its whole run and by readers for theirs (shared), so
  // a reader never sees a window half rotated; the shards never take it.
  mutable base::Mutex rotateMu_;
  std::shared_ptr<const Window> previous_;  // guarded by rotateMu_; immutable once set
  bool rotated_ = false;                    // guarded by rotateMu_
  base::SteadyTime windowStart_;            // guarded by rotateMu_
  BudgetStats previousBudget_;              // guarded by rotateMu_

  std::jthread rotation_;
};

}  // namespace torvane::geoip
