#include "geoip/geoip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <absl/container/flat_hash_set.h>

#include "base/periodic.h"
#include "base/shard_windows.h"
#include "netutil/addr_class.h"

namespace torvane::geoip {

namespace {

struct Parsed {
  AddrKey key{};
  bool is4 = false;
};

std::pair<uint64_t, uint64_t> wordsOf(const AddrKey& k) {
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, k.data(), 8);
  std::memcpy(&lo, k.data() + 8, 8);
  return {hi, lo};
}

AddrKey keyFromV4(uint32_t v4) {
  AddrKey k{};
  k[10] = 0xff;
  k[11] = 0xff;
  k[12] = static_cast<uint8_t>(v4 >> 24);
  k[13] = static_cast<uint8_t>(v4 >> 16);
  k[14] = static_cast<uint8_t>(v4 >> 8);
  k[15] = static_cast<uint8_t>(v4);
  return k;
}

bool isMapped(const AddrKey& k) {
  for (int i = 0; i < 10; ++i)
    if (k[i] != 0) return false;
  return k[10] == 0xff && k[11] == 0xff;
}

uint32_t v4Of(const AddrKey& k) {
  return (uint32_t{k[12]} << 24) | (uint32_t{k[13]} << 16) | (uint32_t{k[14]} << 8) | k[15];
}

std::optional<Parsed> parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr a4{};
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    // No leading zeros, as addresses are read everywhere else.
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '.') {
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        start = i + 1;
      }
    }
    return Parsed{keyFromV4(ntohl(a4.s_addr)), true};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    Parsed p;
    std::memcpy(p.key.data(), a6.s6_addr, 16);
    p.is4 = isMapped(p.key);
    return p;
  }
  return std::nullopt;
}

// 0 = answer from the cache or the databases, 1 = never (private, loopback,
// unspecified), 2 = multicast (no location, but an AS).
int specialKind(netutil::AddrClass cls) {
  switch (cls) {
    case netutil::AddrClass::Private:
    case netutil::AddrClass::Loopback:
    case netutil::AddrClass::Unspecified:
      return 1;
    case netutil::AddrClass::Multicast:
      return 2;
    default:
      return 0;
  }
}
int specialKind(uint32_t v4) { return specialKind(netutil::ClassifyIPv4(v4)); }
int specialKind(const AddrKey& k) { return specialKind(netutil::ClassifyAddr(netutil::Addr::From16(k))); }

std::string addrText(const AddrKey& key, bool is4) {
  if (is4) return ipfix::IPv4String(v4Of(key));
  char buf[INET6_ADDRSTRLEN];
  in6_addr a{};
  std::memcpy(a.s6_addr, key.data(), 16);
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

std::string addrText(const AddrKey& key) { return addrText(key, isMapped(key)); }

}  // namespace

struct Tracker::Places {
  absl::node_hash_map<uint32_t, Place> byOffset;  // by offset in the city database's data section
};

// Records referenced by a batch's answers: the cache generation seen at
// the start of the batch and, when another task swapped it meanwhile, the
// one the batch's new answers went into.
struct Tracker::Keep {
  std::shared_ptr<const Places> first;
  std::shared_ptr<const Places> second;
};

namespace {

using Answer = Tracker::Answer;
using Keep = Tracker::Keep;

// The answer for an address the city database does not hold: a location
// with empty texts at 0, 0.
const Place kNowhere{};

// Whether a location counts on the traffic map.
bool mappable(const Place* p) {
  return p != nullptr && !(p->Latitude == 0 && p->Longitude == 0) && !p->CountryCode.empty();
}

// A miss of the address cache: its place in the batch and what the tree
// walks found.
struct Walk {
  uint32_t idx = 0;
  bool asOnly = false;  // multicast: an AS, never a location, never cached
  WalkResult found;
};

constexpr uint32_t kAsOnly = 0x8000'0000u;

// Per-thread scratch of the batch path, reused so that a batch allocates
// nothing once the buffers have grown.
struct Scratch {
  std::vector<uint32_t> misses;
  std::vector<Walk> walks;
  std::vector<uint32_t> needCity;
  std::vector<uint32_t> needAS;
  std::vector<std::pair<uint32_t, Place>> decodedCity;
  std::vector<std::pair<uint32_t, ASRecord>> decodedAS;
  std::vector<uint32_t> refused;
  std::vector<Answer> answers;
};

inline void sortUnique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

struct IPEntry {
  uint64_t packets = 0;
  uint64_t octets = 0;
  const ASRecord* as = nullptr;  // interned for the tracker's life
};

struct ASNEntry {
  uint64_t packets = 0;
  uint64_t octets = 0;
  const ASRecord* as = nullptr;
};

struct CountryWindow {
  std::string code;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  uint64_t packets = 0;
  uint64_t octets = 0;
  uint64_t flows = 0;
  // When the country was first seen (over all shards): the earliest record
  // keeps its name and position when shards' windows merge.
  uint64_t seq = 0;
  Tracker::AddrMap<IPEntry> ips;
  absl::flat_hash_map<uint32_t, ASNEntry> asns;
};

}  // namespace

size_t Tracker::AddrKeyHash::operator()(const AddrKey& k) const {
  return absl::Hash<std::pair<uint64_t, uint64_t>>{}(wordsOf(k));
}

bool Tracker::AddrKeyEq::operator()(const AddrKey& a, const AddrKey& b) const { return wordsOf(a) == wordsOf(b); }

struct Tracker::Window {
  absl::flat_hash_map<std::string, CountryWindow> countries;
  size_t ipEntries = 0;
  size_t asnEntries = 0;
  BudgetStats budget;  // flows and traffic over the lookup budget (RefusedLookups unused)
};

struct Tracker::Shard {
  mutable base::Mutex mu;
  std::unique_ptr<Window> current = std::make_unique<Window>();  // guarded by mu
};

Tracker::Tracker(const std::string& cityPath, const std::string& asnPath, int windowSec, logging::Logger logger,
                 base::Clock& clock, bool startRotation, TrackerLimits limits, size_t shards)
    : windowSec_(windowSec > 0 ? windowSec : 10),
      logger_(std::move(logger)),
      clock_(clock),
      limits_(limits),
      reader_(cityPath, asnPath, logger_),
      places_(std::make_shared<Places>()),
      asRecords_(std::make_unique<absl::node_hash_map<uint32_t, ASRecord>>()),
      shardLimits_(limits),
      windowStart_(clock.SteadyNow()) {
  const size_t k = std::clamp<size_t>(shards, 1, ipfix::kMaxHandlerShards);
  for (size_t i = 0; i < k; ++i) shards_.push_back(std::make_unique<Shard>());
  auto shareOf = [k](size_t limit) { return (limit + k - 1) / k; };
  shardLimits_.MaxIPs = shareOf(limits.MaxIPs);
  shardLimits_.MaxASNs = shareOf(limits.MaxASNs);
  if (startRotation) {
    rotation_ = std::jthread([this](std::stop_token stop) { rotateLoop(std::move(stop)); });
  }
}

Tracker::~Tracker() {
  if (rotation_.joinable()) {
    rotation_.request_stop();
    rotation_.join();
  }
  Close();
}

void Tracker::Close() { reader_.Close(); }

bool Tracker::HasASNDatabase() const { return reader_.HasASNDatabase(); }

size_t Tracker::CacheSize() const {
  base::ReaderMutexLock lock(&cacheMu_);
  return cache4_.size() + cache6_.size();
}

std::pair<size_t, size_t> Tracker::CachedRecords() const {
  base::ReaderMutexLock lock(&cacheMu_);
  return {places_->byOffset.size(), asRecords_->size()};
}

bool Tracker::takeBudget(size_t n, size_t& granted) {
  const uint64_t limit = limits_.MaxNewLookupsPerWindow;
  uint64_t used = budgetUsed_.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t room = used >= limit ? 0 : limit - used;
    const uint64_t take = std::min<uint64_t>(room, n);
    if (take == 0) {
      granted = 0;
      return false;
    }
    if (budgetUsed_.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) {
      granted = static_cast<size_t>(take);
      return true;
    }
  }
}

// Answers for distinct addresses: from the address cache under its read
// lock, then, for the misses (within the budget when `budgeted`), one tree
// walk per database and a decode only of records not yet seen. Refused
// addresses (over budget) are listed in `refused` when it is given.
template <typename Key>
void Tracker::resolveKeys(std::span<const Key> addrs, std::span<Answer> out, Keep& keep, bool budgeted,
                          bool wantMulticastAS, std::vector<uint32_t>* refused) {
  Scratch& sc = scratch();
  sc.misses.clear();
  {
    base::ReaderMutexLock lock(&cacheMu_);
    keep.first = places_;
    auto& cache = cacheOf(static_cast<const Key*>(nullptr));
    // Slots a few addresses ahead are fetched while this one is looked up
    // (new sources of a flood miss the CPU cache).
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < std::min(kAhead, addrs.size()); ++i) cache.prefetch(addrs[i]);
    for (size_t i = 0; i < addrs.size(); ++i) {
      if (i + kAhead < addrs.size()) cache.prefetch(addrs[i + kAhead]);
      out[i] = Answer{};
      switch (specialKind(addrs[i])) {
        case 1:
          continue;
        case 2:
          if (wantMulticastAS) sc.misses.push_back(static_cast<uint32_t>(i) | kAsOnly);
          continue;
        default:
          break;
      }
      if (auto it = cache.find(addrs[i]); it != cache.end()) {
        out[i] = it->second;
      } else {
        sc.misses.push_back(static_cast<uint32_t>(i));
      }
    }
  }
  if (sc.misses.empty()) return;
  if (budgeted) {
    size_t granted = 0;
    takeBudget(sc.misses.size(), granted);
    if (granted < sc.misses.size()) {
      refusedLookups_.fetch_add(sc.misses.size() - granted, std::memory_order_relaxed);
      if (refused != nullptr) {
        for (size_t j = granted; j < sc.misses.size(); ++j) refused->push_back(sc.misses[j] & ~kAsOnly);
      }
      sc.misses.resize(granted);
      if (granted == 0) return;
    }
  }
  walkMisses(addrs, out, keep);
}

template <typename Key>
void Tracker::walkMisses(std::span<const Key> addrs, std::span<Answer> out, Keep& keep) {
  base::ReaderMutexLock db(&reader_.Mu());
  if (!reader_.OpenLocked()) return;
  walkTrees(addrs);
  decodeNewRecords();
  storeAnswers(addrs, out, keep);
}

// One tree walk per database for each miss; the records found are named
// by their offsets in the databases.
template <typename Key>
void Tracker::walkTrees(std::span<const Key> addrs) {
  Scratch& sc = scratch();
  sc.walks.clear();
  for (uint32_t m : sc.misses) {
    Walk w;
    w.idx = m & ~kAsOnly;
    w.asOnly = (m & kAsOnly) != 0;
    w.found = reader_.WalkLocked(addrs[w.idx], w.asOnly);
    sc.walks.push_back(w);
  }
}

// Decodes, outside the cache lock, only the records the cache does not hold
// yet, each once. Inline, as sortUnique, so that the compiler may fold it
// back into walkMisses.
inline void Tracker::decodeNewRecords() {
  Scratch& sc = scratch();
  sc.needCity.clear();
  sc.needAS.clear();
  sc.decodedCity.clear();
  sc.decodedAS.clear();
  {
    base::ReaderMutexLock lock(&cacheMu_);
    for (const Walk& w : sc.walks) {
      const WalkResult& f = w.found;
      if (f.cityFound && !places_->byOffset.contains(f.cityOff)) sc.needCity.push_back(f.cityOff);
      if (f.asFound && !asRecords_->contains(f.asOff)) sc.needAS.push_back(f.asOff);
    }
  }
  sortUnique(sc.needCity);
  sortUnique(sc.needAS);
  for (uint32_t off : sc.needCity) sc.decodedCity.emplace_back(off, reader_.DecodePlaceLocked(off));
  for (uint32_t off : sc.needAS) sc.decodedAS.emplace_back(off, reader_.DecodeASLocked(off));
}

// Under the cache's write lock: adds the decoded records and the walked
// addresses to the cache, within its bounds, and answers the misses.
template <typename Key>
void Tracker::storeAnswers(std::span<const Key> addrs, std::span<Answer> out, Keep& keep) {
  Scratch& sc = scratch();
  // Tables swapped out here are freed after the lock is released.
  std::shared_ptr<Places> oldPlaces;
  std::vector<absl::flat_hash_map<uint32_t, Answer>> dropped4;
  std::vector<AddrMap<Answer>> dropped6;
  base::MutexLock lock(&cacheMu_);
  if (places_->byOffset.size() + sc.decodedCity.size() > limits_.MaxCachedRecords) {
    // Every cached address points into the records: both go together.
    oldPlaces = std::exchange(places_, std::make_shared<Places>());
    dropped4.push_back(std::exchange(cache4_, {}));
    dropped6.push_back(std::exchange(cache6_, {}));
  }
  for (auto& [off, place] : sc.decodedCity) places_->byOffset.try_emplace(off, std::move(place));
  for (auto& [off, rec] : sc.decodedAS) {
    if (asRecords_->size() < limits_.MaxASRecords) asRecords_->try_emplace(off, std::move(rec));
  }
  auto& cache = cacheOf(static_cast<const Key*>(nullptr));
  for (const Walk& w : sc.walks) {
    const WalkResult& f = w.found;
    Answer a;
    if (f.asFound) {
      if (auto it = asRecords_->find(f.asOff); it != asRecords_->end()) a.as = &it->second;
    }
    if (!w.asOnly && f.cityOK) {
      if (!f.cityFound) {
        a.place = &kNowhere;
      } else if (auto it = places_->byOffset.find(f.cityOff); it != places_->byOffset.end()) {
        a.place = &it->second;
      } else {
        // Seen in a generation another task swapped out meanwhile.
        a.place = &places_->byOffset.try_emplace(f.cityOff, reader_.DecodePlaceLocked(f.cityOff)).first->second;
      }
      if (cache4_.size() + cache6_.size() > limits_.MaxCacheEntries) {
        // Dropped whole, not entry by entry; freed outside the lock.
        dropped4.push_back(std::exchange(cache4_, {}));
        dropped6.push_back(std::exchange(cache6_, {}));
      }
      cache.insert_or_assign(addrs[w.idx], a);
    }
    out[w.idx] = a;
  }
  if (places_ != keep.first) keep.second = places_;
}

Answer Tracker::lookupOne(const AddrKey& key, bool is4, Keep& keep, bool budgeted, bool wantMulticastAS) {
  Answer a;
  if (is4) {
    const uint32_t v4 = v4Of(key);
    resolveKeys<uint32_t>(std::span<const uint32_t>(&v4, 1), std::span<Answer>(&a, 1), keep, budgeted, wantMulticastAS,
                          nullptr);
  } else {
    resolveKeys<AddrKey>(std::span<const AddrKey>(&key, 1), std::span<Answer>(&a, 1), keep, budgeted, wantMulticastAS,
                         nullptr);
  }
  return a;
}

std::shared_ptr<const Location> Tracker::Lookup(std::string_view ip) {
  auto p = parse(ip);
  if (!p) return nullptr;
  Keep keep;
  const Answer a = lookupOne(p->key, p->is4, keep, /*budgeted=*/false, /*wantMulticastAS=*/false);
  if (a.place == nullptr) return nullptr;
  auto loc = std::make_shared<Location>();
  loc->IP = std::string(ip);
  loc->CountryCode = a.place->CountryCode;
  loc->CountryName = a.place->CountryName;
  loc->City = a.place->City;
  loc->Latitude = a.place->Latitude;
  loc->Longitude = a.place->Longitude;
  if (a.as != nullptr) {
    loc->ASN = a.as->ASN;
    loc->ASNOrg = a.as->Org;
  }
  return loc;
}

std::pair<uint32_t, std::string> Tracker::LookupASN(std::string_view ip) {
  auto p = parse(ip);
  if (!p) return {0, ""};
  Keep keep;
  const Answer a = lookupOne(p->key, p->is4, keep, /*budgeted=*/false, /*wantMulticastAS=*/true);
  if (a.as == nullptr) return {0, ""};
  return {a.as->ASN, a.as->Org};
}

void Tracker::ResolveASNs(std::span<const uint32_t> addrs, std::span<ipfix::ResolvedAS> out) {
  Scratch& sc = scratch();
  std::vector<Answer>& answers = sc.answers;
  answers.resize(addrs.size());
  Keep keep;
  resolveKeys<uint32_t>(addrs, answers, keep, /*budgeted=*/true, /*wantMulticastAS=*/true, nullptr);
  for (size_t i = 0; i < addrs.size(); ++i) {
    const ASRecord* as = answers[i].as;
    out[i] = as == nullptr ? ipfix::ResolvedAS{} : ipfix::ResolvedAS{as->ASN, as->Org};
  }
}

BudgetStats Tracker::GetBudgetStats() const {
  BudgetStats s;
  base::ReaderMutexLock rotation(&rotateMu_);
  s = previousBudget_;
  s.RefusedLookups += refusedLookups_.load(std::memory_order_relaxed);
  for (const auto& sh : shards_) {
    base::ReaderMutexLock lock(&sh->mu);
    s.Flows += sh->current->budget.Flows;
    s.Packets += sh->current->budget.Packets;
    s.Octets += sh->current->budget.Octets;
  }
  return s;
}

namespace {

struct Folded {
  AddrKey key;
  const Place* place = nullptr;
  const ASRecord* as = nullptr;
  uint64_t packets = 0;
  uint64_t octets = 0;
  uint64_t flows = 0;
};

void addFolded(Tracker::Window& w, const Folded& f, const TrackerLimits& limits, std::atomic<uint64_t>& seq) {
  auto cit = w.countries.find(f.place->CountryCode);
  if (cit == w.countries.end()) {
    if (w.countries.size() >= limits.MaxCountries) return;
    CountryWindow c;
    c.code = f.place->CountryCode;
    c.name = f.place->CountryName;
    c.latitude = f.place->Latitude;
    c.longitude = f.place->Longitude;
    c.seq = seq.fetch_add(1, std::memory_order_relaxed);
    cit = w.countries.emplace(f.place->CountryCode, std::move(c)).first;
  }
  CountryWindow& c = cit->second;
  c.packets += f.packets;
  c.octets += f.octets;
  c.flows += f.flows;

  auto iit = c.ips.find(f.key);
  if (iit == c.ips.end() && w.ipEntries < limits.MaxIPs) {
    iit = c.ips.emplace(f.key, IPEntry{0, 0, f.as}).first;
    w.ipEntries++;
  }
  if (iit != c.ips.end()) {
    iit->second.packets += f.packets;
    iit->second.octets += f.octets;
  }
  if (f.as != nullptr && f.as->ASN != 0) {
    auto ait = c.asns.find(f.as->ASN);
    if (ait == c.asns.end() && w.asnEntries < limits.MaxASNs) {
      ait = c.asns.emplace(f.as->ASN, ASNEntry{0, 0, f.as}).first;
      w.asnEntries++;
    }
    if (ait != c.asns.end()) {
      ait->second.packets += f.packets;
      ait->second.octets += f.octets;
    }
  }
}

// Adds one table of entries (packets, octets, AS record) to another; a new
// key is taken only while `entries` is below `limit`, an entry already held
// keeps its AS record.
template <typename Table>
void addTable(Table& into, const Table& from, size_t& entries, size_t limit) {
  for (const auto& [k, e] : from) {
    auto it = into.find(k);
    if (it == into.end()) {
      if (entries >= limit) continue;
      it = into.emplace(k, typename Table::mapped_type{0, 0, e.as}).first;
      entries++;
    }
    it->second.packets += e.packets;
    it->second.octets += e.octets;
  }
}

// Adds a window recorded by another shard, within `limits`. The country
// record seen first keeps its name and position; an address or AS entry
// already held keeps its AS record.
void mergeWindow(Tracker::Window& into, const Tracker::Window& from, const TrackerLimits& limits) {
  into.budget.Flows += from.budget.Flows;
  into.budget.Packets += from.budget.Packets;
  into.budget.Octets += from.budget.Octets;
  for (const auto& [code, fc] : from.countries) {
    auto cit = into.countries.find(code);
    if (cit == into.countries.end()) {
      if (into.countries.size() >= limits.MaxCountries) continue;
      CountryWindow c;
      c.code = fc.code;
      c.name = fc.name;
      c.latitude = fc.latitude;
      c.longitude = fc.longitude;
      c.seq = fc.seq;
      cit = into.countries.emplace(code, std::move(c)).first;
    } else if (fc.seq < cit->second.seq) {
      cit->second.name = fc.name;
      cit->second.latitude = fc.latitude;
      cit->second.longitude = fc.longitude;
      cit->second.seq = fc.seq;
    }
    CountryWindow& c = cit->second;
    c.packets += fc.packets;
    c.octets += fc.octets;
    c.flows += fc.flows;
    addTable(c.ips, fc.ips, into.ipEntries, limits.MaxIPs);
    addTable(c.asns, fc.asns, into.asnEntries, limits.MaxASNs);
  }
}

// A shard's current window copied flat under its lock, so the lock is held
// for a copy and the hashing of the merge happens after.
struct FlatWindow {
  struct Country {
    CountryWindow head;            // totals and descriptive fields; tables left empty
    size_t ipEnd = 0, asnEnd = 0;  // ends of its entries in ips and asns
  };
  std::vector<Country> countries;
  std::vector<std::pair<AddrKey, IPEntry>> ips;
  std::vector<std::pair<uint32_t, ASNEntry>> asns;
  BudgetStats budget;

  void copy(const Tracker::Window& w) {
    countries.clear();
    ips.clear();
    asns.clear();
    budget = w.budget;
    countries.reserve(w.countries.size());
    ips.reserve(w.ipEntries);
    asns.reserve(w.asnEntries);
    for (const auto& [code, c] : w.countries) {
      Country fc;
      fc.head.code = c.code;
      fc.head.name = c.name;
      fc.head.latitude = c.latitude;
      fc.head.longitude = c.longitude;
      fc.head.packets = c.packets;
      fc.head.octets = c.octets;
      fc.head.flows = c.flows;
      fc.head.seq = c.seq;
      ips.insert(ips.end(), c.ips.begin(), c.ips.end());
      asns.insert(asns.end(), c.asns.begin(), c.asns.end());
      fc.ipEnd = ips.size();
      fc.asnEnd = asns.size();
      countries.push_back(std::move(fc));
    }
  }

  // Adds the copy into `into` as mergeWindow adds a window.
  void addTo(Tracker::Window& into, const TrackerLimits& limits) const {
    Tracker::Window one;
    one.budget = budget;
    size_t ipBegin = 0, asnBegin = 0;
    for (const Country& fc : countries) {
      CountryWindow c = fc.head;
      for (size_t i = ipBegin; i < fc.ipEnd; ++i) c.ips.insert(ips[i]);
      for (size_t i = asnBegin; i < fc.asnEnd; ++i) c.asns.insert(asns[i]);
      ipBegin = fc.ipEnd;
      asnBegin = fc.asnEnd;
      one.countries.emplace(c.code, std::move(c));
    }
    mergeWindow(into, one, limits);
  }
};

// Per-thread scratch of the batch fold: sources in order of first
// appearance and an open-addressing index over them.
struct FoldScratch {
  std::vector<Folded> folded;
  std::vector<uint32_t> srcs;
  std::vector<uint32_t> slots;  // index + 1 into folded, 0 = empty
};

FoldScratch& foldScratch() {
  thread_local FoldScratch s;
  return s;
}

uint32_t slotHash(uint32_t ip) { return ip * 0x9E3779B1u; }

}  // namespace

void Tracker::RecordTraffic(std::string_view ip, uint64_t packets, uint64_t octets) {
  auto p = parse(ip);
  if (!p) return;
  Keep keep;
  Answer a;
  std::vector<uint32_t> refused;
  if (p->is4) {
    const uint32_t v4 = v4Of(p->key);
    resolveKeys<uint32_t>(std::span<const uint32_t>(&v4, 1), std::span<Answer>(&a, 1), keep, true, false, &refused);
  } else {
    resolveKeys<AddrKey>(std::span<const AddrKey>(&p->key, 1), std::span<Answer>(&a, 1), keep, true, false, &refused);
  }
  Shard& sh = *shards_[0];
  base::MutexLock lock(&sh.mu);
  if (!refused.empty()) {
    sh.current->budget.Flows++;
    sh.current->budget.Packets += packets;
    sh.current->budget.Octets += octets;
    return;
  }
  if (!mappable(a.place)) return;
  addFolded(*sh.current, Folded{p->key, a.place, a.as, packets, octets, 1}, shardLimits_, countrySeq_);
}

void Tracker::RecordTraffic(ipfix::FlowBatch flows, size_t shard) {
  if (flows.empty()) return;
  FoldScratch& fs = foldScratch();
  // Fold per source in order of first appearance, so the first located
  // address of a country still sets its coordinates.
  fs.folded.clear();
  fs.srcs.clear();
  size_t cap = 16;
  while (cap < flows.size() * 2) cap <<= 1;
  fs.slots.assign(cap, 0);
  const uint32_t mask = static_cast<uint32_t>(cap - 1);
  for (const ipfix::Flow& f : flows) {
    uint32_t h = slotHash(f.SrcIP) & mask;
    for (;;) {
      uint32_t& slot = fs.slots[h];
      if (slot == 0) {
        fs.folded.push_back(Folded{keyFromV4(f.SrcIP), nullptr, nullptr, 0, 0, 0});
        fs.srcs.push_back(f.SrcIP);
        slot = static_cast<uint32_t>(fs.folded.size());
        break;
      }
      if (fs.srcs[slot - 1] == f.SrcIP) break;
      h = (h + 1) & mask;
    }
    Folded& agg = fs.folded[fs.slots[h] - 1];
    agg.packets += f.Packets;
    agg.octets += f.Octets;
    agg.flows++;
  }

  Scratch& sc = scratch();
  sc.answers.resize(fs.srcs.size());
  sc.refused.clear();
  Keep keep;
  resolveKeys<uint32_t>(fs.srcs, sc.answers, keep, /*budgeted=*/true, /*wantMulticastAS=*/false, &sc.refused);
  for (size_t i = 0; i < fs.folded.size(); ++i) {
    fs.folded[i].place = sc.answers[i].place;
    fs.folded[i].as = sc.answers[i].as;
  }

  Shard& sh = *shards_[shard % shards_.size()];
  base::MutexLock lock(&sh.mu);
  Window& w = *sh.current;
  for (uint32_t i : sc.refused) {
    w.budget.Flows += fs.folded[i].flows;
    w.budget.Packets += fs.folded[i].packets;
    w.budget.Octets += fs.folded[i].octets;
  }
  for (const Folded& f : fs.folded) {
    if (mappable(f.place)) addFolded(w, f, shardLimits_, countrySeq_);
  }
}

void Tracker::Rotate() {
  std::shared_ptr<const Window> old;  // released after the locks
  uint64_t refused = 0;
  {
    base::MutexLock rotation(&rotateMu_);
    std::unique_ptr<Window> closed = base::CloseShardWindows<Window>(
        shards_, [this](Window& into, const Window& from) { mergeWindow(into, from, limits_); });
    old = std::move(previous_);
    previousBudget_ = closed->budget;
    previousBudget_.RefusedLookups = refused = refusedLookups_.exchange(0, std::memory_order_relaxed);
    previous_ = std::shared_ptr<const Window>(std::move(closed));
    rotated_ = true;
    windowStart_ = clock_.SteadyNow();
    budgetUsed_.store(0, std::memory_order_relaxed);
  }
  if (refused > 0) {
    logger_.Warn("GeoIP lookup budget exhausted, sources counted in totals only",
                 {logging::Uint("refused_lookups", refused), logging::Uint("budget", limits_.MaxNewLookupsPerWindow)});
  }
}

namespace {

// One entry of a country's table in a selection: its key, traffic and AS.
template <typename Key>
struct Picked {
  Key key{};
  uint64_t packets = 0;
  uint64_t octets = 0;
  const ASRecord* as = nullptr;
};

// The m entries of a table with the most packets, and the bound on every
// other entry (the m-th count; 0 when the table has no more than m).
template <typename Table>
void localTop(const Table& table, size_t m, std::vector<Picked<typename Table::key_type>>& out, uint64_t& bound) {
  using Key = typename Table::key_type;
  out.clear();
  auto greater = [](const Picked<Key>& a, const Picked<Key>& b) { return a.packets > b.packets; };
  for (const auto& [k, e] : table) {
    if (out.size() < m) {
      out.push_back(Picked<Key>{k, e.packets, e.octets, e.as});
      std::push_heap(out.begin(), out.end(), greater);
    } else if (e.packets > out.front().packets) {
      std::pop_heap(out.begin(), out.end(), greater);
      out.back() = Picked<Key>{k, e.packets, e.octets, e.as};
      std::push_heap(out.begin(), out.end(), greater);
    }
  }
  bound = table.size() > m ? out.front().packets : 0;
}

// The top n of one country's table summed over the current and the previous
// window (either may be missing), exactly: the candidates are both windows'
// local tops m; a key outside both is worth at most the sum of their m-th
// counts, and m grows until the n-th candidate reaches that bound. An entry
// of the previous window keeps its AS record.
template <typename Table>
std::vector<Picked<typename Table::key_type>> topOfBoth(size_t n, const Table* cur, const Table* prev) {
  using Key = typename Table::key_type;
  std::vector<Picked<Key>> out, curTop, prevTop;
  for (size_t m = n;; m *= 16) {
    uint64_t curBound = 0, prevBound = 0;
    curTop.clear();
    prevTop.clear();
    if (cur != nullptr) localTop(*cur, m, curTop, curBound);
    if (prev != nullptr) localTop(*prev, m, prevTop, prevBound);
    out.clear();
    for (const auto& p : prevTop) {
      Picked<Key> total = p;
      if (cur != nullptr) {
        if (auto it = cur->find(p.key); it != cur->end()) {
          total.packets += it->second.packets;
          total.octets += it->second.octets;
        }
      }
      out.push_back(total);
    }
    for (const auto& p : curTop) {
      if (prev != nullptr && prev->contains(p.key)) {
        // Summed above when the previous window's top held it.
        if (std::any_of(prevTop.begin(), prevTop.end(), [&](const auto& q) { return q.key == p.key; })) continue;
        const auto& e = prev->find(p.key)->second;
        out.push_back(Picked<Key>{p.key, p.packets + e.packets, p.octets + e.octets, e.as});
        continue;
      }
      out.push_back(p);
    }
    const size_t take = std::min(n, out.size());
    std::partial_sort(out.begin(), out.begin() + take, out.end(),
                      [](const auto& a, const auto& b) { return a.packets > b.packets; });
    const bool complete = curBound == 0 && prevBound == 0;
    if (complete || (out.size() >= n && out[n - 1].packets >= curBound + prevBound)) {
      out.resize(take);
      return out;
    }
  }
}

}  // namespace

Tracker::Window Tracker::mergedCurrent() const {
  // Copied flat under each shard's read lock, merged after.
  Window cur;
  FlatWindow flat;
  for (const auto& sh : shards_) {
    {
      base::ReaderMutexLock lock(&sh->mu);
      flat.copy(*sh->current);
    }
    flat.addTo(cur, limits_);
  }
  return cur;
}

std::vector<CountrySummary> Tracker::GetTrafficMap() const {
  constexpr size_t kTop = 5;
  base::ReaderMutexLock rotation(&rotateMu_);
  const Window* prev = previous_.get();
  double age = base::ToSeconds(clock_.SteadyNow() - windowStart_);
  if (age < 1) age = 1;
  // The real span of the data summed: the previous window's length once
  // there is one, plus the current window's age.
  const double span = (rotated_ ? windowSec_ : 0) + age;
  const Window cur = mergedCurrent();

  std::vector<CountrySummary> out;
  auto summarize = [&](const CountryWindow* cc, const CountryWindow* pc) {
    CountrySummary s;
    // The previous window's record keeps its name and coordinates.
    const CountryWindow& head = pc != nullptr ? *pc : *cc;
    s.CountryCode = head.code;
    s.CountryName = head.name;
    s.Latitude = head.latitude;
    s.Longitude = head.longitude;
    s.Packets = (cc ? cc->packets : 0) + (pc ? pc->packets : 0);
    s.Octets = (cc ? cc->octets : 0) + (pc ? pc->octets : 0);
    s.FlowCount = (cc ? cc->flows : 0) + (pc ? pc->flows : 0);
    s.PPS = static_cast<double>(s.Packets) / span;
    s.BPS = static_cast<double>(s.Octets) * 8 / span;
    for (const auto& p : topOfBoth(kTop, cc ? &cc->ips : nullptr, pc ? &pc->ips : nullptr)) {
      s.TopIPs.push_back(
          IPTraffic{addrText(p.key), p.packets, p.octets, p.as ? p.as->ASN : 0, p.as ? p.as->Org : std::string()});
    }
    for (const auto& p : topOfBoth(kTop, cc ? &cc->asns : nullptr, pc ? &pc->asns : nullptr)) {
      s.TopASNs.push_back(ASNTraffic{p.key, p.as ? p.as->Org : std::string(), p.packets, p.octets});
    }
    out.push_back(std::move(s));
  };
  for (const auto& [code, cc] : cur.countries) {
    const CountryWindow* pc = nullptr;
    if (prev != nullptr) {
      if (auto it = prev->countries.find(code); it != prev->countries.end()) pc = &it->second;
    }
    summarize(&cc, pc);
  }
  if (prev != nullptr) {
    // Countries of the previous window alone.
    for (const auto& [code, pc] : prev->countries) {
      if (!cur.countries.contains(code)) summarize(nullptr, &pc);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CountrySummary& a, const CountrySummary& b) { return a.Packets > b.Packets; });
  return out;
}

void Tracker::rotateLoop(std::stop_token stop) {
  base::RunEvery(std::move(stop), std::chrono::seconds(windowSec_), [this] { Rotate(); });
}

// JSON forms -----------------------------------------------------------------

base::Json ToJson(const Location& l) {
  base::Json j = base::Json::object();
  j["ip"] = l.IP;
  j["country_code"] = l.CountryCode;
  j["country_name"] = l.CountryName;
  if (!l.City.empty()) j["city"] = l.City;
  j["latitude"] = base::RealOrZero(l.Latitude);
  j["longitude"] = base::RealOrZero(l.Longitude);
  if (l.ASN != 0) j["asn"] = l.ASN;
  if (!l.ASNOrg.empty()) j["asn_org"] = l.ASNOrg;
  return j;
}

base::Json ToJson(const IPTraffic& t) {
  base::Json j = base::Json::object();
  j["ip"] = t.IP;
  j["packets"] = t.Packets;
  j["octets"] = t.Octets;
  if (t.ASN != 0) j["asn"] = t.ASN;
  if (!t.ASNOrg.empty()) j["asn_org"] = t.ASNOrg;
  return j;
}

base::Json ToJson(const ASNTraffic& t) {
  base::Json j = base::Json::object();
  j["asn"] = t.ASN;
  j["asn_org"] = t.ASNOrg;
  j["packets"] = t.Packets;
  j["octets"] = t.Octets;
  return j;
}

base::Json ToJson(const CountrySummary& s) {
  base::Json j = base::Json::object();
  j["country_code"] = s.CountryCode;
  j["country_name"] = s.CountryName;
  j["latitude"] = base::RealOrZero(s.Latitude);
  j["longitude"] = base::RealOrZero(s.Longitude);
  j["packets"] = s.Packets;
  j["octets"] = s.Octets;
  j["flow_count"] = s.FlowCount;
  j["pps"] = base::RealOrZero(s.PPS);
  j["bps"] = base::RealOrZero(s.BPS);
  if (!s.TopIPs.empty()) {
    base::Json a = base::Json::array();
    for (const auto& t : s.TopIPs) a.push_back(ToJson(t));
    j["top_ips"] = std::move(a);
  }
  if (!s.TopASNs.empty()) {
    base::Json a = base::Json::array();
    for (const auto& t : s.TopASNs) a.push_back(ToJson(t));
    j["top_asns"] = std::move(a);
  }
  return j;
}

base::Json ToJson(const std::vector<CountrySummary>& list) {
  base::Json a = base::Json::array();
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}

}  // namespace torvane::geoip
