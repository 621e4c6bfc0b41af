#include "detection/patterns.h"

#include <cmath>

#include <gtest/gtest.h>

namespace torvane::detection {
namespace {

// One protocol and one local port; dissimilar for different ports.
TrafficSnapshot shape(uint8_t proto, uint16_t port, double avgSize) {
  TrafficSnapshot s;
  s.ProtocolDistribution[proto] = 1000;
  s.PortDistribution[port] = 1000;
  s.AvgPacketSize = avgSize;
  s.UniqueCounterpartIPs = 50;
  return s;
}

TEST(PatternMatcherTest, SignatureAndSimilarity) {
  TrafficSnapshot snap;
  snap.ProtocolDistribution = {{6, 750}, {17, 250}};
  snap.PortDistribution = {{80, 600}, {443, 200}, {22, 100}, {53, 50}, {25, 30}, {8080, 20}};
  snap.AvgPacketSize = 60;
  snap.UniqueCounterpartIPs = 7;
  const AttackSignature s = SnapshotToSignature(snap);
  EXPECT_DOUBLE_EQ(s.ProtocolDist.at(6), 0.75);
  ASSERT_EQ(s.TopPorts.size(), 5u);
  EXPECT_FALSE(s.TopPorts.contains(8080));
  EXPECT_DOUBLE_EQ(s.TopPorts.at(80), 0.6);
  EXPECT_EQ(s.SourceCount, 7);
  EXPECT_EQ(s.Occurrences, 0);

  EXPECT_NEAR(CosineSimilarity(s, s), 1, 1e-12);
  // Nothing in common but the packet size: sizes 1500 and no shared key.
  const auto a = SnapshotToSignature(shape(6, 80, 1500));
  const auto b = SnapshotToSignature(shape(17, 53, 1500));
  EXPECT_NEAR(CosineSimilarity(a, b), 1.0 / 3, 1e-12);
  EXPECT_EQ(CosineSimilarity(AttackSignature{}, a), 0);
}

TEST(PatternMatcherTest, LearningAbsorbsSimilarAndEvictsTheLeastSeen) {
  PatternMatcher m(100);
  EXPECT_EQ(m.Match(shape(17, 1, 0)), 0);
  for (uint16_t p = 1; p <= 100; ++p) m.LearnFromSnapshot(shape(17, p, 0));
  EXPECT_EQ(m.SignatureCount(), 100);
  m.LearnFromSnapshot(shape(17, 1, 0));  // similar: absorbed
  EXPECT_EQ(m.ExportSignatures()[0].Occurrences, 2);
  EXPECT_NEAR(m.Match(shape(17, 2, 0)), 1, 1e-12);

  // The 101st evicts the earliest of those seen once (port 2).
  m.LearnFromSnapshot(shape(17, 101, 0));
  EXPECT_EQ(m.SignatureCount(), 100);
  EXPECT_LT(m.Match(shape(17, 2, 0)), 0.85);
  EXPECT_NEAR(m.Match(shape(17, 101, 0)), 1, 1e-12);

  // When every other one was seen more than once, the new one goes itself.
  PatternMatcher full(3);
  for (uint16_t p = 1; p <= 3; ++p) {
    full.LearnFromSnapshot(shape(17, p, 0));
    full.LearnFromSnapshot(shape(17, p, 0));
  }
  full.LearnFromSnapshot(shape(17, 9, 0));
  EXPECT_EQ(full.SignatureCount(), 3);
  EXPECT_LT(full.Match(shape(17, 9, 0)), 0.85);
}

TEST(PatternMatcherTest, ImportMergesCountsDropsWhatDoesNotFitAndRefusesBadSignatures) {
  PatternMatcher m(2);
  m.LearnFromSnapshot(shape(17, 1, 0));
  AttackSignature similar = SnapshotToSignature(shape(17, 1, 0));
  similar.Occurrences = 4;
  AttackSignature other = SnapshotToSignature(shape(17, 2, 0));
  other.Occurrences = 1;
  AttackSignature third = SnapshotToSignature(shape(17, 3, 0));
  EXPECT_EQ(m.ImportSignatures({similar, other, third}), 1);  // the third does not fit
  EXPECT_EQ(m.ExportSignatures()[0].Occurrences, 5);
  EXPECT_EQ(m.SignatureCount(), 2);

  PatternMatcher fresh(100);
  AttackSignature nan = other;
  nan.ProtocolDist[6] = std::nan("");
  AttackSignature tooMany = other;
  for (uint16_t p = 10; p < 15; ++p) tooMany.TopPorts[p] = 0.1;
  AttackSignature share = other;
  share.TopPorts[2] = 7;
  AttackSignature size = other;
  size.AvgPktSize = INFINITY;
  AttackSignature count = other;
  count.Occurrences = -3;
  EXPECT_EQ(fresh.ImportSignatures({nan, tooMany, share, size, count}), 0);
  EXPECT_EQ(fresh.SignatureCount(), 0);
}

TEST(PatternMatcherTest, JsonFormRoundTrips) {
  AttackSignature s = SnapshotToSignature(shape(17, 53, 512));
  s.ProtocolDist[6] = 0.25;
  s.Occurrences = 3;
  const auto j = AttackSignatureJson(s);
  EXPECT_EQ(base::Dump(j),
            "{\"protocol_dist\":{\"17\":1,\"6\":0.25},\"top_ports\":{\"53\":1},\"avg_pkt_size\":512,"
            "\"source_count\":50,\"occurrences\":3}");
  auto back = SignatureListFromJson(SignatureListJson({s}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], s);
  // A port key out of range makes the signature unreadable.
  auto bad = base::Parse(R"({"top_ports":{"70000":1}})");
  EXPECT_FALSE(AttackSignatureFromJson(bad).has_value());
}

}  // namespace
}  // namespace torvane::detection
