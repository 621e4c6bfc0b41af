#include "geoip/geoip.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/periodic.h"

namespace torvane::geoip {

namespace {

using AddrKey = Tracker::AddrKey;

struct Parsed {
  AddrKey key{};
  bool is4 = false;
};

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

bool isZero6(const AddrKey& k) {
  return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

bool isLoopback6(const AddrKey& k) {
  for (int i = 0; i < 15; ++i)
    if (k[i] != 0) return false;
  return k[15] == 1;
}

// Private (RFC 1918, fc00::/7), loopback or unspecified.
bool isPrivateLoopbackOrUnspecified(const AddrKey& k, bool is4) {
  if (is4) {
    uint32_t v = v4Of(k);
    return (v >> 24) == 10 || (v >> 20) == (0xAC10 >> 4) || (v >> 16) == 0xC0A8 || (v >> 24) == 127 ||
           v == 0;
  }
  return (k[0] & 0xfe) == 0xfc || isLoopback6(k) || isZero6(k);
}

bool isMulticast(const AddrKey& k, bool is4) {
  if (is4) return (v4Of(k) >> 28) == 0xE;
  return k[0] == 0xff;
}

std::string stringAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  return std::string(data.utf8_string, data.data_size);
}

double doubleAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_DOUBLE: return data.double_value;
    case MMDB_DATA_TYPE_FLOAT: return data.float_value;
    default: return 0;
  }
}

uint64_t uintAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16: return data.uint16;
    case MMDB_DATA_TYPE_UINT32: return data.uint32;
    case MMDB_DATA_TYPE_UINT64: return data.uint64;
    case MMDB_DATA_TYPE_INT32: return data.int32 < 0 ? 0 : static_cast<uint64_t>(data.int32);
    default: return 0;
  }
}

bool hasValue(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  return MMDB_aget_value(entry, &data, path) == MMDB_SUCCESS && data.has_data;
}

// Looks a parsed address up; nullopt on a lookup error. A result whose
// found_entry is false is an address the database does not hold.
std::optional<MMDB_lookup_result_s> lookupIn(MMDB_s* db, const AddrKey& key, bool is4) {
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s r{};
  if (is4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(v4Of(key));
    r = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&sa), &mmdbError);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(sa.sin6_addr.s6_addr, key.data(), 16);
    r = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&sa), &mmdbError);
  }
  if (mmdbError != MMDB_SUCCESS) return std::nullopt;
  return r;
}

// AS number and organisation from an ASN database; nullopt on an error.
std::optional<std::pair<uint32_t, std::string>> asnFrom(MMDB_s* db, const AddrKey& key, bool is4) {
  auto r = lookupIn(db, key, is4);
  if (!r) return std::nullopt;
  if (!r->found_entry) return std::pair<uint32_t, std::string>{0, ""};
  static const char* const kNumber[] = {"autonomous_system_number", nullptr};
  static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
  return std::pair<uint32_t, std::string>{static_cast<uint32_t>(uintAt(&r->entry, kNumber)),
                                          stringAt(&r->entry, kOrg)};
}

std::string addrText(const AddrKey& key, bool is4) {
  if (is4) return ipfix::IPv4String(v4Of(key));
  char buf[INET6_ADDRSTRLEN];
  in6_addr a{};
  std::memcpy(a.s6_addr, key.data(), 16);
  ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

struct IPEntry {
  uint64_t packets = 0;
  uint64_t octets = 0;
  std::shared_ptr<const Location> loc;  // AS number, organisation and text
};

struct ASNEntry {
  uint64_t packets = 0;
  uint64_t octets = 0;
  std::shared_ptr<const Location> loc;  // the organisation
};

struct CountryWindow {
  std::string code;
  std::string name;
  double latitude = 0;
  double longitude = 0;
  uint64_t packets = 0;
  uint64_t octets = 0;
  uint64_t flows = 0;
  absl::flat_hash_map<AddrKey, IPEntry> ips;
  absl::flat_hash_map<uint32_t, ASNEntry> asns;
};

}  // namespace

struct Tracker::Window {
  absl::flat_hash_map<std::string, CountryWindow> countries;
  size_t ipEntries = 0;
  size_t asnEntries = 0;
};

Tracker::Tracker(const std::string& cityPath, const std::string& asnPath, int windowSec,
                 logging::Logger logger, base::Clock& clock, bool startRotation, TrackerLimits limits)
    : windowSec_(windowSec > 0 ? windowSec : 10),
      logger_(std::move(logger)),
      clock_(clock),
      limits_(limits),
      current_(std::make_unique<Window>()),
      windowStart_(clock.SteadyNow()) {
  auto city = std::make_unique<MMDB_s>();
  int rc = MMDB_open(cityPath.c_str(), MMDB_MODE_MMAP, city.get());
  if (rc != MMDB_SUCCESS) {
    std::string cause = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR && errno != 0) cause += ": " + base::ErrnoText(errno);
    throw base::Error::Wrap("open city db", base::Error(cause));
  }
  cityDB_ = std::move(city);
  if (!asnPath.empty()) {
    auto asn = std::make_unique<MMDB_s>();
    rc = MMDB_open(asnPath.c_str(), MMDB_MODE_MMAP, asn.get());
    if (rc != MMDB_SUCCESS) {
      logger_.Warn("Failed to open ASN database, ASN lookups disabled",
                   {logging::Err(MMDB_strerror(rc))});
    } else {
      asnDB_ = std::move(asn);
    }
  }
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

void Tracker::Close() {
  std::unique_lock lock(dbMu_);
  if (closed_) return;
  closed_ = true;
  if (cityDB_) MMDB_close(cityDB_.get());
  if (asnDB_) MMDB_close(asnDB_.get());
}

bool Tracker::HasASNDatabase() const {
  std::shared_lock lock(dbMu_);
  return asnDB_ != nullptr && !closed_;
}

size_t Tracker::CacheSize() const {
  base::ReaderMutexLock lock(&cacheMu_);
  return cache_.size();
}

std::shared_ptr<const Location> Tracker::cached(const AddrKey& key) const {
  base::ReaderMutexLock lock(&cacheMu_);
  auto it = cache_.find(key);
  return it == cache_.end() ? nullptr : it->second;
}

std::shared_ptr<const Location> Tracker::lookupKey(const AddrKey& key, bool is4, std::string_view text) {
  if (auto hit = cached(key)) return hit;
  if (isPrivateLoopbackOrUnspecified(key, is4) || isMulticast(key, is4)) return nullptr;

  auto loc = std::make_shared<Location>();
  {
    std::shared_lock lock(dbMu_);
    if (closed_) return nullptr;
    auto r = lookupIn(cityDB_.get(), key, is4);
    if (!r) return nullptr;
    loc->IP = text.empty() ? addrText(key, is4) : std::string(text);
    if (r->found_entry) {
      static const char* const kCode[] = {"country", "iso_code", nullptr};
      static const char* const kCountry[] = {"country", "names", "en", nullptr};
      static const char* const kCityNames[] = {"city", "names", nullptr};
      static const char* const kCity[] = {"city", "names", "en", nullptr};
      static const char* const kLat[] = {"location", "latitude", nullptr};
      static const char* const kLon[] = {"location", "longitude", nullptr};
      loc->CountryCode = stringAt(&r->entry, kCode);
      loc->CountryName = stringAt(&r->entry, kCountry);
      loc->Latitude = doubleAt(&r->entry, kLat);
      loc->Longitude = doubleAt(&r->entry, kLon);
      if (hasValue(&r->entry, kCityNames)) loc->City = stringAt(&r->entry, kCity);
    }
    if (asnDB_) {
      if (auto a = asnFrom(asnDB_.get(), key, is4)) {
        loc->ASN = a->first;
        loc->ASNOrg = std::move(a->second);
      }
    }
  }

  std::shared_ptr<const Location> out = std::move(loc);
  base::MutexLock lock(&cacheMu_);
  if (cache_.size() > limits_.MaxCacheEntries) cache_.clear();
  cache_.insert_or_assign(key, out);
  return out;
}

std::shared_ptr<const Location> Tracker::Lookup(std::string_view ip) {
  auto p = parse(ip);
  if (!p) return nullptr;
  return lookupKey(p->key, p->is4, ip);
}

std::pair<uint32_t, std::string> Tracker::LookupASN(std::string_view ip) {
  auto p = parse(ip);
  if (!p) return {0, ""};
  if (auto loc = lookupKey(p->key, p->is4, ip); loc && loc->ASN != 0) return {loc->ASN, loc->ASNOrg};
  if (isPrivateLoopbackOrUnspecified(p->key, p->is4)) return {0, ""};
  std::shared_lock lock(dbMu_);
  if (closed_ || !asnDB_) return {0, ""};
  if (auto a = asnFrom(asnDB_.get(), p->key, p->is4)) return *a;
  return {0, ""};
}

namespace {

// Whether a location counts on the traffic map.
bool mappable(const Location* loc) {
  return loc != nullptr && !(loc->Latitude == 0 && loc->Longitude == 0) && !loc->CountryCode.empty();
}

struct Folded {
  AddrKey key;
  std::shared_ptr<const Location> loc;
  uint64_t packets = 0;
  uint64_t octets = 0;
  uint64_t flows = 0;
};

void addFolded(Tracker::Window& w, const Folded& f, const TrackerLimits& limits) {
  auto cit = w.countries.find(f.loc->CountryCode);
  if (cit == w.countries.end()) {
    if (w.countries.size() >= limits.MaxCountries) return;
    CountryWindow c;
    c.code = f.loc->CountryCode;
    c.name = f.loc->CountryName;
    c.latitude = f.loc->Latitude;
    c.longitude = f.loc->Longitude;
    cit = w.countries.emplace(f.loc->CountryCode, std::move(c)).first;
  }
  CountryWindow& c = cit->second;
  c.packets += f.packets;
  c.octets += f.octets;
  c.flows += f.flows;

  auto iit = c.ips.find(f.key);
  if (iit == c.ips.end() && w.ipEntries < limits.MaxIPs) {
    iit = c.ips.emplace(f.key, IPEntry{0, 0, f.loc}).first;
    w.ipEntries++;
  }
  if (iit != c.ips.end()) {
    iit->second.packets += f.packets;
    iit->second.octets += f.octets;
  }
  if (f.loc->ASN != 0) {
    auto ait = c.asns.find(f.loc->ASN);
    if (ait == c.asns.end() && w.asnEntries < limits.MaxASNs) {
      ait = c.asns.emplace(f.loc->ASN, ASNEntry{0, 0, f.loc}).first;
      w.asnEntries++;
    }
    if (ait != c.asns.end()) {
      ait->second.packets += f.packets;
      ait->second.octets += f.octets;
    }
  }
}

}  // namespace

void Tracker::RecordTraffic(std::string_view ip, uint64_t packets, uint64_t octets) {
  auto p = parse(ip);
  if (!p) return;
  auto loc = lookupKey(p->key, p->is4, ip);
  if (!mappable(loc.get())) return;
  Folded f{p->key, std::move(loc), packets, octets, 1};
  base::MutexLock lock(&mu_);
  addFolded(*current_, f, limits_);
}

void Tracker::RecordTraffic(ipfix::FlowBatch flows) {
  if (flows.empty()) return;
  // Fold per source in order of first appearance, so the first located
  // address of a country still sets its coordinates.
  std::vector<Folded> folded;
  absl::flat_hash_map<uint32_t, size_t> index;
  for (const ipfix::Flow& f : flows) {
    auto [it, inserted] = index.try_emplace(f.SrcIP, folded.size());
    if (inserted) {
      AddrKey key = keyFromV4(f.SrcIP);
      folded.push_back(Folded{key, lookupKey(key, true, {}), 0, 0, 0});
    }
    Folded& agg = folded[it->second];
    agg.packets += f.Packets;
    agg.octets += f.Octets;
    agg.flows++;
  }
  base::MutexLock lock(&mu_);
  for (const Folded& f : folded) {
    if (mappable(f.loc.get())) addFolded(*current_, f, limits_);
  }
}

void Tracker::Rotate() {
  std::shared_ptr<const Window> old;  // released after the lock
  auto fresh = std::make_unique<Window>();
  {
    base::MutexLock lock(&mu_);
    old = std::move(previous_);
    previous_ = std::shared_ptr<const Window>(std::move(current_));
    current_ = std::move(fresh);
    rotated_ = true;
    windowStart_ = clock_.SteadyNow();
  }
}

std::vector<CountrySummary> Tracker::GetTrafficMap() const {
  std::shared_ptr<const Window> prev;
  std::shared_ptr<const Window> cur;
  double span = 0;
  {
    base::ReaderMutexLock lock(&mu_);
    prev = previous_;
    cur = std::make_shared<const Window>(*current_);
    double age = base::ToSeconds(clock_.SteadyNow() - windowStart_);
    if (age < 1) age = 1;
    // The real span of the data summed: the previous window's length once
    // there is one, plus the current window's age.
    span = (rotated_ ? windowSec_ : 0) + age;
  }

  // Merge: the previous window's record keeps its name and coordinates.
  struct Merged {
    const CountryWindow* first = nullptr;
    uint64_t packets = 0, octets = 0, flows = 0;
    absl::flat_hash_map<AddrKey, IPEntry> ips;
    absl::flat_hash_map<uint32_t, ASNEntry> asns;
  };
  absl::flat_hash_map<std::string, Merged> merged;
  for (const Window* w : {prev.get(), cur.get()}) {
    if (w == nullptr) continue;
    for (const auto& [code, c] : w->countries) {
      Merged& m = merged[code];
      if (m.first == nullptr) m.first = &c;
      m.packets += c.packets;
      m.octets += c.octets;
      m.flows += c.flows;
      for (const auto& [k, e] : c.ips) {
        auto [it, inserted] = m.ips.try_emplace(k, e);
        if (!inserted) {
          it->second.packets += e.packets;
          it->second.octets += e.octets;
        }
      }
      for (const auto& [asn, e] : c.asns) {
        auto [it, inserted] = m.asns.try_emplace(asn, e);
        if (!inserted) {
          it->second.packets += e.packets;
          it->second.octets += e.octets;
        }
      }
    }
  }

  std::vector<CountrySummary> out;
  out.reserve(merged.size());
  for (auto& [code, m] : merged) {
    CountrySummary s;
    s.CountryCode = m.first->code;
    s.CountryName = m.first->name;
    s.Latitude = m.first->latitude;
    s.Longitude = m.first->longitude;
    s.Packets = m.packets;
    s.Octets = m.octets;
    s.FlowCount = m.flows;
    s.PPS = static_cast<double>(m.packets) / span;
    s.BPS = static_cast<double>(m.octets) * 8 / span;

    std::vector<const IPEntry*> ips;
    ips.reserve(m.ips.size());
    for (const auto& [k, e] : m.ips) ips.push_back(&e);
    size_t take = std::min<size_t>(5, ips.size());
    std::partial_sort(ips.begin(), ips.begin() + take, ips.end(),
                      [](const IPEntry* a, const IPEntry* b) { return a->packets > b->packets; });
    for (size_t i = 0; i < take; ++i) {
      s.TopIPs.push_back(IPTraffic{ips[i]->loc->IP, ips[i]->packets, ips[i]->octets, ips[i]->loc->ASN,
                                   ips[i]->loc->ASNOrg});
    }

    std::vector<std::pair<uint32_t, const ASNEntry*>> asns;
    asns.reserve(m.asns.size());
    for (const auto& [asn, e] : m.asns) asns.emplace_back(asn, &e);
    take = std::min<size_t>(5, asns.size());
    std::partial_sort(asns.begin(), asns.begin() + take, asns.end(),
                      [](const auto& a, const auto& b) { return a.second->packets > b.second->packets; });
    for (size_t i = 0; i < take; ++i) {
      s.TopASNs.push_back(
          ASNTraffic{asns[i].first, asns[i].second->loc->ASNOrg, asns[i].second->packets, asns[i].second->octets});
    }
    out.push_back(std::move(s));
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
