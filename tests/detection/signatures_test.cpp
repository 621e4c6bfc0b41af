// Service signatures, fingerprints and the traffic classifier.
#include "detection/signatures.h"

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "detection/traffic_classifier.h"
#include "storage/database.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

TrafficFingerprint fingerprint(std::initializer_list<std::pair<uint16_t, double>> ports,
                               std::initializer_list<std::pair<uint8_t, double>> protocols, double avgSize) {
  TrafficFingerprint fp;
  fp.IP = "10.0.0.1";
  for (auto [p, v] : ports) fp.PortDist[p] = v;
  for (auto [p, v] : protocols) fp.ProtocolDist[p] = v;
  fp.AvgPacketSize = avgSize;
  fp.Samples = 5;
  return fp;
}

ServiceSignature builtIn(const std::string& name) {
  for (auto& s : BuiltInSignatures()) {
    if (s.Name == name) return s;
  }
  ADD_FAILURE() << name;
  return {};
}

TEST(SignaturesTest, BuiltInsInOrder) {
  const auto sigs = BuiltInSignatures();
  ASSERT_EQ(sigs.size(), 22u);
  EXPECT_EQ(sigs.front().Name, "fivem");
  EXPECT_EQ(sigs[7].Name, "unreal-engine");
  EXPECT_EQ(sigs.back().Name, "smtp-mail");
  EXPECT_EQ(sigs.back().Ports.size(), 3u);
  EXPECT_EQ(builtIn("source-engine").Ports[0], (PortMatch{27015, 27016, 17, 0.3}));
  EXPECT_EQ(builtIn("dns").PacketSize, (SizeRange{30, 600}));
}

TEST(SignaturesTest, MatchTable) {
  struct Case {
    const char* name;
    const char* signature;
    TrafficFingerprint fp;
    double want;  // negative: no match
  };
  const Case cases[] = {
      {"size in range", "fivem", fingerprint({{30120, 0.6}}, {{17, 0.95}}, 300), 0.2 + 0.8 * 0.6},
      {"size out of range", "fivem", fingerprint({{30120, 0.6}}, {{17, 0.95}}, 1400), -1},  // 0.42 < 0.6
      {"no size average", "fivem", fingerprint({{30120, 0.7}}, {{17, 0.95}}, 0), 0.7},
      {"protocol under 10% skips the condition", "fivem", fingerprint({{30120, 0.6}}, {{6, 0.95}, {17, 0.05}}, 300),
       -1},
      {"one of two conditions", "http-web", fingerprint({{443, 0.9}}, {{6, 1.0}}, 0), -1},  // 0.45 < 0.5
      {"both conditions", "http-web", fingerprint({{443, 0.6}, {80, 0.4}}, {{6, 1.0}}, 0), 0.5},
      {"any protocol", "dns", fingerprint({{53, 0.8}}, {{6, 0.5}, {17, 0.5}}, 100), 0.2 + 0.8 * 0.8},
      {"range sums its ports", "source-engine", fingerprint({{27015, 0.3}, {27016, 0.3}}, {{17, 1.0}}, 0), 0.6},
      {"share under MinFrac", "rust", fingerprint({{28015, 0.29}}, {{17, 1.0}}, 0), -1},
      {"capped at 1", "rust", fingerprint({{28015, 1.2}}, {{17, 1.0}}, 0), 1},
      {"no ports", "rust", fingerprint({}, {{17, 1.0}}, 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MatchSignature(builtIn(c.signature), &c.fp);
    if (c.want < 0) {
      EXPECT_FALSE(m) << m->Confidence;
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_DOUBLE_EQ(m->Confidence, c.want);
    EXPECT_EQ(m->Name, c.signature);
  }
  EXPECT_FALSE(MatchSignature(builtIn("dns"), nullptr));
}

TEST(SignaturesTest, EqualConfidenceEarliestWinsAndStoredNamesReplaceInPlace) {
  TrafficClassifier c(logging::Logger::Nop());
  // 7777 over UDP without a size: unreal-engine and samp give the same
  // confidence and unreal-engine comes first; ark-survival's range holds
  // the port too but needs 0.6.
  auto fp = fingerprint({{7777, 0.55}}, {{17, 1.0}}, 0);
  auto m = MatchAllSignatures(c.Signatures(), &fp);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "unreal-engine");
  EXPECT_DOUBLE_EQ(m->Confidence, 0.55);

  auto replacement = builtIn("dns");
  replacement.ServiceType = "custom";
  c.AddSignature(replacement);
  const auto sigs = c.Signatures();
  ASSERT_EQ(sigs.size(), 22u);
  EXPECT_EQ(sigs[19]->Name, "dns");
  EXPECT_EQ(sigs[19]->ServiceType, "custom");
  c.AddSignature(ServiceSignature{"extra", "web", {PortMatch{9000, 0, 0, 0.1}}, std::nullopt, 0.5});
  EXPECT_EQ(c.Signatures().back()->Name, "extra");
  EXPECT_EQ(c.Stats().Signatures, 23);
}

TrafficSnapshot snapshot(const std::string& ip, ipfix::FlowDirection dir,
                         std::initializer_list<std::pair<uint16_t, uint64_t>> ports, uint8_t proto = 17) {
  TrafficSnapshot s;
  s.Key = TrafficKey{ip, dir};
  for (auto [p, n] : ports) {
    s.PortDistribution[p] = n;
    s.TotalPackets += n;
    if (dir == ipfix::FlowDirection::Inbound) s.SrcPortDistribution[static_cast<uint16_t>(p + 10000)] = n;
  }
  s.ProtocolDistribution[proto] = s.TotalPackets;
  s.AvgPacketSize = 500;
  s.UniqueCounterpartIPs = 20;
  return s;
}

TEST(TrafficClassifierTest, FirstSampleSetsThenEachMovesTenPercent) {
  base::ManualClock clock;
  TrafficClassifier c(logging::Logger::Nop(), clock);
  auto first = snapshot("10.0.0.1", ipfix::FlowDirection::Inbound, {{30120, 600}, {5000, 400}});
  first.TCPFlagDistribution[0x02] = 100;
  c.Observe(first);
  auto fp = c.GetFingerprint("10.0.0.1");
  ASSERT_TRUE(fp);
  EXPECT_DOUBLE_EQ(fp->PortDist.at(30120), 0.6);
  EXPECT_DOUBLE_EQ(fp->SrcPortDist.at(40120), 0.6);
  EXPECT_DOUBLE_EQ(fp->ProtocolDist.at(17), 1.0);
  EXPECT_DOUBLE_EQ(fp->TCPFlagDist.at(0x02), 0.1);
  EXPECT_DOUBLE_EQ(fp->AvgPacketSize, 500);
  EXPECT_DOUBLE_EQ(fp->AvgSrcCount, 20);
  EXPECT_EQ(fp->Samples, 1);

  // Port 5000 goes away; the outbound window has no remote ports and no
  // TCP flags.
  auto out = snapshot("10.0.0.1", ipfix::FlowDirection::Outbound, {{30120, 1000}});
  out.AvgPacketSize = 1500;
  c.Observe(out);
  fp = c.GetFingerprint("10.0.0.1");
  EXPECT_DOUBLE_EQ(fp->PortDist.at(30120), 0.1 * 1.0 + 0.9 * 0.6);
  EXPECT_DOUBLE_EQ(fp->PortDist.at(5000), 0.9 * 0.4);
  EXPECT_DOUBLE_EQ(fp->SrcPortDist.at(40120), 0.9 * 0.6);
  EXPECT_DOUBLE_EQ(fp->TCPFlagDist.at(0x02), 0.1);  // untouched
  EXPECT_DOUBLE_EQ(fp->AvgPacketSize, 0.1 * 1500 + 0.9 * 500);
  EXPECT_EQ(fp->Samples, 2);

  // A share decays below 0.001 and leaves: 0.36 * 0.9^n < 0.001 from n = 56.
  for (int i = 0; i < 56; ++i) c.Observe(out);
  fp = c.GetFingerprint("10.0.0.1");
  EXPECT_FALSE(fp->PortDist.contains(5000));
  EXPECT_TRUE(fp->PortDist.contains(30120));

  // A window without packets is ignored.
  c.Observe(TrafficSnapshot{TrafficKey{"10.0.0.2", ipfix::FlowDirection::Inbound}});
  EXPECT_FALSE(c.GetFingerprint("10.0.0.2"));
}

TEST(TrafficClassifierTest, MaturityUnclassifiedBoundAndEviction) {
  base::ManualClock clock;
  TrafficClassifier c(logging::Logger::Nop(), clock, /*maxEntries=*/3);
  for (int i = 0; i < 4; ++i) {
    c.Observe(snapshot("10.0.0.1", ipfix::FlowDirection::Inbound, {{30120, 1000}}));
    c.Observe(snapshot("10.0.0.2", ipfix::FlowDirection::Inbound, {{40123, 1000}}));
  }
  EXPECT_TRUE(c.ClassifyAll().empty());  // four samples: not mature
  EXPECT_TRUE(c.GetUnclassified(10).empty());
  c.Observe(snapshot("10.0.0.1", ipfix::FlowDirection::Inbound, {{30120, 1000}}));
  c.Observe(snapshot("10.0.0.2", ipfix::FlowDirection::Inbound, {{40123, 1000}}));
  const auto verdicts = c.ClassifyAll();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].IP, "10.0.0.1");
  EXPECT_EQ(verdicts[0].SignatureName, "fivem");
  EXPECT_EQ(verdicts[0].ServiceType, "game");
  EXPECT_EQ(verdicts[0].Source, "signature");
  EXPECT_EQ(verdicts[0].ToJson().dump(),
            R"({"ip":"10.0.0.1","service_type":"game","signature_name":"fivem","confidence":1,"source":"signature"})");
  const auto unmatched = c.GetUnclassified(10);
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0].IP, "10.0.0.2");

  // Bounded: a fourth address is not tracked while three are held.
  c.Observe(snapshot("10.0.0.3", ipfix::FlowDirection::Inbound, {{40123, 1000}}));
  c.Observe(snapshot("10.0.0.4", ipfix::FlowDirection::Inbound, {{40123, 1000}}));
  EXPECT_FALSE(c.GetFingerprint("10.0.0.4"));
  EXPECT_EQ(c.Stats().Fingerprints, 3);
  EXPECT_EQ(c.Stats().Mature, 2);

  clock.Advance(3h);
  c.Observe(snapshot("10.0.0.1", ipfix::FlowDirection::Inbound, {{30120, 1000}}));
  clock.Advance(1h + 1s);
  EXPECT_EQ(c.EvictStale(), 2);
  EXPECT_TRUE(c.GetFingerprint("10.0.0.1"));
  c.Observe(snapshot("10.0.0.4", ipfix::FlowDirection::Inbound, {{40123, 1000}}));
  EXPECT_TRUE(c.GetFingerprint("10.0.0.4"));
}

TEST(SignaturesTest, ConfigJSON) {
  const char* example =
      R"({"ports":[{"port":27015,"protocol":17,"min_frac":0.26}],"packet_size_min":150,"packet_size_max":600,"min_confidence":0.5})";
  models::TrafficSignatureRecord r;
  r.Name = "custom";
  r.ServiceType = "game";
  r.Config = example;
  const auto s = signatureFromRecord(r);
  EXPECT_EQ(s.Name, "custom");
  EXPECT_EQ(s.Ports, (std::vector<PortMatch>{{27015, 0, 17, 0.26}}));
  EXPECT_EQ(s.PacketSize, (SizeRange{150, 600}));
  EXPECT_EQ(signatureToJSON(s), example);
  EXPECT_EQ(
      signatureToJSON(builtIn("source-engine")),
      R"({"ports":[{"port":27015,"port_end":27016,"protocol":17,"min_frac":0.3}],"packet_size_min":80,"packet_size_max":1500,"min_confidence":0.6})");
  EXPECT_EQ(signatureToJSON(ServiceSignature{"n", "web", {}, std::nullopt, 0.5}),
            R"({"ports":null,"min_confidence":0.5})");

  struct Case {
    const char* config;
    bool ok;
    double minConfidence;
    bool hasSize;
  } cases[] = {
      {R"({"ports":[{"port":9000,"protocol":17,"min_frac":0.3}]})", true, 0.5, false},
      {R"({"packet_size_max":400,"min_confidence":0})", true, 0.5, true},
      {R"({"min_confidence":0.8,"unknown":[1,2]})", true, 0.8, false},
      {"not json", false, 0, false},
      {R"({"ports":[{"port":70000}]})", false, 0, false},
      {R"({"ports":[{"port":"53"}]})", false, 0, false},
      {R"({"ports":{"port":53}})", false, 0, false},
      {R"([1])", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    r.Config = c.config;
    if (!c.ok) {
      EXPECT_THROW(signatureFromRecord(r), base::Error);
      continue;
    }
    const auto got = signatureFromRecord(r);
    EXPECT_DOUBLE_EQ(got.MinConfidence, c.minConfidence);
    EXPECT_EQ(got.PacketSize.has_value(), c.hasSize);
  }
}

TEST(SignaturesTest, StoredSignaturesLoadAndBadOnesAreSkipped) {
  testing::TempDir dir;
  storage::Database db(dir.file("torvane.db"));
  storage::TrafficSignatureDBStore store(db);
  auto save = [&](const char* name, const char* config) {
    models::TrafficSignatureRecord r;
    r.ID = std::string("id-") + name;
    r.Name = name;
    r.ServiceType = "game";
    r.Config = config;
    r.Source = "ai";
    store.Save(r);
  };
  save("dns", R"({"ports":[{"port":5353,"protocol":17,"min_frac":0.3}]})");
  save("broken", "{");
  save("zz-new", R"({"ports":[{"port":9000,"protocol":17,"min_frac":0.3}]})");
  std::string logs;
  TrafficClassifier c(logging::Logger({logging::Level::Debug, "json", ""}, [&](std::string_view l) { logs += l; }));
  c.LoadFromStore(store);
  const auto sigs = c.Signatures();
  ASSERT_EQ(sigs.size(), 23u);
  EXPECT_EQ(sigs[19]->Name, "dns");
  EXPECT_EQ(sigs[19]->Ports[0].Port, 5353);
  EXPECT_EQ(sigs[22]->Name, "zz-new");
  EXPECT_NE(logs.find("Skipping invalid stored signature"), std::string::npos);
  EXPECT_NE(logs.find("\"count\":2"), std::string::npos);

  db.WithConnection([](SQLite::Database& conn) { conn.exec("DROP TABLE traffic_signatures"); });
  TrafficClassifier fresh(logging::Logger({logging::Level::Debug, "json", ""}, [&](std::string_view l) { logs += l; }));
  fresh.LoadFromStore(store);
  EXPECT_EQ(fresh.Signatures().size(), 22u);
  EXPECT_NE(logs.find("Failed to load custom signatures from DB"), std::string::npos);
}

TEST(SignaturesTest, PortSummary) {
  TrafficFingerprint fp;
  fp.PortDist = {{80, 0.005}, {443, 0.009}};
  EXPECT_EQ(PortSummaryJSON(fp), "null");
  fp.PortDist = {{53, 0.25}, {443, 0.75}, {80, 0.001}};
  EXPECT_EQ(PortSummaryJSON(fp), R"([{"port":443,"fraction":0.75},{"port":53,"fraction":0.25}])");
  fp.PortDist.clear();
  for (uint16_t p = 1; p <= 12; ++p) fp.PortDist[p] = 0.05 + p * 0.001;
  const auto j = base::Parse(PortSummaryJSON(fp));
  ASSERT_EQ(j.size(), 10u);
  EXPECT_EQ(j[0]["port"], 12);
  EXPECT_EQ(j[9]["port"], 3);
}

}  // namespace
}  // namespace torvane::detection
