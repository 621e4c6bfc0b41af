/*
 * Checks how sync coordinators ask peers for state, answer such requests and import what comes
 * back. Most tests join coordinators through an in-memory link that queues encoded messages, so an
 * exchange moves on only when the test pumps the queue; others hand a coordinator crafted messages
 * directly. An import needs a recent request on record, so a test either sends a real one or
 * plants its time before delivering data. Results are read from the stores, the counters and the
 * captured log text. The last test repeats the exchange over two real peer managers, where threads
 * and polling replace the pump.
 */
#include "peer/sync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "detection/baseline.h"
#include "detection/patterns.h"
#include "detection/reputation.h"
#include "peer/manager.h"
#include "records/checks.h"
#include "storage/database.h"
#include "storage/ip_labels_db.h"
#include "storage/protected_db.h"
#include "storage/rules_db.h"
#include "temp_dir.h"

namespace torvane::peer {

// Records that the coordinator asked an edge for its state just now, as a
// sent "sync_request" does, for tests that hand it answers directly.
struct SyncTestAccess {
  // Writes only the time of asking, under the coordinator's own mutex. No link goes with it, which
  // suits answers built by dataMessage, as they carry none.
  static void asked(SyncCoordinator& c, const std::string& edge) {
    base::MutexLock lk(&c.mu_);
    // The time comes from the coordinator's own clock, so moving a test's ManualClock also ages
    // the planted request.
    c.askedAt_[edge] = c.clock_.SteadyNow();
  }
};
namespace {

using namespace std::chrono_literals;

// Carries messages between coordinators by edge name, through the wire
// encoding, one at a time in the order they were sent.
class Loopback {
 public:
  // One message as the receiver will see it, after encoding and decoding. frameBytes is the size
  // of the whole frame, including the 4 bytes in front of the body, so size checks compare it with
  // kMaxFrameSize + 4.
  struct Sent {
    std::string to;
    Message msg;
    size_t frameBytes = 0;
  };

  explicit Loopback(base::Clock& clock) : clock_(clock) {}

  // Keeps a plain pointer: the coordinator must still exist whenever Pump delivers to its name.
  // Adding a name again replaces the earlier entry, which lets a test build a second edge under
  // the same name.
  void Add(const std::string& name, SyncCoordinator* c) { nodes_[name] = c; }

  // Returns the send function for one edge. It captures this Loopback, so the link must outlive
  // the coordinators that use it. Sending only queues the message; the receiver runs later, from
  // Pump, and not inside the sender's call.
  SendToPeerByNameFunc Sender(const std::string& from) {
    return [this, from](const std::string& to, Message m) {
      // An unknown name fails by exception. Tests use this to make a request fail or to keep an
      // answer from reaching an edge that is not there yet.
      if (!nodes_.contains(to)) throw base::Error("peer " + to + " not found");
      m.Origin = from;
      if (m.Timestamp == 0) m.Timestamp = base::UnixSeconds(clock_.Now());
      const std::string frame = EncodeFrame(m);  // throws past the frame limit
      // Skips the 4 bytes in front of the body, then decodes, so a field the wire format loses or
      // changes would be missing in the receiver's copy too.
      Message wire = DecodeMessage(std::string_view(frame).substr(4)).message;
      // Copied into the record before the queue takes the message by move on the next line; the
      // other way round the record would hold a moved-from message.
      sent.push_back({to, wire, frame.size()});
      queue_.emplace_back(to, std::move(wire));
      return std::string();  // no links here: answers carry no link either
    };
  }

  // Delivers until nothing is left in flight.
  void Pump() {
    // Handling a message may queue more, such as the answers to a request, so the queue is looked
    // at afresh after each delivery. The loop ends once a delivery leaves nothing behind.
    while (!queue_.empty()) {
      // The entry is moved out and popped before the handler runs, because the handler may append
      // to the same queue.
      auto [to, m] = std::move(queue_.front());
      queue_.pop_front();
      nodes_.at(to)->HandleMessage(m);
    }
  }

  // Grows for the life of the link and is not emptied by Pump. Tests compare its size before and
  // after a step to see whether anything was sent.
  std::vector<Sent> sent;

 private:
  base::Clock& clock_;
  std::map<std::string, SyncCoordinator*> nodes_;
  // Messages sent but not yet delivered, oldest first. Keeping the order matters for payloads in
  // several chunks, which are refused when a later chunk comes first.
  std::deque<std::pair<std::string, Message>> queue_;
};

// One edge: real stores on a SQLite file, real trackers.
struct Edge {
  // Builds the stores and trackers first, then a coordinator that points into them. The pointers
  // and the lambdas capturing this tie the coordinator to the object's address, so an Edge has to
  // stay where it was built. With withDetection false the three detection sources stay unset.
  Edge(std::string n, Loopback& link, base::ManualClock& clock, bool withDetection = true)
      : name(std::move(n)),
        db(dir.file("torvane.db")),
        rules(db),
        prot(db),
        labels(db, clock),
        baselines(0.05, 60, clock),
        reputation(logging::Logger::Nop(), clock) {
    SyncSources src;
    src.Rules = &rules;
    src.Protected = &prot;
    src.Labels = &labels;
    // Handed over as a function, so a test can change network or networkFails after construction
    // and still affect the next payload.
    src.OwnNetwork = [this] {
      // Stands for a store that cannot be read: the callback throws instead of returning an empty
      // list, and the coordinator has to refuse the prefixes in both cases.
      if (networkFails) throw base::Error("database is locked");
      std::vector<netutil::Prefix> out;
      for (const auto& n : network) out.push_back(netutil::Prefix::MustParse(n));
      return out;
    };
    if (withDetection) {
      src.Baselines = &baselines;
      src.Reputation = &reputation;
      src.Patterns = &patterns;
    }
    // The log sink appends to logs, which tests search as text. The last argument reads enabled
    // when called, so flipping the field switches sync on or off without rebuilding the
    // coordinator.
    sync = std::make_unique<SyncCoordinator>(
        link.Sender(name), src, logging::Logger(logging::Options{}, [this](std::string_view l) { logs += l; }), clock,
        [this] { return enabled; });
    // From here on other edges can reach this one by name; before this, sending to it throws.
    link.Add(name, sync.get());
  }

  // The order of the members matters: dir precedes db, and db precedes the stores built on it.
  // sync comes last, so it is destroyed first, while the stores, trackers and log text it refers
  // to still exist.
  std::string name;
  torvane::testing::TempDir dir;
  storage::Database db;
  storage::RuleDBStore rules;
  storage::ProtectedDBStore prot;
  storage::IPLabelDBStore labels;
  detection::BaselineTracker baselines;
  detection::ReputationTracker reputation;
  detection::PatternMatcher patterns;
  bool enabled = true;
  // The edge's own network: where a synced protected prefix may lie.
  std::vector<std::string> network = {"10.0.0.0/8", "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24",
                                      "2001:db8::/32"};
  bool networkFails = false;
  std::string logs;
  std::unique_ptr<SyncCoordinator> sync;
};

// A valid inbound block rule. UpdatedAt is the given time, the one that decides whether an import
// replaces a held rule; CreatedAt lies an hour earlier, so a rule updated in the past is also
// created in the past.
models::Rule rule(const std::string& id, const std::string& name, base::Time updated) {
  models::Rule r;
  r.ID = id;
  r.Name = name;
  r.Action = models::RuleActionBlock;
  r.DestIP = "10.0.0.0/24";
  r.Direction = models::RuleDirectionInbound;
  r.Priority = 5;
  r.Enabled = true;
  r.CreatedAt = updated - 1h;
  r.UpdatedAt = updated;
  return r;
}

// A valid prefix in scrub mode, with both times set to the given one. The customer is derived from
// the ID, so "prot-a" belongs to "cust-prot-a".
models::ProtectedPrefix prefix(const std::string& id, const std::string& cidr, base::Time at) {
  models::ProtectedPrefix p;
  p.ID = id;
  p.Prefix = cidr;
  p.CustomerID = "cust-" + id;
  p.ProtectionMode = models::ProtectionModeScrub;
  p.CreatedAt = p.UpdatedAt = at;
  return p;
}

models::IPLabel label(const std::string& id, const std::string& cidr, const std::string& name, base::Time at) {
  models::IPLabel l;
  l.ID = id;
  l.IPPrefix = cidr;
  l.Name = name;
  l.Color = "#ff0000";
  l.CreatedAt = l.UpdatedAt = at;
  return l;
}

// Sorted, so that comparisons do not depend on the order in which a store lists its rows.
std::vector<std::string> ids(const std::vector<models::Rule>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> ids(const std::vector<models::ProtectedPrefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// A complete payload in one message: chunk 1 of 1, as chunks are numbered from 1. Link stays
// empty, which matches a request sent over Loopback, whose sender returns an empty link.
Message dataMessage(std::string_view type, std::string data, const std::string& origin = "edge-x") {
  Message m;
  m.Type = std::string(type);
  m.Origin = origin;
  m.SyncData = std::move(data);
  m.SyncChunk = 1;
  m.SyncTotal = 1;
  return m;
}

// Each test gets a fresh clock and link. The link keeps a reference to the clock, so clock_ has to
// be declared first.
class SyncTest : public ::testing::Test {
 protected:
  // Ahead of the wall clock: the protected-prefix store stamps its rows
  // with the database's own time, which must not be in this clock's future.
  base::ManualClock clock_{base::SystemClock::Instance().Now() + 10min};
  Loopback link_{clock_};
  base::Time now() const { return clock_.Now(); }
};

// Both edges ask before anything is delivered, so the two requests cross. The sets of records do
// not overlap, and each side must end with the union.
TEST_F(SyncTest, RulesLabelsAndProtectedPrefixesSyncBothWays) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  a.rules.Save(rule("rule-a", "from a", now() - 2h));
  a.prot.Save(prefix("prot-a", "192.0.2.0/24", now() - 2h));
  a.labels.Save(label("label-a", "192.0.2.0/24", "customer A", now() - 2h));
  b.rules.Save(rule("rule-b", "from b", now() - 3h));
  b.prot.Save(prefix("prot-b", "198.51.100.7/32", now() - 3h));

  EXPECT_TRUE(a.sync->RequestInitialSync("edge-b"));
  EXPECT_TRUE(b.sync->RequestInitialSync("edge-a"));
  link_.Pump();

  for (Edge* e : {&a, &b}) {
    EXPECT_EQ(ids(e->rules.List()), (std::vector<std::string>{"rule-a", "rule-b"})) << e->name;
    EXPECT_EQ(ids(e->prot.List()), (std::vector<std::string>{"prot-a", "prot-b"})) << e->name;
    // Only edge-a had a label, so one entry on both sides means that edge-b received it and edge-a
    // kept its own.
    ASSERT_EQ(e->labels.List().size(), 1u) << e->name;
  }
  // Compares whole rules, times included: the import must keep the sender's UpdatedAt, since later
  // comparisons of age rest on it.
  EXPECT_EQ(*b.rules.Get("rule-a"), *a.rules.Get("rule-a"));
  // The store stamps its own save time; the rest travels as it is.
  auto got = *a.prot.Get("prot-b"), sent = *b.prot.Get("prot-b");
  // Both times are levelled before the comparison, so that every other field still has to match.
  got.CreatedAt = sent.CreatedAt;
  got.UpdatedAt = sent.UpdatedAt;
  EXPECT_EQ(got, sent);
  // The synced prefix protects at once: the store's lookup list is fresh.
  EXPECT_EQ(a.prot.GetProtectionMode("198.51.100.7"), "scrub");
  EXPECT_NE(a.logs.find("\"msg\":\"Imported rules from peer\",\"component\":\"sync\",\"peer\":\"edge-b\""),
            std::string::npos)
      << a.logs;
  EXPECT_NE(b.logs.find("\"msg\":\"Sync request received\""), std::string::npos);

  // Each edge is asked once per run.
  const size_t before = link_.sent.size();
  // The repeated request returns false and leaves the record of sent messages as it was.
  EXPECT_FALSE(a.sync->RequestInitialSync("edge-b"));
  EXPECT_EQ(link_.sent.size(), before);
  // A failed request is tried again later.
  EXPECT_FALSE(a.sync->RequestInitialSync("edge-unknown"));
  // An edge missing from the link makes the sender throw; the coordinator turns this into a false
  // result and a counted failure instead of letting the exception out.
  EXPECT_EQ(a.sync->Counters().SendFailures, 1u);
}

// State comes in only as the answer to this edge's own request, and only
// for a while after it.
TEST_F(SyncTest, OnlyAnswersToARecentRequestAreImported) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  a.rules.Save(rule("rule-a", "from a", now() - 2h));
  // A rule payload is a JSON array, here with one well-formed rule. It can therefore be turned
  // away only for its timing, not for its content.
  const std::string pushed = "[" + base::Dump(rule("rule-x", "pushed", now() - 1h).ToJson()) + "]";

  // edge-b has not asked anyone yet, so even a valid payload from a known name is counted as
  // unsolicited and leaves the store empty.
  b.sync->HandleMessage(dataMessage(kTypeSyncRules, pushed, "edge-a"));
  EXPECT_TRUE(b.rules.List().empty());
  EXPECT_EQ(b.sync->Counters().Unsolicited, 1u);
  EXPECT_NE(b.logs.find("Refused sync data: not an answer to a request of this edge"), std::string::npos);

  ASSERT_TRUE(b.sync->RequestInitialSync("edge-a"));
  link_.Pump();
  EXPECT_EQ(ids(b.rules.List()), std::vector<std::string>{"rule-a"});

  // One second past the window. The payload and origin are those of the first attempt, and edge-b
  // has really asked edge-a by now, so the age of the request alone decides.
  clock_.Advance(kAnswerWindow + 1s);
  b.sync->HandleMessage(dataMessage(kTypeSyncRules, pushed, "edge-a"));
  EXPECT_EQ(ids(b.rules.List()), std::vector<std::string>{"rule-a"});
  EXPECT_EQ(b.sync->Counters().Unsolicited, 2u);
}

// Three rules share their IDs on both edges and differ in age: equal times keep the local rule,
// one second newer replaces it, one second older does not.
TEST_F(SyncTest, ImportedRulesReplaceOnlyOlderOnesAndLabelsAreNeverOverwritten) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  const base::Time t = now() - 1h;
  struct Case {
    const char* id;
    base::Time local;
    base::Time incoming;
    const char* want;
  } cases[] = {
      {"same", t, t, "local"},
      {"newer", t, t + 1s, "incoming"},
      {"older", t, t - 1s, "local"},
  };
  for (const auto& c : cases) {
    b.rules.Save(rule(c.id, "local", c.local));
    a.rules.Save(rule(c.id, "incoming", c.incoming));
  }
  // The incoming label is ten minutes newer and still loses: for labels an ID already held is kept
  // whatever the times say.
  b.labels.Save(label("lbl", "10.1.0.0/16", "local", t));
  a.labels.Save(label("lbl", "10.2.0.0/16", "incoming", t + 10min));

  b.sync->RequestInitialSync("edge-a");
  link_.Pump();
  for (const auto& c : cases) EXPECT_EQ(b.rules.Get(c.id)->Name, c.want) << c.id;
  EXPECT_EQ(b.labels.Get("lbl")->Name, "local");
  // Counts records that changed the store. Of three rules and one label received only the rule
  // "newer" did, hence 1 here and "imported":1,"total":3 in the log of the rules.
  EXPECT_EQ(b.sync->Counters().RecordsImported, 1u);
  EXPECT_NE(b.logs.find("\"imported\":1,\"total\":3"), std::string::npos) << b.logs;
}

// edge-b already holds a baseline for the inbound key but none for the outbound one. Importing
// both must leave the first alone and add the second.
TEST_F(SyncTest, DetectionStateSyncsAndHeldBaselinesStay) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  const detection::TrafficKey in{"10.0.0.1", ipfix::FlowDirection::Inbound};
  const detection::TrafficKey out{"10.0.0.1", ipfix::FlowDirection::Outbound};
  detection::Baseline learned;
  // The values are mean, variance and sample count, so this is a mean of 1000 with variance 25
  // over 120 samples.
  learned.PacketRate = {1000, 25, 120};
  learned.AvgPacketSize = {500, 4, 120};
  learned.UnderAttack = true;
  a.baselines.ImportBaselines({{in, learned}, {out, learned}});
  detection::Baseline held;
  held.PacketRate = {7, 1, 3};
  b.baselines.ImportBaselines({{in, held}});
  a.reputation.RecordAttackSources({"203.0.113.9"}, 2);
  detection::AttackSignature sig;
  sig.ProtocolDist = {{17, 1.0}};
  sig.TopPorts = {{53, 0.9}};
  sig.AvgPktSize = 1200;
  sig.SourceCount = 40;
  sig.Occurrences = 3;
  a.patterns.ImportSignatures({sig});

  b.sync->RequestInitialSync("edge-a");
  link_.Pump();

  EXPECT_EQ(b.baselines.Get(in)->PacketRate.Mean, 7);  // held: left as it was
  const auto got = b.baselines.Get(out);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PacketRate.Mean, 1000);
  EXPECT_EQ(got->PacketRate.Samples, 120);
  // The sender's baseline was marked as under attack. That mark describes the sender's own
  // situation and must not arrive with the learned figures.
  EXPECT_FALSE(got->UnderAttack);
  EXPECT_GT(b.reputation.GetIPScore("203.0.113.9"), 0);
  EXPECT_EQ(b.patterns.ExportSignatures(), std::vector<detection::AttackSignature>{sig});
  EXPECT_NE(b.logs.find("\"msg\":\"Imported baselines from peer\",\"component\":\"sync\",\"peer\":\"edge-a\","
                        "\"imported\":1,\"chunk\":1,\"total\":1"),
            std::string::npos)
      << b.logs;
  // A baseline skipped because one is already held is not a refusal: refusals are counted for
  // invalid or unacceptable records.
  EXPECT_EQ(b.sync->Counters().RecordsRefused, 0u);
}

// Every payload mixes bad records with one good one. The bad ones must be dropped and counted one
// by one while the good one is still imported, so a single bad record does not cost the whole
// payload.
TEST_F(SyncTest, HostileImportsAreRefusedAndCounted) {
  Edge b("edge-b", link_, clock_);
  // Planted once for all six payloads: the manual clock does not move in this test, so the request
  // stays recent throughout.
  SyncTestAccess::asked(*b.sync, "edge-x");
  const std::string past = base::FormatRFC3339Nano(now() - 1h);
  // One second ahead of the coordinator's clock is already enough for a refusal.
  const std::string future = base::FormatRFC3339Nano(now() + 1s);
  // Numbers are passed as text and pasted in unquoted, which lets a case write any value without
  // building a typed object. The sample count is fixed at 100.
  auto metric = [](const std::string& mean, const std::string& var = "1") {
    return R"({"Mean":)" + mean + R"(,"Variance":)" + var + R"(,"Samples":100})";
  };
  // pr is a finished metric object, while size is only the mean of AvgPacketSize. A case can thus
  // spoil one of the two and leave the rest valid.
  auto baseline = [&](const std::string& pr, const std::string& size = "500") {
    return R"({"PacketRate":)" + pr + R"(,"OctetRate":)" + metric("1") + R"(,"UniqueCounters":)" + metric("1") +
           R"(,"AvgPacketSize":)" + metric(size) + "}";
  };
  auto rep = [&](const std::string& score, const std::string& count, const std::string& at) {
    return R"({"ip":"x","score":)" + score + R"(,"attack_count":)" + count + R"(,"last_attack_at":")" + at +
           R"(","first_seen_at":")" + past + R"("})";
  };
  // extra goes in the middle of the object, so it has to be empty or end with its own comma, as in
  // "dest_port":70000 followed by a comma.
  auto ruleJson = [&](const std::string& id, const std::string& extra, const std::string& updated) {
    return R"({"id":")" + id + R"(","name":"r","action":"block","direction":"inbound","priority":1,)" + extra +
           R"("created_at":")" + past + R"(","updated_at":")" + updated + R"("})";
  };
  auto protJson = [&](const std::string& id, const std::string& cidr, const std::string& mode,
                      const std::string& created) {
    return R"({"id":")" + id + R"(","prefix":")" + cidr + R"(","protection_mode":")" + mode + R"(","created_at":")" +
           created + R"(","updated_at":")" + past + R"("})";
  };
  // Ports count up from 80 with a share of 0.1 each. Six ports give 80 to 85 and shares adding up
  // to 0.6, so such a signature breaks the limit on the number of ports and not the one on shares.
  auto sigJson = [](const std::string& share, const std::string& size, int ports = 1) {
    std::string tp;
    for (int i = 0; i < ports; ++i) tp += (i ? "," : "") + ("\"" + std::to_string(80 + i) + "\":0.1");
    return R"({"protocol_dist":{"6":)" + share + R"(},"top_ports":{)" + tp + R"(},"avg_pkt_size":)" + size +
           R"(,"source_count":3,"occurrences":1})";
  };

  // imported and refused are what this payload alone adds. In the rules case the array ends in a
  // bare 7, which is no object: it counts as one more refused record and does not make the payload
  // undecodable.
  struct Case {
    const char* what;
    std::string_view type;
    std::string data;
    uint64_t imported;
    uint64_t refused;
  } cases[] = {
      {"baseline: negative mean, negative variance, huge packet, bad keys", kTypeSyncBaselines,
       std::string("{") + R"("10.0.0.1|inbound":)" + baseline(metric("-0.5")) + R"(,"10.0.0.2|inbound":)" +
           baseline(metric("5", "-1")) + R"(,"10.0.0.3|inbound":)" + baseline(metric("5"), "70000") +
           R"(,"10.0.0.4|sideways":)" + baseline(metric("5")) + R"(,"010.0.0.5|inbound":)" + baseline(metric("5")) +
           R"(,"10.0.0.6|outbound":)" + baseline(metric("5")) + "}",
       1, 5},
      {"reputation: negative score, over 100, negative count, future time, bad address", kTypeSyncReputation,
       R"({"192.0.2.1":)" + rep("-1", "1", past) + R"(,"192.0.2.2":)" + rep("101", "1", past) + R"(,"192.0.2.3":)" +
           rep("50", "-1", past) + R"(,"192.0.2.4":)" + rep("50", "1", future) + R"(,"not-an-ip":)" +
           rep("50", "1", past) + R"(,"192.0.2.6":)" + rep("50", "1", past) + "}",
       1, 5},
      {"patterns: share above 1, negative size, too many ports", kTypeSyncPatterns,
       std::string("[") + sigJson("1.5", "100") + "," + sigJson("0.5", "-3") + "," + sigJson("0.5", "100", 6) + "," +
           sigJson("1", "100") + "]",
       1, 3},
      {"rules: future update, port out of range, no id, negative totals", kTypeSyncRules,
       std::string("[") + ruleJson("r1", "", future) + "," + ruleJson("r2", R"("dest_port":70000,)", past) + "," +
           ruleJson("", "", past) + "," + ruleJson("r4", R"("total_matches":-4,)", past) + "," +
           ruleJson("r5", "", past) + ",7]",
       1, 5},
      {"protected: not a prefix, unknown mode, future creation", kTypeSyncProtected,
       std::string("[") + protJson("p1", "10.0.0.0/33", "scrub", past) + "," +
           protJson("p2", "10.0.0.0/8", "evil", past) + "," + protJson("p3", "10.0.0.0/8", "scrub", future) + "," +
           protJson("p4", "10.9.0.0/16", "standard", past) + "]",
       1, 3},
      {"labels: no prefix, bad prefix", kTypeSyncLabels,
       R"([{"id":"l1","ip_prefix":"","name":"n"},{"id":"l2","ip_prefix":"nowhere","name":"n"},)"
       R"({"id":"l3","ip_prefix":"10.0.0.0/8","name":"n","created_at":")" +
           past + R"("}])",
       1, 2},
  };
  // The counters belong to one coordinator and keep growing, so the expectations are summed as
  // well. After the six cases they stand at 6 imported and 23 refused (5+5+3+5+3+2).
  uint64_t imported = 0, refused = 0;
  for (const auto& c : cases) {
    b.sync->HandleMessage(dataMessage(c.type, c.data));
    imported += c.imported;
    refused += c.refused;
    const SyncCounters got = b.sync->Counters();
    EXPECT_EQ(got.RecordsImported, imported) << c.what;
    EXPECT_EQ(got.RecordsRefused, refused) << c.what;
  }
  // The counters alone could be right with the wrong record imported, so the trackers and stores
  // are checked for the good one.
  EXPECT_TRUE(b.baselines.Get({"10.0.0.6", ipfix::FlowDirection::Outbound}).has_value());
  EXPECT_EQ(b.baselines.Stats().first, 1);
  EXPECT_EQ(b.reputation.Len(), 1);
  EXPECT_EQ(ids(b.rules.List()), std::vector<std::string>{"r5"});
  EXPECT_EQ(ids(b.prot.List()), std::vector<std::string>{"p4"});
  EXPECT_NE(b.logs.find("\"msg\":\"Refused sync records from peer\""), std::string::npos);
}

TEST_F(SyncTest, PayloadsOverTheCapsOrUndecodableAreRefused) {
  Edge b("edge-b", link_, clock_);
  SyncTestAccess::asked(*b.sync, "edge-x");
  // More patterns than one payload may carry: the excess is refused.
  std::string many = "[";
  for (int i = 0; i < 1100; ++i) {
    if (i) many += ",";
    many += R"({"protocol_dist":{"17":1},"top_ports":{"53":1},"avg_pkt_size":100,"source_count":1,"occurrences":1})";
  }
  many += "]";
  b.sync->HandleMessage(dataMessage(kTypeSyncPatterns, many));
  // 1100 signatures were sent and 100 refused, so the first 1000 were taken.
  EXPECT_EQ(b.sync->Counters().RecordsRefused, 100u);
  EXPECT_EQ(b.patterns.SignatureCount(), 1);  // the rest merged into the first

  // Valid JSON of the wrong shape, such as an object where an array is expected, or JSON that
  // fails to parse. Unlike a bad record inside a good payload, this refuses the payload as a
  // whole.
  struct Case {
    std::string_view type;
    std::string data;
    const char* log;
  } cases[] = {
      {kTypeSyncRules, R"({"id":"r1"})", "Failed to unmarshal sync rules"},
      {kTypeSyncProtected, R"("text")", "Failed to unmarshal sync protected IPs"},
      {kTypeSyncBaselines, "[1,2]", "Failed to unmarshal baseline sync data"},
      {kTypeSyncReputation, "[]", "Failed to unmarshal reputation sync data"},
      // JSON cannot carry NaN or infinity; a number out of range fails to parse.
      {kTypeSyncBaselines, R"({"10.0.0.1|inbound":{"PacketRate":{"Mean":1e999}}})",
       "Failed to unmarshal baseline sync data"},
  };
  // Raised by one per case, so each payload must be counted exactly once.
  uint64_t n = 0;
  for (const auto& c : cases) {
    b.sync->HandleMessage(dataMessage(c.type, c.data));
    EXPECT_EQ(b.sync->Counters().PayloadsRefused, ++n) << c.type;
    EXPECT_NE(b.logs.find(c.log), std::string::npos) << c.type;
  }
  // No sync_data: nothing happens, nothing is logged.
  const std::string logsBefore = b.logs;
  Message empty = dataMessage(kTypeSyncRules, "");
  // An empty payload is neither an import nor a refusal: the log text and the refusal counter must
  // both stand still.
  b.sync->HandleMessage(empty);
  EXPECT_EQ(b.logs, logsBefore);
  EXPECT_EQ(b.sync->Counters().PayloadsRefused, n);
}

// The limit applies to what is sent. Text up to kSyncChunkSize goes out as it is; longer text is
// cut into pieces that travel as JSON strings, so escapes and the enclosing quotes count as well.
// With one quote character more than the limit, the escaped text is over twice the limit and needs
// three chunks.
TEST_F(SyncTest, ChunksSplitAtTheLimitAndStayWithinAFrame) {
  struct Case {
    size_t bytes;
    char fill;
    size_t wantChunks;
  } cases[] = {
      {kSyncChunkSize - 1, 'a', 1},
      {kSyncChunkSize, 'a', 1},
      {kSyncChunkSize + 1, 'a', 2},
      {kSyncChunkSize + 1, '"', 3},  // every byte doubles inside a JSON string
  };
  for (const auto& c : cases) {
    const std::string text(c.bytes, c.fill);
    const auto chunks = SyncDataChunks(text);
    EXPECT_EQ(chunks.size(), c.wantChunks) << c.bytes << c.fill;
    // A lone chunk is the raw text and not a JSON string, so it is compared directly and must not
    // be parsed like the pieces below.
    if (chunks.size() == 1) {
      EXPECT_EQ(chunks[0], text);
      continue;
    }
    std::string joined;
    for (const auto& ch : chunks) {
      EXPECT_LE(ch.size(), kSyncChunkSize);
      // Each piece has to parse by itself, which would fail if a cut fell inside an escape
      // sequence. The decoded pieces are then joined in order.
      joined += base::Parse(ch).get<std::string>();
    }
    EXPECT_EQ(joined, text);
  }
}

// Runs a multi-chunk answer through the whole path: splitting, framing, decoding, joining and
// import.
TEST_F(SyncTest, LargePayloadTravelsInChunksAndIsJoined) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  // Descriptions full of quotes and non-ASCII text, at the cap of a free
  // text, make the escaped form much longer than the raw one.
  std::string description;
  while (description.size() + 4 <= records::kMaxTextBytes) description += "\"\\\xc3\xa9";
  for (int i = 0; i < 400; ++i) {
    models::IPLabel l = label("label-" + std::to_string(i),
                              "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), "l", now() - 1h);
    l.Description = description;
    a.labels.Save(l);
  }

  b.sync->RequestInitialSync("edge-a");
  link_.Pump();

  size_t labelChunks = 0;
  for (const auto& s : link_.sent) {
    // Checked for all messages, requests included. The 4 is the part of the frame in front of its
    // body, which frameBytes counts too.
    EXPECT_LE(s.frameBytes, kMaxFrameSize + 4);
    if (s.msg.Type == kTypeSyncLabels) ++labelChunks;
  }
  // Makes sure the payload was large enough to be split; with a single chunk the test would say
  // nothing about joining.
  EXPECT_GE(labelChunks, 2u);
  EXPECT_EQ(b.labels.List().size(), 400u);
  // Compares a text of quotes, backslashes and two-byte characters, so an error in escaping or a
  // damaged character at a cut would show.
  EXPECT_EQ(b.labels.Get("label-7")->Description, description);
  EXPECT_EQ(b.sync->Counters().PayloadsRefused, 0u);
}

TEST_F(SyncTest, ChunksOutOfOrderOrMalformedAreRefused) {
  Edge b("edge-b", link_, clock_);
  SyncTestAccess::asked(*b.sync, "edge-x");
  // Both origins count as asked, so the chunk from edge-y in the last case is refused for its
  // place in the sequence and not as unsolicited.
  SyncTestAccess::asked(*b.sync, "edge-y");
  // Builds one piece of a protected-prefix payload with free choice of number, total and origin,
  // so cases can give combinations a proper sender would not produce.
  auto chunk = [](int64_t n, int64_t total, const std::string& data, const std::string& origin = "edge-x") {
    Message m = dataMessage(kTypeSyncProtected, data, origin);
    m.SyncChunk = n;
    m.SyncTotal = total;
    return m;
  };
  const std::string past = base::FormatRFC3339Nano(now() - 1h);
  const std::string payload =
      R"([{"id":"p1","prefix":"10.0.0.0/24","protection_mode":"scrub","created_at":")" + past + R"("}])";
  // The cut falls after ten bytes, so the first piece is the text [{"id":"p1 and neither half is
  // valid JSON by itself. Each half is wrapped as a JSON string, the form in which pieces travel.
  const std::string first = base::Dump(base::Json(payload.substr(0, 10)));
  const std::string second = base::Dump(base::Json(payload.substr(10)));

  // refused is the number of payloads the whole sequence costs, not of messages. In the last two
  // cases the first chunk is accepted as a beginning, and the refusal comes with the second.
  struct Case {
    const char* what;
    std::vector<Message> msgs;
    uint64_t refused;
  } cases[] = {
      {"second chunk without the first", {chunk(2, 2, second)}, 1},
      {"chunk past the total", {chunk(3, 2, second)}, 1},
      {"too many chunks", {chunk(1, kMaxSyncChunks + 1, first)}, 1},
      {"chunk that is no string", {chunk(1, 2, "[1]")}, 1},
      {"totals disagree", {chunk(1, 2, first), chunk(2, 3, second)}, 1},
      {"another origin's chunk does not complete it", {chunk(1, 2, first), chunk(2, 2, second, "edge-y")}, 1},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    // The same coordinator serves all cases, so a leftover from one sequence must not help a later
    // one to complete; the store has to stay empty after each.
    for (const auto& m : c.msgs) b.sync->HandleMessage(m);
    refused += c.refused;
    EXPECT_EQ(b.sync->Counters().PayloadsRefused, refused) << c.what;
    EXPECT_EQ(b.prot.Count(), 0) << c.what;
  }
  // In order, the same pieces import.
  b.sync->HandleMessage(chunk(1, 2, first));
  // The case before this left a first piece from edge-x behind. A new chunk 1 from the same origin
  // starts over without being counted as a refusal, and chunk 2 then completes the payload.
  b.sync->HandleMessage(chunk(2, 2, second));
  EXPECT_EQ(b.prot.Count(), 1);
  EXPECT_EQ(b.sync->Counters().PayloadsRefused, refused);
}

// An answer that could not be sent is owed. The next status from the asker shows that it is
// reachable by name, and the answer goes out then.
TEST_F(SyncTest, AnswerThatCannotReachTheAskerGoesOutWithItsStatus) {
  Edge b("edge-b", link_, clock_);
  b.rules.Save(rule("rule-b", "from b", now() - 2h));
  // edge-a asks before edge-b knows it by name: the answer cannot go.
  Message req;
  req.Type = std::string(kTypeSyncRequest);
  req.Origin = "edge-a";
  // Loopback has no edge-a yet, so sending the answer throws. The request must not count as
  // answered, and the exception must not leave HandleMessage.
  b.sync->HandleMessage(req);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(b.sync->Counters().RequestsAnswered, 0u);

  // Constructing the edge adds it to the link, which is what makes the owed answer deliverable.
  Edge a("edge-a", link_, clock_);
  SyncTestAccess::asked(*a.sync, "edge-b");  // the request above was edge-a's
  int passedOn = 0;
  // Wrap puts the coordinator in front of another handler. The counter shows what gets through to
  // that handler.
  auto head = b.sync->Wrap([&](const Message&) { ++passedOn; });
  Message status;
  status.Type = std::string(kTypeEdgeStatus);
  status.Origin = "edge-a";
  head(status);
  link_.Pump();
  // The coordinator acts on the status and still passes it on; if it kept it, the handler behind
  // would lose track of its edges.
  EXPECT_EQ(passedOn, 1);
  EXPECT_EQ(b.sync->Counters().RequestsAnswered, 1u);
  EXPECT_EQ(ids(a.rules.List()), std::vector<std::string>{"rule-b"});
  // The status also made edge-b ask edge-a (answered with nothing); the
  // debt is paid once.
  const size_t sent = link_.sent.size();
  // The same status again must send nothing: the answer is no longer owed and edge-a has already
  // been asked. It still reaches the next handler.
  head(status);
  link_.Pump();
  EXPECT_EQ(link_.sent.size(), sent);
  EXPECT_EQ(passedOn, 2);
}

// A synced protected prefix lets blocks through for all of its addresses:
// whoever sends it, one is taken only when it lies inside the own network
// prefixes (and could have been added by an operator), in every run alike.
TEST_F(SyncTest, ProtectedPrefixesOutsideTheOwnNetworkAreRefused) {
  // Puts the running index and the prefix into the ID, so records do not collide in the store and
  // a refusal cannot be due to a duplicate.
  auto payload = [&](const std::vector<std::string>& prefixes) {
    base::Json arr = base::Json::array();
    for (size_t i = 0; i < prefixes.size(); ++i) {
      arr.push_back(prefix("w" + std::to_string(arr.size()) + "-" + prefixes[i], prefixes[i], now() - 1h).ToJson());
    }
    return base::Dump(arr);
  };
  // Outside the own network, in reserved space, or what no operator could
  // add; besides them, customer prefixes inside it.
  const std::vector<std::string> refused = {
      "8.8.0.0/16",     "1.1.0.0/16",     "100.64.0.0/16", "198.18.0.0/16",  "172.16.0.0/16",
      "192.168.0.0/16", "203.0.112.0/23", "2001:db9::/48", "0.0.0.0/1",      "128.0.0.0/1",
      "0.0.0.0/0",      "10.0.0.0/8",     "127.0.0.0/16",  "169.254.0.0/16", "224.1.0.0/16",
      "0.1.0.0/16",     "10.0.0.5/24",    "fe80::/64",     "ff02::/64",
  };
  const std::vector<std::string> inside = {"10.9.0.0/16", "203.0.113.0/24", "198.51.100.7/32", "2001:db8:1::/48"};
  std::vector<std::string> mixed = refused;
  mixed.insert(mixed.end(), inside.begin(), inside.end());

  Edge b("edge-b", link_, clock_);
  SyncTestAccess::asked(*b.sync, "edge-x");
  // All 23 prefixes go in one payload, so the 4 acceptable ones have to be picked out from among
  // the 19 others.
  b.sync->HandleMessage(dataMessage(kTypeSyncProtected, payload(mixed), "edge-x"));
  EXPECT_EQ(b.prot.Count(), static_cast<int64_t>(inside.size()));
  // A prefix refused for its scope is counted twice, once under this special counter and once
  // among the refused records.
  EXPECT_EQ(b.sync->Counters().ScopeRefused, refused.size());
  EXPECT_EQ(b.sync->Counters().RecordsRefused, refused.size());
  // Asks the lookup as well as the row count: addresses under refused prefixes must not be
  // protected, and one under an accepted prefix must be.
  EXPECT_FALSE(b.prot.IsProtected("8.8.8.8", nullptr));
  EXPECT_FALSE(b.prot.IsProtected("1.1.1.1", nullptr));
  EXPECT_TRUE(b.prot.IsProtected("203.0.113.9", nullptr));
  // Logged once for the whole payload, with its count.
  EXPECT_EQ(b.logs.find("Refused synced protected prefix"), b.logs.rfind("Refused synced protected prefix"));
  EXPECT_NE(b.logs.find("\"msg\":\"Refused synced protected prefix: it would widen the protected scope\","
                        "\"component\":\"sync\",\"peer\":\"edge-x\",\"refused\":" +
                        std::to_string(refused.size())),
            std::string::npos)
      << b.logs;

  // A node without network prefixes, or whose prefixes cannot be read,
  // takes none.
  for (bool fails : {false, true}) {
    // Built anew in each round, so counters and store start from zero. The second edge takes over
    // the name in the link.
    Edge none("edge-n", link_, clock_);
    if (fails) {
      none.networkFails = true;
    } else {
      none.network.clear();
    }
    SyncTestAccess::asked(*none.sync, "edge-x");
    // The prefixes accepted above are all refused here. Not knowing the own network, whether it is
    // empty or unreadable, must mean taking nothing instead of taking anything.
    none.sync->HandleMessage(dataMessage(kTypeSyncProtected, payload(inside), "edge-x"));
    EXPECT_EQ(none.prot.Count(), 0) << fails;
    EXPECT_EQ(none.sync->Counters().ScopeRefused, inside.size()) << fails;
  }
}

// An answer counts only when it came by the link the request went out on:
// the same name over no link, or over another, is what a process on a
// peer's host could send.
TEST_F(SyncTest, AnswersCountOnlyFromTheLinkTheRequestWentOutOn) {
  // Supplies only the rule store. The coordinator under test is built separately below, as its
  // sender has to return a link, which the one from Loopback does not.
  Edge b("edge-b", link_, clock_);
  std::vector<std::string> to;
  SyncCoordinator sync(
      [&](const std::string& edge, Message) {
        to.push_back(edge);
        // The returned text names the link the request left by. The coordinator remembers it and
        // compares it with the Link of incoming answers.
        return std::string("127.0.0.1:9091");
      },
      SyncSources{nullptr, nullptr, nullptr, &b.rules, nullptr, nullptr}, logging::Logger::Nop(), clock_);
  ASSERT_TRUE(sync.RequestInitialSync("edge-a"));
  EXPECT_EQ(to, std::vector<std::string>{"edge-a"});
  // Same origin and same kind of rule each time; only the ID and the link differ, so the link must
  // be what decides.
  auto answer = [&](const std::string& id, const std::string& link) {
    Message m = dataMessage(kTypeSyncRules, "[" + base::Dump(rule(id, id, now() - 1h).ToJson()) + "]", "edge-a");
    m.Link = link;
    return m;
  };
  sync.HandleMessage(answer("rule-unattributed", ""));
  sync.HandleMessage(answer("rule-other-link", "127.0.0.1:9092"));
  EXPECT_TRUE(b.rules.List().empty());
  EXPECT_EQ(sync.Counters().Unsolicited, 2u);
  // The two refused answers did not use up the request: the one that arrives over the right link
  // is still imported.
  sync.HandleMessage(answer("rule-a", "127.0.0.1:9091"));
  EXPECT_EQ(ids(b.rules.List()), std::vector<std::string>{"rule-a"});
}

TEST_F(SyncTest, DisabledSyncSendsAndImportsNothing) {
  Edge a("edge-a", link_, clock_), b("edge-b", link_, clock_);
  // Planted before anything else, so that edge-a can take the answer edge-b sends once it is
  // switched on.
  SyncTestAccess::asked(*a.sync, "edge-b");
  a.rules.Save(rule("rule-a", "from a", now() - 2h));
  b.rules.Save(rule("rule-b", "from b", now() - 2h));
  b.enabled = false;

  // While disabled, a request is turned down before anything reaches the sender.
  EXPECT_FALSE(b.sync->RequestInitialSync("edge-a"));
  EXPECT_TRUE(link_.sent.empty());
  Message req;
  req.Type = std::string(kTypeSyncRequest);
  req.Origin = "edge-a";
  b.sync->HandleMessage(req);  // no answer
  const std::string rules = "[" + base::Dump(rule("rule-x", "x", now() - 1h).ToJson()) + "]";
  b.sync->HandleMessage(dataMessage(kTypeSyncRules, rules, "edge-a"));  // no import
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(ids(b.rules.List()), std::vector<std::string>{"rule-b"});
  // The two messages handed in, the request and the rules, are counted here. The refused
  // RequestInitialSync above is not, as it was no incoming message.
  EXPECT_EQ(b.sync->Counters().IgnoredDisabled, 2u);

  // Switched on, the same request is answered.
  b.enabled = true;
  b.sync->HandleMessage(req);
  link_.Pump();
  EXPECT_EQ(ids(a.rules.List()), (std::vector<std::string>{"rule-a", "rule-b"}));
}

TEST_F(SyncTest, NodeWithoutDetectionAnswersWithStoresOnlyAndEmptyOneSendsNothing) {
  Edge a("edge-a", link_, clock_, /*withDetection=*/false), b("edge-b", link_, clock_);
  Message req;
  req.Type = std::string(kTypeSyncRequest);
  req.Origin = "edge-b";
  // All stores of edge-a are empty at this point, so the request gets no message at all, not even
  // an empty payload.
  a.sync->HandleMessage(req);
  EXPECT_TRUE(link_.sent.empty());

  a.rules.Save(rule("rule-a", "a", now() - 1h));
  a.labels.Save(label("label-a", "10.0.0.0/8", "a", now() - 1h));
  a.prot.Save(prefix("prot-a", "10.0.0.0/8", now() - 1h));
  a.sync->HandleMessage(req);
  std::vector<std::string> types;
  for (const auto& s : link_.sent) types.push_back(s.msg.Type);
  // The order is fixed: rules, then labels, then protected prefixes. Nothing follows for
  // detection, as this edge has no trackers to export from.
  EXPECT_EQ(types, (std::vector<std::string>{"sync_rules", "sync_labels", "sync_protected"}));
  for (const auto& s : link_.sent) {
    EXPECT_EQ(s.to, "edge-b");
    EXPECT_EQ(s.msg.SyncChunk, 1);
    EXPECT_EQ(s.msg.SyncTotal, 1);
  }
}

// Two real peer managers on loopback, each with its coordinator at the
// head of its handler chain: each edge asks the other once its first
// status arrives, and rules and protected prefixes meet in both stores.
TEST(SyncOverPeerLinks, RulesAndProtectedPrefixesSyncBetweenTwoManagers) {
  // Checks the condition once more after the loop, so one that came true right at the deadline
  // still counts.
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !cond()) std::this_thread::sleep_for(10ms);
    return cond();
  };
  // Short intervals keep the test quick: links come up, statuses flow and retries happen within
  // fractions of a second.
  ManagerOptions fast;
  fast.listenHost = "127.0.0.1";
  fast.discoveryInterval = 100ms;
  fast.statusInterval = 50ms;
  fast.conn.minBackoff = 20ms;
  fast.conn.maxBackoff = 200ms;
  fast.conn.heartbeatInterval = 50ms;

  // The members are built in order, so db opens its file in dir before the stores use it. On
  // destruction sync goes before mgr although the manager's handler calls into it, which is why
  // the test stops both managers at its end.
  struct Node {
    std::string name;
    torvane::testing::TempDir dir;
    storage::Database db{dir.file("torvane.db")};
    storage::RuleDBStore rules{db};
    storage::ProtectedDBStore prot{db};
    std::unique_ptr<Manager> mgr;
    std::unique_ptr<SyncCoordinator> sync;
    // Raised by the manager's handler while the test polls it from its own thread, hence atomic.
    std::atomic<int> passedOn{0};

    void start(int64_t port, std::vector<std::string> peers, const ManagerOptions& o) {
      mgr = std::make_unique<Manager>(name, port, std::move(peers), nullptr, logging::Logger::Nop(),
                                      base::SystemClock::Instance(), o);
      SyncSources src;
      src.Rules = &rules;
      src.Protected = &prot;
      src.OwnNetwork = [] {
        return std::vector<netutil::Prefix>{netutil::Prefix::MustParse("192.0.2.0/24"),
                                            netutil::Prefix::MustParse("198.51.100.0/24")};
      };
      // The manager and the coordinator need each other: the coordinator sends through the
      // manager, and the manager's handler leads to the coordinator. The manager is therefore
      // created first, the handler attached afterwards, and Start comes last.
      Manager* m = mgr.get();
      sync = std::make_unique<SyncCoordinator>(
          [m](const std::string& edge, Message msg) { return m->SendToPeerByName(edge, std::move(msg)); }, src,
          logging::Logger::Nop());
      mgr->SetCommandHandler(sync->Wrap([this](const Message& msg) {
        // Sync messages end at the coordinator. One that reaches this handler fails the test,
        // while other messages are counted.
        if (SyncCoordinator::IsSyncType(msg.Type)) ADD_FAILURE() << "sync message passed on: " << msg.Type;
        ++passedOn;
      }));
      // The name travels in the status and is copied into the lambda. The first status to arrive
      // is what sets off the request to that edge.
      mgr->SetStatusProvider([n = name] {
        EdgeStatusData st;
        st.Name = n;
        return std::optional<EdgeStatusData>(st);
      });
      mgr->Start();
    }
  };
  const base::Time past = base::SystemClock::Instance().Now() - 1h;
  Node a{"edge-a"}, b{"edge-b"};
  a.rules.Save(rule("rule-a", "from a", past));
  a.prot.Save(prefix("prot-a", "192.0.2.0/24", past));
  b.rules.Save(rule("rule-b", "from b", past));
  b.prot.Save(prefix("prot-b", "198.51.100.0/24", past));

  // Each node needs the other's address before it starts. A port for edge-a is picked in advance,
  // so edge-b can name it while taking port 0; edge-b's real port is then read from its running
  // manager.
  const int64_t portA = torvane::testing::FreeTcpPort();
  b.start(0, {"127.0.0.1:" + std::to_string(portA)}, fast);
  a.start(portA, {"127.0.0.1:" + std::to_string(b.mgr->ListenPort())}, fast);

  auto synced = [](Node& n) {
    return ids(n.rules.List()) == std::vector<std::string>{"rule-a", "rule-b"} &&
           ids(n.prot.List()) == std::vector<std::string>{"prot-a", "prot-b"};
  };
  EXPECT_TRUE(waitFor([&] { return synced(a) && synced(b); }));
  // Statuses keep flowing past the coordinator; each edge was asked once.
  EXPECT_TRUE(waitFor([&] { return a.passedOn > 3 && b.passedOn > 3; }));
  // More than three messages have passed by now on both sides, so repeated statuses would have
  // caused further requests if the once-per-run rule did not hold.
  EXPECT_EQ(a.sync->Counters().RequestsAnswered, 1u);
  EXPECT_EQ(b.sync->Counters().RequestsAnswered, 1u);
  // Both managers stop before the nodes are destroyed, so no handler runs into a coordinator that
  // is already gone.
  a.mgr->Stop();
  b.mgr->Stop();
}

}  // namespace
}  // namespace torvane::peer
