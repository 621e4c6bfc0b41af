/*
 * Pins the JSON forms that mesh nodes exchange: the message envelope, the mitigation command, the
 * node metadata and the attack broadcast. The tests encode values and compare exact text or single
 * members, decode text and compare fields, and hand the decoders malformed input, which must give
 * an empty result and not an exception. No node or socket is started, and the one test that looks
 * at a timestamp takes its time from a manual clock.
 */
#include "mesh/message.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "mesh/adapter.h"
#include "models/attack.h"
#include "wide_json.h"

namespace torvane::mesh {
namespace {

TEST(MeshMessage, EnvelopeHasTtlMillisecondsAndEmbeddedPayload) {
  base::ManualClock clock(base::FromCivilUTC(2026, 3, 1, 12, 0, 0));
  auto m = NewMeshMessage(MessageTypeAttackDetected, "edge-a", base::Json{{"attack_id", "x"}}, clock);
  std::string text = m.Encode();
  auto j = base::Parse(text);
  EXPECT_EQ(j["ttl"], 3);
  // Milliseconds since 1970 have 13 digits for dates from 2001 to 2286, while seconds would have
  // 10, so the length alone tells the unit.
  EXPECT_EQ(std::to_string(j["ts"].get<int64_t>()).size(), 13u);
  EXPECT_TRUE(j["payload"].is_object());
  // rfind from position 0 can match only at the start, which makes this a prefix check: type,
  // origin and ts must be written in that order, without spaces.
  EXPECT_EQ(text.rfind("{\"type\":\"attack_detected\",\"origin\":\"edge-a\",\"ts\":", 0), 0u);
  auto back = DecodeMeshMessage(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "attack_detected");
  EXPECT_EQ(back->Payload["attack_id"], "x");
}

TEST(MeshMessage, DecodeRefusesWhatIsNotAnEnvelope) {
  for (const char* bad : {"", "[]", "\"x\"", "{\"type\":5}", "{\"origin\":[]}", "{\"ts\":\"now\"}", "{\"ttl\":300}",
                          "{\"ttl\":-1}", "{", "\xff\xfe"}) {
    EXPECT_FALSE(DecodeMeshMessage(bad)) << bad;
  }
  EXPECT_FALSE(DecodeMeshMessage(std::string(kMaxEnvelopeSize + 1, ' ')));
  // Absent members are accepted, unlike members of a wrong type: an empty object is a valid
  // envelope.
  EXPECT_TRUE(DecodeMeshMessage("{}"));
}

TEST(MitigationCommand, RoundTripAndTypeChecks) {
  MitigationCommandPayload p{"block", "203.0.113.5", "filter", {"198.51.100.1"}, "r1"};
  auto back = MitigationCommandPayload::FromJson(p.ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SourceIPs, p.SourceIPs);
  // The empty third and fourth fields leave no key in the text, and the remaining keys keep a
  // fixed order.
  EXPECT_EQ(base::Dump(MitigationCommandPayload{"unblock", "1.2.3.4", "", {}, "r"}.ToJson()),
            "{\"action\":\"unblock\",\"target_ip\":\"1.2.3.4\",\"request_id\":\"r\"}");
  EXPECT_FALSE(MitigationCommandPayload::FromJson(base::Json::parse("{\"source_ips\":[1]}")));
  EXPECT_FALSE(MitigationCommandPayload::FromJson(base::Json::parse("\"block\"")));
}

TEST(NodeMeta, ShortKeysAndOmittedEmpties) {
  EXPECT_EQ((NodeMeta{"edge-a", "sensor"}).Encode(), "{\"n\":\"edge-a\",\"r\":\"sensor\"}");
  auto m = NodeMeta::Decode("{\"n\":\"c\",\"r\":\"controller\",\"ap\":8080,\"bg\":true}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "controller");
  EXPECT_EQ(m->APIPort, 8080);
  EXPECT_FALSE(NodeMeta::Decode("not json"));
  EXPECT_FALSE(NodeMeta::Decode("{\"r\":1}"));
}

TEST(AttackBroadcast, FromAttackAndBack) {
  models::Attack a;
  a.ID = "att-1";
  a.TargetIP = "203.0.113.9";
  a.Direction = "inbound";
  a.AttackType = "syn_flood";
  a.Status = "active";
  a.CurrentPPS = 100000;
  a.PeakPPS = 150000;
  a.UniqueSourceIPs = 42;
  a.Confidence = 87;
  a.MitigationID = "auto:att-1";
  a.DetectedAt = base::FromCivilUTC(2026, 3, 1, 12, 0, 0);
  auto b = AttackToBroadcast(a, "edge-a", "eu");
  base::Json j = b.ToJson();
  // A whole confidence must be written as 87 and not as 87.0.
  EXPECT_EQ(base::Dump(j["confidence"]), "87");
  EXPECT_FALSE(j.contains("global_id"));
  // The attack above carries no flag of this name; what it says about mitigation is its
  // MitigationID.
  EXPECT_EQ(j["mitigated"], true);
  EXPECT_EQ(j.begin().key(), "attack_id");
  auto back = AttackBroadcast::FromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DetectedAt, a.DetectedAt);
  EXPECT_EQ(back->Sources, 42);
  EXPECT_FALSE(AttackBroadcast::FromJson(base::Json::parse("{\"current_pps\":-5}")));
  EXPECT_FALSE(AttackBroadcast::FromJson(base::Json::parse("{\"detected_at\":\"yesterday\"}")));
  EXPECT_FALSE(AttackBroadcast::FromJson(base::Json::parse("[1]")));
}

}  // namespace
}  // namespace torvane::mesh

namespace torvane::mesh {
namespace {

// An envelope is bounded by its size before it is parsed: 200,000 members
// are refused unread, and the most members that fit decode.
TEST(MeshMessage, AnEnvelopeOfManyMembersIsBoundedBySizeAndDecodesWithin) {
  EXPECT_FALSE(
      DecodeMeshMessage(torvane::testing::WideJsonObject(torvane::testing::kWideMembers, R"("type":"attack",)")));
  std::string most = torvane::testing::WideJsonObject(18000, R"("type":"attack",)");
  // If the limit or the member text changes, the test stops here instead of at a puzzling refusal
  // by the decoder.
  ASSERT_LE(most.size(), kMaxEnvelopeSize);
  auto m = DecodeMeshMessage(most);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "attack");
}

}  // namespace
}  // namespace torvane::mesh
