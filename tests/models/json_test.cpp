// Golden JSON of every record family: a fully filled record and an empty
// one, plus the read-back of the full record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/json.h"
#include "base/time.h"
#include "models/apikey.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "models/protection.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "models/user.h"
#include "models/webhook.h"

using namespace torvane::models;

namespace {

const base::Time kT1 = base::FromCivilUTC(2026, 3, 1, 12, 0, 0, 500000000);  // .5
const base::Time kT2 = base::FromCivilUTC(2026, 3, 1, 12, 5, 7, 123456789);
const base::Time kT3 = base::FromCivilUTC(2026, 3, 2, 0, 0, 0);
constexpr const char* kZ = "0001-01-01T00:00:00Z";

struct GoldenCase {
  const char* name;
  std::function<base::Json()> make;
  std::string want;
};

Attack fullAttack() {
  Attack a;
  a.ID = "6f1c2c5e-0000-4000-8000-000000000001";
  a.TargetIP = "192.0.2.10";
  a.Direction = AttackDirectionInbound;
  a.AttackType = AttackTypeDNSAmplification;
  a.Status = AttackStatusActive;
  a.PeakPPS = 18446744073709551615ull;
  a.PeakBPS = 800000;
  a.CurrentPPS = 90000;
  a.CurrentBPS = 700000;
  a.UniqueSourceIPs = 42;
  a.TopSources = {"198.51.100.1", "198.51.100.2"};
  AttackVector v;
  v.VectorType = AttackTypeDNSAmplification;
  v.Protocol = 17;
  v.SourcePort = 53;
  v.PacketFrac = 0.1;
  v.PeakPPS = 5;
  v.CurrentPPS = 4;
  v.FirstSeen = kT1;
  v.LastSeen = kT2;
  a.Vectors = {v};
  a.ZScorePackets = 12.5;
  a.ZScoreOctets = 3;
  a.ZScoreSources = 1e-7;
  a.ZScoreComposite = 1.0 / 3.0;
  a.Confidence = 87;
  a.MitigationID = "auto:6f1c2c5e";
  a.DetectedAt = kT1;
  a.EndedAt = kT3;
  a.UpdatedAt = kT2;
  return a;
}

MitigationAction fullMitigation() {
  MitigationAction m;
  m.ID = "m1";
  m.AttackID = "a1";
  m.TargetIP = "192.0.2.10";
  m.TargetCIDR = "192.0.2.10/32";
  m.Type = MitigationTypeFilter;
  m.Status = MitigationStatusActive;
  m.SourceIP = "198.51.100.1";
  m.SourceCIDR = "198.51.100.0/24";
  m.Protocol = "udp";
  m.DestPort = 53;
  m.RouterRuleID = "r1";
  m.RouterConfig = "cfg";
  m.EdgeName = "edge-a";
  m.CreatedAt = kT1;
  m.UpdatedAt = kT2;
  m.ExpiresAt = kT3;
  m.RemovedAt = kT3;
  m.CreatedBy = "detection:a1";
  m.RemovalReason = "expired";
  m.LastError = "boom";
  m.RetryCount = 2;
  return m;
}

ScrubRule fullScrub() {
  ScrubRule r;
  r.ID = "s1";
  r.AttackID = "a1";
  r.TargetIP = "192.0.2.10";
  r.VectorType = AttackTypeSourceBlock;
  r.Protocol = "udp";
  r.SourcePort = 123;
  r.SourceIP = "198.51.100.1";
  r.Action = ScrubActionRateLimit;
  r.RateLimitBps = 100000000;
  r.RateLimitPps = 10;
  r.RuleName = "scrub-1";
  r.PathUUID = "p1";
  r.Status = ScrubStatusActive;
  r.CreatedAt = kT1;
  r.UpdatedAt = kT1;
  r.ExpiresAt = kT3;
  r.RefreshedAt = kT2;
  return r;
}

Rule fullRule() {
  Rule r;
  r.ID = "r1";
  r.Name = "block ntp";
  r.Action = RuleActionRateLimit;
  r.SourceIP = "198.51.100.1";
  r.SourceCIDR = "198.51.100.0/24";
  r.DestIP = "192.0.2.1";
  r.DestCIDR = "192.0.2.0/24";
  r.Protocol = "udp";
  r.DestPort = 123;
  r.Direction = RuleDirectionBoth;
  r.ThresholdPPS = 1000;
  r.ThresholdBPS = 2000;
  r.Priority = -5;
  r.Enabled = true;
  r.ExpiresAt = kT3;
  r.CreatedAt = kT1;
  r.UpdatedAt = kT1;
  r.TotalMatches = 7;
  r.TotalPackets = 70;
  r.TotalOctets = 7000;
  r.LastMatchAt = kT2;
  return r;
}

ServiceProfile fullProfile() {
  ServiceProfile p;
  p.ID = "sp1";
  p.IP = "192.0.2.0/24";
  p.ServiceType = ServiceTypeGame;
  p.BaselineAlpha = 0.1;
  p.MinBaselineSamples = 0;
  p.PacketRateZ = 0.0;
  p.MinPacketRate = 5000;
  p.Description = "game servers";
  p.Source = "signature";
  p.ExpiresAt = kT3;
  p.SignatureName = "minecraft";
  p.CreatedAt = kT1;
  p.UpdatedAt = kT1;
  return p;
}

Webhook fullWebhook() {
  Webhook w;
  w.ID = "w1";
  w.URL = "https://hooks.example/x";
  w.Secret = "s3cret";
  w.Events = std::vector<WebhookEvent>{WebhookEventAttackDetected, WebhookEventMitigationRemoved};
  w.Enabled = true;
  w.TotalDeliveries = 3;
  w.TotalSuccesses = 2;
  w.TotalFailures = 1;
  w.LastDeliveryAt = kT2;
  w.CreatedAt = kT1;
  w.UpdatedAt = kT1;
  return w;
}

APIKey fullKey() {
  APIKey k;
  k.ID = "0123456789abcdef0123456789abcdef";
  k.Name = "ci";
  k.KeyHash = "HASH-MUST-NOT-LEAK";
  k.KeyPrefix = "vt_abcdefgh";
  k.UserID = "admin";
  k.Role = UserRoleOperator;
  k.CreatedAt = kT1;
  k.ExpiresAt = kT3;
  k.LastUsedAt = kT2;
  k.Revoked = true;
  k.RevokedAt = kT2;
  return k;
}

User fullUser() {
  User u;
  u.ID = "admin";
  u.Username = "admin";
  u.PasswordHash = "$2b$10$HASH-MUST-NOT-LEAK";
  u.Email = "a@example.org";
  u.Role = UserRoleAdmin;
  u.Active = true;
  u.CreatedAt = kT1;
  u.UpdatedAt = kT2;
  u.LastLoginAt = kT3;
  return u;
}

std::vector<GoldenCase> goldenCases() {
  std::string z = kZ;
  return {
      {"attack full", [] { return fullAttack().ToJson(); },
       R"({"id":"6f1c2c5e-0000-4000-8000-000000000001","target_ip":"192.0.2.10","direction":"inbound",)"
       R"("attack_type":"dns_amplification","status":"active","peak_pps":18446744073709551615,)"
       R"("peak_bps":800000,"current_pps":90000,"current_bps":700000,"unique_source_ips":42,)"
       R"("top_sources":["198.51.100.1","198.51.100.2"],"vectors":[{"vector_type":"dns_amplification",)"
       R"("protocol":17,"source_port":53,"packet_frac":0.1,"peak_pps":5,"current_pps":4,)"
       R"("first_seen":"2026-03-01T12:00:00.5Z","last_seen":"2026-03-01T12:05:07.123456789Z"}],)"
       R"("z_score_packets":12.5,"z_score_octets":3,"z_score_sources":1e-07,)"
       R"("z_score_composite":0.3333333333333333,"confidence":87,"mitigation_id":"auto:6f1c2c5e",)"
       R"("detected_at":"2026-03-01T12:00:00.5Z","ended_at":"2026-03-02T00:00:00Z",)"
       R"("updated_at":"2026-03-01T12:05:07.123456789Z"})"},
      {"attack empty", [] { return Attack{}.ToJson(); },
       R"({"id":"","target_ip":"","direction":"","attack_type":"","status":"","peak_pps":0,"peak_bps":0,)"
       R"("current_pps":0,"current_bps":0,"unique_source_ips":0,"z_score_packets":0,"z_score_octets":0,)"
       R"("z_score_sources":0,"z_score_composite":0,"detected_at":")" +
           z + R"(","updated_at":")" + z + R"("})"},
      {"attack with NaN and infinite scores writes 0",
       [] {
         Attack a;
         a.ZScorePackets = std::numeric_limits<double>::quiet_NaN();
         a.ZScoreOctets = std::numeric_limits<double>::infinity();
         a.ZScoreComposite = -std::numeric_limits<double>::infinity();
         base::Json j = a.ToJson();
         return base::Json{{"p", j["z_score_packets"]}, {"o", j["z_score_octets"]}, {"c", j["z_score_composite"]}};
       },
       R"({"p":0,"o":0,"c":0})"},
      {"vector empty", [] { return AttackVector{}.ToJson(); },
       R"({"vector_type":"","packet_frac":0,"peak_pps":0,"current_pps":0,"first_seen":")" + z + R"(","last_seen":")" +
           z + R"("})"},
      {"mitigation full", [] { return fullMitigation().ToJson(); },
       R"({"id":"m1","attack_id":"a1","target_ip":"192.0.2.10","target_cidr":"192.0.2.10/32","type":"filter",)"
       R"("status":"active","source_ip":"198.51.100.1","source_cidr":"198.51.100.0/24","protocol":"udp",)"
       R"("dest_port":53,"router_rule_id":"r1","router_config":"cfg","edge_name":"edge-a",)"
       R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:05:07.123456789Z",)"
       R"("expires_at":"2026-03-02T00:00:00Z","removed_at":"2026-03-02T00:00:00Z",)"
       R"("created_by":"detection:a1","removal_reason":"expired","last_error":"boom","retry_count":2})"},
      {"mitigation empty", [] { return MitigationAction{}.ToJson(); },
       R"({"id":"","target_ip":"","type":"","status":"","edge_name":"","created_at":")" + z + R"(","updated_at":")" +
           z + R"(","created_by":"","retry_count":0})"},
      {"mitigation summary", [] { return fullMitigation().ToSummary().ToJson(); },
       R"({"id":"m1","target_ip":"192.0.2.10","type":"filter","status":"active",)"
       R"("created_at":"2026-03-01T12:00:00.5Z","expires_at":"2026-03-02T00:00:00Z",)"
       R"("created_by":"detection:a1","edge_name":"edge-a"})"},
      {"scrub rule full", [] { return fullScrub().ToJson(); },
       R"({"id":"s1","attack_id":"a1","target_ip":"192.0.2.10","vector_type":"source_block","protocol":"udp",)"
       R"("source_port":123,"source_ip":"198.51.100.1","action":"rate-limit","rate_limit_bps":100000000,)"
       R"("rate_limit_pps":10,"rule_name":"scrub-1","path_uuid":"p1","status":"active",)"
       R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:00:00.5Z",)"
       R"("expires_at":"2026-03-02T00:00:00Z","refreshed_at":"2026-03-01T12:05:07.123456789Z"})"},
      {"scrub rule empty", [] { return ScrubRule{}.ToJson(); },
       R"({"id":"","attack_id":"","target_ip":"","vector_type":"","action":"","rule_name":"","status":"",)"
       R"("created_at":")" +
           z + R"(","updated_at":")" + z + R"(","expires_at":")" + z + R"(","refreshed_at":")" + z + R"("})"},
      {"protected prefix full",
       [] {
         ProtectedPrefix p{"p1", "192.0.2.0/24", "c1", "Customer", ProtectionModeScrub, "desc", kT1, kT3};
         return p.ToJson();
       },
       R"({"id":"p1","prefix":"192.0.2.0/24","customer_id":"c1","customer_name":"Customer",)"
       R"("protection_mode":"scrub","description":"desc","created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-02T00:00:00Z"})"},
      {"protected prefix empty", [] { return ProtectedPrefix{}.ToJson(); },
       R"({"id":"","prefix":"","customer_id":"","protection_mode":"","created_at":")" + z + R"(","updated_at":")" + z +
           R"("})"},
      {"network prefix full",
       [] { return NetworkPrefix{"seed-1", "10.0.0.0/8", "core", "d", true, kT1, kT1}.ToJson(); },
       R"({"id":"seed-1","prefix":"10.0.0.0/8","name":"core","description":"d","auto_protect":true,)"
       R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"network prefix empty", [] { return NetworkPrefix{}.ToJson(); },
       R"({"id":"","prefix":"","name":"","auto_protect":false,"created_at":")" + z + R"(","updated_at":")" + z +
           R"("})"},
      {"whitelist full",
       [] {
         return WhitelistEntry{"w1", "198.51.100.7", "resolver", kT1, kT1}.ToJson();
       },
       R"({"id":"w1","prefix":"198.51.100.7","description":"resolver","created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"whitelist empty", [] { return WhitelistEntry{}.ToJson(); },
       R"({"id":"","prefix":"","created_at":")" + z + R"(","updated_at":")" + z + R"("})"},
      {"label full", [] { return IPLabel{"l1", "192.0.2.0/24", "web", "front", "c1", "#ff0000", kT1, kT1}.ToJson(); },
       R"({"id":"l1","ip_prefix":"192.0.2.0/24","name":"web","description":"front","customer_id":"c1",)"
       R"("color":"#ff0000","created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"label empty", [] { return IPLabel{}.ToJson(); },
       R"({"id":"","ip_prefix":"","name":"","created_at":")" + z + R"(","updated_at":")" + z + R"("})"},
      {"rule full", [] { return fullRule().ToJson(); },
       R"({"id":"r1","name":"block ntp","action":"rate-limit","source_ip":"198.51.100.1",)"
       R"("source_cidr":"198.51.100.0/24","dest_ip":"192.0.2.1","dest_cidr":"192.0.2.0/24","protocol":"udp",)"
       R"("dest_port":123,"direction":"both","threshold_pps":1000,"threshold_bps":2000,"priority":-5,)"
       R"("enabled":true,"expires_at":"2026-03-02T00:00:00Z","created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:00:00.5Z","total_matches":7,"total_packets":70,"total_octets":7000,)"
       R"("last_match_at":"2026-03-01T12:05:07.123456789Z"})"},
      {"rule empty", [] { return Rule{}.ToJson(); },
       R"({"id":"","name":"","action":"","direction":"","priority":0,"enabled":false,"created_at":")" + z +
           R"(","updated_at":")" + z + R"(","total_matches":0,"total_packets":0,"total_octets":0})"},
      {"service profile with overrides set to 0", [] { return fullProfile().ToJson(); },
       R"({"id":"sp1","ip":"192.0.2.0/24","service_type":"game","baseline_alpha":0.1,)"
       R"("min_baseline_samples":0,"packet_rate_z":0,"min_packet_rate":5000,"description":"game servers",)"
       R"("source":"signature","expires_at":"2026-03-02T00:00:00Z","signature_name":"minecraft",)"
       R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"service profile empty", [] { return ServiceProfile{}.ToJson(); },
       R"({"id":"","ip":"","service_type":"","created_at":")" + z + R"(","updated_at":")" + z + R"("})"},
      {"service defaults generic (no lists)", [] { return BuiltInServiceDefaults().at("generic").ToJson(); },
       R"({"service_type":"generic","baseline_alpha":0.05,"min_baseline_samples":60,"packet_rate_z":4,)"
       R"("min_packet_rate":1000,"expected_protocols":null,"expected_ports":null,)"
       R"("description":"Generic service with balanced detection parameters"})"},
      {"service defaults streaming (Base64 protocols)",
       [] { return BuiltInServiceDefaults().at("streaming").ToJson(); },
       R"({"service_type":"streaming","baseline_alpha":0.05,"min_baseline_samples":60,"packet_rate_z":4,)"
       R"("min_packet_rate":3000,"expected_protocols":"BhE=","expected_ports":null,)"
       R"("description":"Streaming server - balanced parameters for sustained high throughput"})"},
      {"service defaults with empty (not absent) lists",
       [] {
         ServiceDefaults d;
         d.ExpectedProtocols = std::vector<uint8_t>{};
         d.ExpectedPorts = std::vector<uint16_t>{};
         return d.ToJson();
       },
       R"({"service_type":"","baseline_alpha":0,"min_baseline_samples":0,"packet_rate_z":0,)"
       R"("min_packet_rate":0,"expected_protocols":"","expected_ports":[],"description":""})"},
      {"signature full",
       [] {
         return TrafficSignatureRecord{"g1", "minecraft", "game", R"({"ports":[25565]})", "ai", 0.85, 12, kT1, kT2}
             .ToJson();
       },
       R"({"id":"g1","name":"minecraft","service_type":"game","config":"{\"ports\":[25565]}","source":"ai",)"
       R"("confidence":0.85,"match_count":12,"created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:05:07.123456789Z"})"},
      {"signature empty", [] { return TrafficSignatureRecord{}.ToJson(); },
       R"({"id":"","name":"","service_type":"","config":"","source":"","confidence":0,"match_count":0,)"
       R"("created_at":")" +
           z + R"(","updated_at":")" + z + R"("})"},
      {"observation full",
       [] { return TrafficObservation{"192.0.2.5", kT1, "dns", "dns", 0.9, "signature", "{}"}.ToJson(); },
       R"({"ip":"192.0.2.5","observed_at":"2026-03-01T12:00:00.5Z","signature_name":"dns","service_type":"dns",)"
       R"("confidence":0.9,"source":"signature","port_summary":"{}"})"},
      {"observation empty", [] { return TrafficObservation{}.ToJson(); },
       R"({"ip":"","observed_at":")" + z +
           R"(","signature_name":"","service_type":"","confidence":0,"source":"","port_summary":""})"},
      {"user full never writes the hash", [] { return fullUser().ToJson(); },
       R"({"id":"admin","username":"admin","email":"a@example.org","role":"admin","active":true,)"
       R"("created_at":"2026-03-01T12:00:00.5Z","updated_at":"2026-03-01T12:05:07.123456789Z",)"
       R"("last_login_at":"2026-03-02T00:00:00Z"})"},
      {"user empty", [] { return User{}.ToJson(); },
       R"({"id":"","username":"","role":"","active":false,"created_at":")" + z + R"(","updated_at":")" + z + R"("})"},
      {"user storable writes the hash", [] { return fullUser().ToStorable().ToJson(); },
       R"({"id":"admin","username":"admin","password_hash":"$2b$10$HASH-MUST-NOT-LEAK",)"
       R"("email":"a@example.org","role":"admin","active":true,"created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:05:07.123456789Z","last_login_at":"2026-03-02T00:00:00Z"})"},
      {"user info", [] { return fullUser().ToUserInfo().ToJson(); },
       R"({"id":"admin","username":"admin","email":"a@example.org","role":"admin"})"},
      {"api key full never writes the hash", [] { return fullKey().ToJson(); },
       R"({"id":"0123456789abcdef0123456789abcdef","name":"ci","key_prefix":"vt_abcdefgh","user_id":"admin",)"
       R"("role":"operator","created_at":"2026-03-01T12:00:00.5Z","expires_at":"2026-03-02T00:00:00Z",)"
       R"("last_used_at":"2026-03-01T12:05:07.123456789Z","revoked":true,)"
       R"("revoked_at":"2026-03-01T12:05:07.123456789Z"})"},
      {"api key empty", [] { return APIKey{}.ToJson(); },
       R"({"id":"","name":"","key_prefix":"","user_id":"","role":"","created_at":")" + z + R"(","revoked":false})"},
      {"webhook leaves the secret out", [] { return fullWebhook().ToJson(); },
       R"({"id":"w1","url":"https://hooks.example/x","events":["attack_detected","mitigation_removed"],)"
       R"("enabled":true,"total_deliveries":3,"total_successes":2,"total_failures":1,)"
       R"("last_delivery_at":"2026-03-01T12:05:07.123456789Z","created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"webhook creation answer carries the secret", [] { return fullWebhook().ToJson(true); },
       R"({"id":"w1","url":"https://hooks.example/x","secret":"s3cret",)"
       R"("events":["attack_detected","mitigation_removed"],)"
       R"("enabled":true,"total_deliveries":3,"total_successes":2,"total_failures":1,)"
       R"("last_delivery_at":"2026-03-01T12:05:07.123456789Z","created_at":"2026-03-01T12:00:00.5Z",)"
       R"("updated_at":"2026-03-01T12:00:00.5Z"})"},
      {"webhook without events writes null", [] { return Webhook{}.ToJson(); },
       R"({"id":"","url":"","events":null,"enabled":false,"total_deliveries":0,"total_successes":0,)"
       R"("total_failures":0,"created_at":")" +
           z + R"(","updated_at":")" + z + R"("})"},
      {"webhook with an empty event list writes []",
       [] {
         Webhook w;
         w.Events = std::vector<WebhookEvent>{};
         return base::Json{{"events", w.ToJson()["events"]}};
       },
       R"({"events":[]})"},
      {"delivery full",
       [] {
         return WebhookDelivery{"d1", "w1", "attack_ended", R"({"event":"attack_ended"})", 502, "bad gateway", false,
                                2,    kT1}
             .ToJson();
       },
       R"({"id":"d1","webhook_id":"w1","event":"attack_ended","payload":"{\"event\":\"attack_ended\"}",)"
       R"("status_code":502,"error":"bad gateway","success":false,"attempt":2,)"
       R"("created_at":"2026-03-01T12:00:00.5Z"})"},
      {"delivery empty", [] { return WebhookDelivery{}.ToJson(); },
       R"({"id":"","webhook_id":"","event":"","payload":"","status_code":0,"success":false,"attempt":0,)"
       R"("created_at":")" +
           z + R"("})"},
      {"payload with a record",
       [] {
         return WebhookPayload{WebhookEventAttackDetected, kT2, base::Json{{"id", "x"}}}.ToJson();
       },
       R"({"event":"attack_detected","timestamp":"2026-03-01T12:05:07.123456789Z","data":{"id":"x"}})"},
      {"payload empty", [] { return WebhookPayload{}.ToJson(); },
       R"({"event":"","timestamp":")" + z + R"(","data":null})"},
  };
}

class GoldenJson : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenJson, Writes) { EXPECT_EQ(base::Dump(GetParam().make()), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Records, GoldenJson, ::testing::ValuesIn(goldenCases()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

template <typename T>
T roundTrip(const T& v) {
  return T::FromJson(base::Parse(base::Dump(v.ToJson())));
}

TEST(RecordJson, FullRecordsReadBackEqual) {
  EXPECT_EQ(roundTrip(fullAttack()), fullAttack());
  EXPECT_EQ(roundTrip(fullMitigation()), fullMitigation());
  EXPECT_EQ(roundTrip(fullMitigation().ToSummary()), fullMitigation().ToSummary());
  EXPECT_EQ(roundTrip(fullScrub()), fullScrub());
  EXPECT_EQ(roundTrip(fullRule()), fullRule());
  EXPECT_EQ(roundTrip(fullProfile()), fullProfile());
  EXPECT_EQ(roundTrip(fullUser().ToStorable()), fullUser().ToStorable());
  for (const auto& [type, d] : BuiltInServiceDefaults()) EXPECT_EQ(roundTrip(d), d) << type;

  Webhook w = fullWebhook();
  EXPECT_EQ(Webhook::FromJson(w.ToJson(true)), w);
  Webhook noSecret = w;
  noSecret.Secret.clear();
  EXPECT_EQ(roundTrip(w), noSecret);

  // Fields that are never in JSON come back empty.
  APIKey k = roundTrip(fullKey());
  EXPECT_EQ(k.KeyHash, "");
  k.KeyHash = fullKey().KeyHash;
  EXPECT_EQ(k, fullKey());
  User u = User::FromJson(base::Parse(R"({"id":"x","password_hash":"h"})"));
  EXPECT_EQ(u.PasswordHash, "");
}

TEST(RecordJson, ReadingIsLenient) {
  // Unknown members are ignored, members of the wrong type or out of range
  // leave the zero value, a zero time reads back as the zero time.
  auto j = base::Parse(R"({"id":7,"target_ip":"192.0.2.1","peak_pps":-1,"confidence":"high",)"
                       R"("top_sources":"x","vectors":[{"protocol":300,"source_port":53},"junk"],)"
                       R"("detected_at":"0001-01-01T00:00:00Z","ended_at":"not a time","extra":{"a":1}})");
  Attack a = Attack::FromJson(j);
  EXPECT_EQ(a.ID, "");
  EXPECT_EQ(a.TargetIP, "192.0.2.1");
  EXPECT_EQ(a.PeakPPS, 0u);
  EXPECT_EQ(a.Confidence, 0);
  EXPECT_TRUE(a.TopSources.empty());
  ASSERT_EQ(a.Vectors.size(), 1u);
  EXPECT_EQ(a.Vectors[0].Protocol, 0);
  EXPECT_EQ(a.Vectors[0].SourcePort, 53);
  EXPECT_TRUE(base::IsZero(a.DetectedAt));
  EXPECT_FALSE(a.EndedAt.has_value());

  EXPECT_EQ(Attack::FromJson(base::Json::array()), Attack{});
  EXPECT_FALSE(Webhook::FromJson(base::Parse(R"({"events":null})")).Events.has_value());
  EXPECT_EQ(Webhook::FromJson(base::Parse(R"({"events":[]})")).Events, std::vector<WebhookEvent>{});
  EXPECT_FALSE(ServiceProfile::FromJson(base::Parse(R"({"packet_rate_z":null})")).PacketRateZ.has_value());
  EXPECT_EQ(ServiceProfile::FromJson(base::Parse(R"({"packet_rate_z":0})")).PacketRateZ, 0.0);
}

TEST(RecordJson, TimesWithOffsetReadAsTheSameInstant) {
  auto j = base::Parse(R"({"created_at":"2026-03-01T14:00:00.5+02:00"})");
  EXPECT_EQ(WhitelistEntry::FromJson(j).CreatedAt, kT1);
}

TEST(RecordJson, NlohmannConversionsUseTheRecordForm) {
  std::vector<Attack> list{fullAttack()};
  base::Json j = list;
  EXPECT_EQ(j[0], fullAttack().ToJson());
  EXPECT_EQ(j.get<std::vector<Attack>>(), list);
}

}  // namespace
