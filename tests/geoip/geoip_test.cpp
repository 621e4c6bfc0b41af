#include "geoip/geoip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <maxminddb.h>

#include "base/clock.h"
#include "base/error.h"
#include "../support/mmdb_fixture.h"
#include "../support/temp_dir.h"

namespace torvane::geoip {
namespace {

using torvane::testing::MmdbASNRecord;
using torvane::testing::MmdbCityRecord;

uint32_t v4(const char* text) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  return (a << 24) | (b << 16) | (c << 8) | d;
}

class GeoIPTest : public ::testing::Test {
 protected:
  // The databases are written once for the suite; every test opens its own
  // tracker on them.
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    cityPath = dir->file("city.mmdb");
    asnPath = dir->file("asn.mmdb");
    testing::WriteCityMmdb(cityPath, {
                                         {"192.0.2.0/24", "US", "United States", "Example City", 37.75, -97.5},
                                         {"198.51.100.0/25", "DE", "Germany", "", 51.0, 9.0},
                                         {"198.51.100.128/25", "DE", "Germany", "Berlin", 52.5, 13.25},
                                         {"203.0.113.0/25", "FR", "France", "", 0.0, 0.0},
                                         {"203.0.113.128/25", "FR", "France", "Paris", 48.75, 2.25},
                                         {"100.64.0.0/10", "", "", "", 1.0, 1.0},  // coordinates without a country
                                         {"10.0.0.0/8", "ZZ", "Private", "", 1.0, 1.0},
                                         {"2001:db8::/32", "JP", "Japan", "", 35.5, 139.5},
                                     });
    testing::WriteASNMmdb(asnPath, {
                                       {"192.0.2.0/24", 64496, "Example Transit"},
                                       {"198.51.100.0/24", 64511, "Example Hosting"},
                                       {"239.0.0.0/8", 64500, "Example Multicast"},
                                   });
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  std::unique_ptr<Tracker> open(bool withASN = true, TrackerLimits limits = {}, size_t shards = 1) {
    return std::make_unique<Tracker>(cityPath, withASN ? asnPath : "", 10, logging::Logger::Nop(), clock,
                                     /*startRotation=*/false, limits, shards);
  }

  static inline testing::TempDir* dir = nullptr;
  static inline std::string cityPath;
  static inline std::string asnPath;
  base::ManualClock clock;
};

TEST_F(GeoIPTest, LookupRefusesSpecialAddressesWithoutCachingThem) {
  auto t = open();
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "0.0.0.0", "239.1.1.1", "224.0.0.1",
                         "::1", "::", "fd00::1", "ff02::1", "not-an-ip", "", "01.2.3.4", "fe80::1%eth0"}) {
    EXPECT_EQ(t->Lookup(ip), nullptr) << ip;
  }
  EXPECT_EQ(t->CacheSize(), 0u);
}

TEST_F(GeoIPTest, LookupReadsCityAndASNAndCachesIt) {
  auto t = open();
  auto loc = t->Lookup("192.0.2.5");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->IP, "192.0.2.5");
  EXPECT_EQ(loc->CountryCode, "US");
  EXPECT_EQ(loc->CountryName, "United States");
  EXPECT_EQ(loc->City, "Example City");
  EXPECT_DOUBLE_EQ(loc->Latitude, 37.75);
  EXPECT_DOUBLE_EQ(loc->Longitude, -97.5);
  EXPECT_EQ(loc->ASN, 64496u);
  EXPECT_EQ(loc->ASNOrg, "Example Transit");
  EXPECT_EQ(ToJson(*loc).dump(),
            R"({"ip":"192.0.2.5","country_code":"US","country_name":"United States","city":"Example City",)"
            R"("latitude":37.75,"longitude":-97.5,"asn":64496,"asn_org":"Example Transit"})");
  // The cached answer, and the mapped form of the same address, carry the
  // same record under the text asked.
  EXPECT_EQ(ToJson(*t->Lookup("192.0.2.5")), ToJson(*loc));
  base::Json mapped = ToJson(*loc);
  mapped["ip"] = "::ffff:192.0.2.5";
  EXPECT_EQ(ToJson(*t->Lookup("::ffff:192.0.2.5")), mapped);

  auto v6 = t->Lookup("2001:db8::7");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->CountryCode, "JP");

  // An address the databases do not hold: an empty location, cached too.
  auto missing = t->Lookup("8.8.8.8");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->CountryCode, "");
  EXPECT_EQ(missing->Latitude, 0);
  EXPECT_EQ(ToJson(*missing).dump(),
            R"({"ip":"8.8.8.8","country_code":"","country_name":"","latitude":0,"longitude":0})");
  EXPECT_EQ(t->CacheSize(), 3u);
}

TEST_F(GeoIPTest, LookupASN) {
  auto t = open();
  struct Case {
    const char* ip;
    uint32_t asn;
    const char* org;
  } cases[] = {
      {"192.0.2.9", 64496, "Example Transit"},
      {"198.51.100.200", 64511, "Example Hosting"},
      {"203.0.113.5", 0, ""},
      {"10.1.2.3", 0, ""},
      {"127.0.0.1", 0, ""},
      // Multicast has no location but is still asked of the ASN database.
      {"239.1.1.1", 64500, "Example Multicast"},
      {"garbage", 0, ""},
  };
  for (const Case& c : cases) {
    auto [asn, org] = t->LookupASN(c.ip);
    EXPECT_EQ(asn, c.asn) << c.ip;
    EXPECT_EQ(org, c.org) << c.ip;
  }
}

TEST_F(GeoIPTest, CacheIsDroppedWholeWhenItOverflows) {
  auto t = open(false);
  // 8.0.0.0/8 is not in the fixture: each address caches an empty location.
  const uint32_t base = v4("8.0.0.0");
  for (uint32_t i = 0; i < 100'001; ++i) ASSERT_NE(t->Lookup(ipfix::IPv4String(base + i)), nullptr);
  EXPECT_EQ(t->CacheSize(), 100'001u);
  ASSERT_NE(t->Lookup("192.0.2.1"), nullptr);
  EXPECT_EQ(t->CacheSize(), 1u);
  ASSERT_NE(t->Lookup("8.0.0.1"), nullptr);
  EXPECT_EQ(t->CacheSize(), 2u);
}

TEST_F(GeoIPTest, TrafficMapCountsLocatedSourcesPerCountry) {
  auto t = open();
  t->RecordTraffic("203.0.113.5", 1000, 1000);   // FR at 0,0: ignored
  t->RecordTraffic("203.0.113.200", 10, 1000);   // FR, sets France's position
  t->RecordTraffic("203.0.113.5", 1000, 1000);   // still ignored
  t->RecordTraffic("198.51.100.200", 50, 5000);  // DE Berlin first
  t->RecordTraffic("198.51.100.5", 40, 4000);    // DE, other coordinates
  for (int i = 1; i <= 7; ++i) t->RecordTraffic("198.51.100." + std::to_string(10 + i), i, 100);
  t->RecordTraffic("100.64.0.1", 500, 500);  // no country: ignored
  t->RecordTraffic("10.0.0.1", 500, 500);    // private: ignored
  t->RecordTraffic("8.8.8.8", 500, 500);     // not in the database: ignored

  clock.Advance(base::Seconds(5));
  auto map = t->GetTrafficMap();
  ASSERT_EQ(map.size(), 2u);
  const CountrySummary& de = map[0];
  EXPECT_EQ(de.CountryCode, "DE");
  EXPECT_DOUBLE_EQ(de.Latitude, 52.5);
  EXPECT_DOUBLE_EQ(de.Longitude, 13.25);
  EXPECT_EQ(de.Packets, 50u + 40u + 28u);
  EXPECT_EQ(de.FlowCount, 9u);
  EXPECT_DOUBLE_EQ(de.PPS, 118.0 / 5);  // no previous window yet: the current age
  ASSERT_EQ(de.TopIPs.size(), 5u);
  EXPECT_EQ(de.TopIPs[0].IP, "198.51.100.200");
  EXPECT_EQ(de.TopIPs[1].IP, "198.51.100.5");
  EXPECT_EQ(de.TopIPs[2].IP, "198.51.100.17");
  EXPECT_EQ(de.TopIPs[0].ASN, 64511u);
  ASSERT_EQ(de.TopASNs.size(), 1u);
  EXPECT_EQ(de.TopASNs[0].Packets, 118u);

  const CountrySummary& fr = map[1];
  EXPECT_EQ(fr.CountryCode, "FR");
  EXPECT_DOUBLE_EQ(fr.Latitude, 48.75);
  EXPECT_EQ(fr.Packets, 10u);
  EXPECT_DOUBLE_EQ(fr.BPS, 1000.0 * 8 / 5);
  // France's source has no AS: no top_asns member, no AS in top_ips.
  EXPECT_EQ(ToJson(fr).dump(), R"({"country_code":"FR","country_name":"France","latitude":48.75,"longitude":2.25,)"
                               R"("packets":10,"octets":1000,"flow_count":1,"pps":2,"bps":1600,)"
                               R"("top_ips":[{"ip":"203.0.113.200","packets":10,"octets":1000}]})");
}

TEST_F(GeoIPTest, TrafficMapDividesByTheSpanOfItsData) {
  auto t = open();
  t->RecordTraffic("192.0.2.1", 120, 1200);
  struct Case {
    const char* what;
    base::Duration advance;
    bool rotate;
    double span;
  } cases[] = {
      {"under a second after start", base::Duration(0), false, 1},
      {"4 s after start", base::Seconds(4), false, 4},
      {"just after a rotation", base::Seconds(6), true, 11},
      {"5 s after a rotation", base::Seconds(5), false, 15},
  };
  for (const Case& c : cases) {
    clock.Advance(c.advance);
    if (c.rotate) t->Rotate();
    auto map = t->GetTrafficMap();
    ASSERT_EQ(map.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(map[0].PPS, 120 / c.span) << c.what;
    EXPECT_DOUBLE_EQ(map[0].BPS, 1200 * 8 / c.span) << c.what;
  }
  clock.Advance(base::Seconds(5));
  t->Rotate();
  EXPECT_TRUE(t->GetTrafficMap().empty());
  EXPECT_EQ(ToJson(t->GetTrafficMap()).dump(), "[]");
}

TEST_F(GeoIPTest, BatchFoldMatchesFlowByFlowRecording) {
  std::vector<ipfix::Flow> flows;
  auto add = [&](const char* src, uint64_t packets) {
    ipfix::Flow f;
    f.SrcIP = v4(src);
    f.DstIP = v4("192.0.2.200");
    f.Packets = packets;
    f.Octets = packets * 100;
    flows.push_back(f);
  };
  add("203.0.113.5", 100);  // 0,0 first: must not set France's position
  add("198.51.100.5", 7);
  add("203.0.113.130", 3);
  add("198.51.100.200", 10);
  add("198.51.100.5", 2);
  add("0.0.0.0", 50);

  auto one = open();
  for (const auto& f : flows) one->RecordTraffic(f.SrcIPStr(), f.Packets, f.Octets);
  auto batch = open();
  batch->RecordTraffic(ipfix::FlowBatch(flows));
  EXPECT_EQ(ToJson(batch->GetTrafficMap()).dump(), ToJson(one->GetTrafficMap()).dump());
  auto map = batch->GetTrafficMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_DOUBLE_EQ(map[0].Latitude, 51.0);  // 198.51.100.5 came first
  EXPECT_EQ(map[0].FlowCount, 3u);
  EXPECT_DOUBLE_EQ(map[1].Latitude, 48.75);
}

TEST_F(GeoIPTest, TrafficMapTopAddressesEqualTheFullSort) {
  auto t = open();
  std::map<std::string, uint64_t> sums;
  auto send = [&](uint32_t host, uint64_t packets) {
    ipfix::Flow f;
    f.SrcIP = v4("198.51.100.0") + host;
    f.Packets = packets;
    f.Octets = packets * 10;
    t->RecordTraffic(ipfix::FlowBatch(&f, 1));
    sums[ipfix::IPv4String(f.SrcIP)] += packets;
  };
  // Hosts 90 and 85 are below each window's top 5 but lead the sum.
  for (uint32_t h = 1; h <= 40; ++h) send(h, 100 + h);
  send(90, 95);
  send(85, 89);
  t->Rotate();
  for (uint32_t h = 41; h <= 80; ++h) send(h, 100 + h);
  send(90, 95);
  send(85, 89);
  clock.Advance(base::Seconds(2));

  std::vector<uint64_t> want;
  for (const auto& [ip, n] : sums) want.push_back(n);
  std::sort(want.rbegin(), want.rend());
  want.resize(5);
  auto map = t->GetTrafficMap();
  ASSERT_EQ(map.size(), 1u);
  ASSERT_EQ(map[0].TopIPs.size(), 5u);
  EXPECT_EQ(map[0].TopIPs[0].IP, "198.51.100.90");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(map[0].TopIPs[i].Packets, want[i]) << i;
    EXPECT_EQ(map[0].TopIPs[i].Packets, sums[map[0].TopIPs[i].IP]) << i;
    EXPECT_EQ(map[0].TopIPs[i].Octets, want[i] * 10) << i;
  }
  uint64_t total = 0;
  for (const auto& [ip, n] : sums) total += n;
  EXPECT_EQ(map[0].Packets, total);
  EXPECT_EQ(map[0].FlowCount, 84u);
  ASSERT_EQ(map[0].TopASNs.size(), 1u);
  EXPECT_EQ(map[0].TopASNs[0].Packets, total);
  // Germany's first address of the previous window set its position.
  EXPECT_DOUBLE_EQ(map[0].Latitude, 51.0);
}

TEST_F(GeoIPTest, AddressTableIsBoundedButCountryTotalsAreNot) {
  TrackerLimits limits;
  limits.MaxIPs = 3;
  auto t = open(true, limits);
  for (int i = 1; i <= 3; ++i) t->RecordTraffic("192.0.2." + std::to_string(i), 1, 10);
  t->RecordTraffic("192.0.2.99", 1000, 10000);
  auto map = t->GetTrafficMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].Packets, 1003u);
  EXPECT_EQ(map[0].FlowCount, 4u);
  ASSERT_EQ(map[0].TopIPs.size(), 3u);
  for (const auto& ip : map[0].TopIPs) EXPECT_NE(ip.IP, "192.0.2.99");
  t->Rotate();
  t->Rotate();
  t->RecordTraffic("192.0.2.99", 1000, 10000);
  EXPECT_EQ(t->GetTrafficMap()[0].TopIPs[0].IP, "192.0.2.99");
}

TEST_F(GeoIPTest, WithoutASNDatabase) {
  auto t = open(false);
  EXPECT_FALSE(t->HasASNDatabase());
  auto loc = t->Lookup("192.0.2.5");
  ASSERT_NE(loc, nullptr);
  EXPECT_FALSE(ToJson(*loc).contains("asn"));
  EXPECT_FALSE(ToJson(*loc).contains("asn_org"));
  EXPECT_EQ(t->LookupASN("192.0.2.5"), (std::pair<uint32_t, std::string>{0, ""}));
  t->RecordTraffic("192.0.2.5", 1, 1);
  base::Json j = ToJson(t->GetTrafficMap()[0]);
  EXPECT_FALSE(j.contains("top_asns"));
  EXPECT_FALSE(j["top_ips"][0].contains("asn"));
}

TEST_F(GeoIPTest, OpenFailures) {
  try {
    Tracker t(dir->file("missing.mmdb"), "", 10, logging::Logger::Nop(), clock, false);
    FAIL() << "opened a missing city database";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open city db: ", 0), 0u) << e.what();
  }

  std::vector<std::string> lines;
  logging::Logger logger(logging::Options{}, [&](std::string_view l) { lines.emplace_back(l); });
  Tracker t(cityPath, dir->file("missing-asn.mmdb"), 10, logger, clock, false);
  EXPECT_FALSE(t.HasASNDatabase());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to open ASN database, ASN lookups disabled"), std::string::npos);
  EXPECT_NE(t.Lookup("192.0.2.5"), nullptr);
}

TEST_F(GeoIPTest, CloseWhileLookupsRunIsSafe) {
  auto t = open();
  ASSERT_NE(t->Lookup("192.0.2.1"), nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint32_t n = 0;
      while (!stop.load()) {
        t->Lookup(ipfix::IPv4String(v4("198.51.100.0") + (n++ % 256)));
        t->LookupASN(ipfix::IPv4String(v4("8.0.0.0") + r * 100000 + n));
      }
    });
  }
  t->Close();
  stop = true;
  for (auto& th : readers) th.join();

  // Cached answers stay; new addresses find nothing.
  EXPECT_NE(t->Lookup("192.0.2.1"), nullptr);
  EXPECT_EQ(t->Lookup("192.0.2.77"), nullptr);
  EXPECT_EQ(t->LookupASN("192.0.2.78").first, 0u);
  t->RecordTraffic("192.0.2.79", 1, 1);
  EXPECT_TRUE(t->GetTrafficMap().empty());
}

// What libmaxminddb itself answers for an address, as the tracker's
// Location and AS (nullopt when the tracker must answer none).
struct Direct {
  std::optional<base::Json> location;
  uint32_t asn = 0;
  std::string org;
};

std::string directString(MMDB_entry_s* e, std::initializer_list<const char*> path) {
  std::vector<const char*> p(path);
  p.push_back(nullptr);
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(e, &d, p.data()) != MMDB_SUCCESS || !d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING)
    return "";
  return std::string(d.utf8_string, d.data_size);
}

double directDouble(MMDB_entry_s* e, const char* map, const char* key) {
  const char* p[] = {map, key, nullptr};
  MMDB_entry_data_s d{};
  if (MMDB_aget_value(e, &d, p) != MMDB_SUCCESS || !d.has_data || d.type != MMDB_DATA_TYPE_DOUBLE) return 0;
  return d.double_value;
}

Direct directLookup(const std::string& city, const std::string& asn, const std::string& ip, bool special) {
  Direct out;
  MMDB_s c{}, a{};
  EXPECT_EQ(MMDB_open(city.c_str(), MMDB_MODE_MMAP, &c), MMDB_SUCCESS);
  EXPECT_EQ(MMDB_open(asn.c_str(), MMDB_MODE_MMAP, &a), MMDB_SUCCESS);
  int gai = 0, err = 0;
  MMDB_lookup_result_s ar = MMDB_lookup_string(&a, ip.c_str(), &gai, &err);
  if (ar.found_entry) {
    const char* n[] = {"autonomous_system_number", nullptr};
    MMDB_entry_data_s d{};
    if (MMDB_aget_value(&ar.entry, &d, n) == MMDB_SUCCESS && d.has_data) out.asn = d.uint32;
    out.org = directString(&ar.entry, {"autonomous_system_organization"});
  }
  if (!special) {
    MMDB_lookup_result_s cr = MMDB_lookup_string(&c, ip.c_str(), &gai, &err);
    Location l;
    l.IP = ip;
    if (cr.found_entry) {
      l.CountryCode = directString(&cr.entry, {"country", "iso_code"});
      l.CountryName = directString(&cr.entry, {"country", "names", "en"});
      l.City = directString(&cr.entry, {"city", "names", "en"});
      l.Latitude = directDouble(&cr.entry, "location", "latitude");
      l.Longitude = directDouble(&cr.entry, "location", "longitude");
    }
    l.ASN = out.asn;
    l.ASNOrg = out.org;
    out.location = ToJson(l);
  }
  MMDB_close(&c);
  MMDB_close(&a);
  return out;
}

TEST_F(GeoIPTest, CachedAnswersEqualDirectLookups) {
  struct Case {
    const char* ip;
    bool special;  // refused: no location, and an AS only for multicast
  } cases[] = {
      {"192.0.2.5", false},    {"192.0.2.77", false},  // one network: one shared record
      {"198.51.100.5", false}, {"198.51.100.200", false}, {"203.0.113.130", false},
      {"2001:db8::7", false},  {"2001:db8:1::9", false},  {"8.8.8.8", false},   // unknown
      {"2a00:1::1", false},    {"10.1.2.3", true},                              // private
      {"fd00::1", true},       {"127.0.0.1", true},       {"239.1.1.1", true},  // multicast: AS only
  };
  TrackerLimits tiny;
  tiny.MaxCachedRecords = 1;  // generations swapped out all the time
  tiny.MaxCacheEntries = 2;
  for (TrackerLimits limits : {TrackerLimits{}, tiny}) {
    auto t = open(true, limits);
    for (int round = 0; round < 2; ++round) {  // a miss, then (mostly) a hit
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " round " + std::to_string(round));
        const Direct d = directLookup(cityPath, asnPath, c.ip, c.special);
        auto loc = t->Lookup(c.ip);
        ASSERT_EQ(loc != nullptr, d.location.has_value());
        if (loc) {
          EXPECT_EQ(ToJson(*loc), *d.location);
        }
        EXPECT_EQ(t->LookupASN(c.ip), (std::pair<uint32_t, std::string>{d.asn, d.org}));
        if (std::string_view(c.ip).find(':') == std::string_view::npos) {
          const uint32_t a = v4(c.ip);
          ipfix::ResolvedAS out;
          t->ResolveASNs(std::span<const uint32_t>(&a, 1), std::span<ipfix::ResolvedAS>(&out, 1));
          EXPECT_EQ(out.ASN, d.asn);
          EXPECT_EQ(out.Name, d.org);
        }
      }
    }
  }
}

TEST_F(GeoIPTest, AddressesOfOneRecordShareOneDecode) {
  auto t = open();
  std::vector<uint32_t> addrs;
  for (uint32_t i = 1; i <= 200; ++i) addrs.push_back(v4("192.0.2.0") + i);
  std::vector<ipfix::ResolvedAS> out(addrs.size());
  t->ResolveASNs(addrs, out);
  for (const auto& a : out) EXPECT_EQ(a.ASN, 64496u);
  EXPECT_EQ(t->CacheSize(), 200u);
  EXPECT_EQ(t->CachedRecords(), (std::pair<size_t, size_t>{1, 1}));
  // 198.51.100.0/25 and /25 are two city records in one AS network.
  ASSERT_NE(t->Lookup("198.51.100.1"), nullptr);
  ASSERT_NE(t->Lookup("198.51.100.2"), nullptr);
  ASSERT_NE(t->Lookup("198.51.100.201"), nullptr);
  EXPECT_EQ(t->CachedRecords(), (std::pair<size_t, size_t>{3, 2}));
}

TEST_F(GeoIPTest, RecordBoundSwapsTheCacheOutWhole) {
  TrackerLimits limits;
  limits.MaxCachedRecords = 2;
  auto t = open(true, limits);
  ASSERT_NE(t->Lookup("192.0.2.1"), nullptr);
  ASSERT_NE(t->Lookup("198.51.100.1"), nullptr);
  EXPECT_EQ(t->CacheSize(), 2u);
  // A third record: addresses and records go together; AS records stay.
  auto fr = t->Lookup("203.0.113.200");
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->City, "Paris");
  EXPECT_EQ(t->CacheSize(), 1u);
  EXPECT_EQ(t->CachedRecords(), (std::pair<size_t, size_t>{1, 2}));
  EXPECT_EQ(t->Lookup("192.0.2.1")->CountryCode, "US");
}

TEST_F(GeoIPTest, NewLookupsBeyondTheWindowBudgetCountInTotalsOnly) {
  TrackerLimits limits;
  limits.MaxNewLookupsPerWindow = 3;
  auto t = open(true, limits);
  std::vector<ipfix::Flow> flows;
  for (int i = 1; i <= 5; ++i) {
    ipfix::Flow f;
    f.SrcIP = v4("192.0.2.0") + static_cast<uint32_t>(i);
    f.DstIP = v4("203.0.113.1");
    f.Packets = 10;
    f.Octets = 1000;
    flows.push_back(f);
    flows.push_back(f);  // twice: one lookup per address, two flows
  }
  t->RecordTraffic(ipfix::FlowBatch(flows));
  auto map = t->GetTrafficMap();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0].FlowCount, 6u);
  EXPECT_EQ(map[0].Packets, 60u);
  BudgetStats b = t->GetBudgetStats();
  EXPECT_EQ(b.RefusedLookups, 2u);
  EXPECT_EQ(b.Flows, 4u);
  EXPECT_EQ(b.Packets, 40u);
  EXPECT_EQ(b.Octets, 4000u);

  // Cached addresses cost nothing; the refused ones stay refused, and the
  // AS resolver gets nothing for them either.
  t->RecordTraffic(ipfix::FlowBatch(flows));
  EXPECT_EQ(t->GetTrafficMap()[0].FlowCount, 12u);
  const uint32_t refused = v4("192.0.2.5");
  ipfix::ResolvedAS as;
  t->ResolveASNs(std::span<const uint32_t>(&refused, 1), std::span<ipfix::ResolvedAS>(&as, 1));
  EXPECT_EQ(as.ASN, 0u);
  b = t->GetBudgetStats();
  EXPECT_EQ(b.RefusedLookups, 5u);
  EXPECT_EQ(b.Flows, 8u);
  // The operator's own lookups are not budgeted.
  EXPECT_EQ(t->LookupASN("192.0.2.5").first, 64496u);

  // A new window has a new budget; the counts of the last two windows show.
  t->Rotate();
  t->RecordTraffic(ipfix::FlowBatch(flows));
  EXPECT_EQ(t->GetBudgetStats().Flows, 8u);  // nothing refused in this window
  t->Rotate();
  t->Rotate();
  EXPECT_EQ(t->GetBudgetStats().RefusedLookups, 0u);
  EXPECT_EQ(t->GetBudgetStats().Flows, 0u);
}

// Batches split over shards, each shard's parts in message order: the
// traffic map, before and after a rotation, is the one shard's to the byte
// (totals, top lists with their AS). Each country has one position here:
// which address of a batch split over shards is recorded first is up to the
// shards.
TEST_F(GeoIPTest, ShardsGiveWhatOneShardGives) {
  constexpr size_t kShards = 4;
  auto one = open();
  auto many = open(true, {}, kShards);
  const uint32_t nets[] = {v4("192.0.2.0"), v4("198.51.100.128"), v4("198.51.100.128"), v4("203.0.113.128")};
  uint64_t n = 0;
  auto batch = [&](int b) {
    std::vector<ipfix::Flow> flows(40);
    for (size_t i = 0; i < flows.size(); ++i) {
      ipfix::Flow& f = flows[i];
      f.SrcIP = nets[(i + b) % 4] + static_cast<uint32_t>(1 + (i * 13 + b * 5) % 127);
      f.DstIP = v4("10.1.0.0") + static_cast<uint32_t>((i * 7 + b) % 50);  // the local side: the shard
      f.Packets = 1 + (n++ % 89);
      f.Octets = f.Packets * 64;
    }
    return flows;
  };
  auto feed = [&](int from, int to) {
    for (int b = from; b < to; ++b) {
      const auto flows = batch(b);
      one->RecordTraffic(ipfix::FlowBatch(flows));
      std::vector<std::vector<ipfix::Flow>> parts(kShards);
      for (const auto& f : flows) parts[ipfix::ShardOf(f, kShards)].push_back(f);
      for (size_t k = 0; k < kShards; ++k) {
        if (!parts[k].empty()) many->RecordTraffic(ipfix::FlowBatch(parts[k]), k);
      }
    }
  };
  feed(0, 60);
  EXPECT_EQ(ToJson(many->GetTrafficMap()).dump(), ToJson(one->GetTrafficMap()).dump());
  one->Rotate();
  many->Rotate();
  feed(60, 100);
  clock.Advance(base::Seconds(3));
  const auto want = one->GetTrafficMap();
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(ToJson(many->GetTrafficMap()).dump(), ToJson(want).dump());
}

// Tasks on two shards at once, a rotation and traffic-map reads among them.
TEST_F(GeoIPTest, BatchesFromManyTasksWhileTheCacheTurnsOver) {
  TrackerLimits limits;
  limits.MaxCacheEntries = 50;
  limits.MaxCachedRecords = 2;
  auto t = open(true, limits, 2);
  const uint32_t nets[] = {v4("192.0.2.0"), v4("198.51.100.128"), v4("203.0.113.128")};
  constexpr int kTasks = 4, kBatches = 300;
  std::vector<std::thread> tasks;
  for (int k = 0; k < kTasks; ++k) {
    tasks.emplace_back([&, k] {
      std::vector<ipfix::Flow> flows(30);
      std::vector<uint32_t> addrs;
      std::vector<ipfix::ResolvedAS> out;
      for (int b = 0; b < kBatches; ++b) {
        addrs.clear();
        for (size_t i = 0; i < flows.size(); ++i) {
          flows[i].SrcIP = nets[(i + k + b) % 3] + static_cast<uint32_t>(1 + (i * 7 + b + k * 31) % 120);
          flows[i].Packets = 1;
          flows[i].Octets = 100;
          if (i % 3 == 0 && (i + k + b) % 3 != 2) addrs.push_back(flows[i].SrcIP);  // France has no AS
        }
        out.assign(addrs.size(), {});
        t->ResolveASNs(addrs, out);
        for (size_t i = 0; i < addrs.size(); ++i) {
          ASSERT_NE(out[i].ASN, 0u);
          ASSERT_FALSE(out[i].Name.empty());
        }
        t->RecordTraffic(ipfix::FlowBatch(flows), static_cast<size_t>(k % 2));
        if (k == 0 && b % 50 == 0) t->GetTrafficMap();
        if (k == 1 && b == kBatches / 2) t->Rotate();  // the map sums both windows
      }
    });
  }
  for (auto& th : tasks) th.join();
  uint64_t flows = 0;
  for (const auto& c : t->GetTrafficMap()) flows += c.FlowCount;
  EXPECT_EQ(flows, uint64_t{kTasks} * kBatches * 30);
  EXPECT_EQ(t->GetBudgetStats().Flows, 0u);
}

}  // namespace
}  // namespace torvane::geoip
