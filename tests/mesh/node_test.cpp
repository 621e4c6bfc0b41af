// Mesh nodes of ours on loopback.
#include "mesh/node.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "mesh/status_sync.h"

namespace torvane::mesh {
namespace {

// Polls cond every 20 ms on the steady clock, so a change of wall time cannot shorten or stretch
// the wait. The last call after the deadline counts a condition that came true during the final
// sleep. A timeout returns false and fails nothing by itself, so callers that depend on it wrap it
// in ASSERT_TRUE.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Collects log lines in memory. The mutex is needed because running nodes can log from their own
// threads while the test counts. The loggers it hands out keep a pointer to this object, so it
// must outlive the nodes that use them.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  logging::Logger Logger() {
    return logging::Logger(logging::Options{logging::Level::Debug}, [this](std::string_view l) {
      std::lock_guard lk(mu);
      v.emplace_back(l);
    });
  }
  // Counts lines that contain the text, so a line that has it twice still adds one.
  int Count(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : v)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

config::MeshConfig meshConfig(std::vector<std::string> seeds, std::string key) {
  config::MeshConfig c;
  c.Enabled = true;
  c.BindAddr = "127.0.0.1";
  // Port 0 lets the system pick a free port, so nodes do not collide; the real one is read back
  // with Port() after Start.
  c.BindPort = 0;
  c.SeedNodes = std::move(seeds);
  c.EncryptionKey = std::move(key);
  return c;
}

// Three nodes on loopback sharing one key. The controller starts first, because the sensors' seed
// address needs the port it was given. The lines member is declared before the nodes and is
// therefore destroyed after them. An empty key gives an unencrypted mesh.
struct Cluster {
  Lines lines;
  std::unique_ptr<Node> controller, s1, s2;

  explicit Cluster(const std::string& key = "a mesh key of 32 bytes length!!!") {
    controller = std::make_unique<Node>("ctl", RoleController, meshConfig({}, key), lines.Logger());
    controller->Start();
    std::string seed = "127.0.0.1:" + std::to_string(controller->Port());
    s1 = std::make_unique<Node>("s1", RoleSensor, meshConfig({seed}, key), lines.Logger());
    s1->Start();
    s2 = std::make_unique<Node>("s2", RoleSensor, meshConfig({seed}, key), lines.Logger());
    s2->Start();
  }
  // A node counts itself, so a full view is 3 on each of the three nodes.
  bool Converged() { return controller->NumMembers() == 3 && s1->NumMembers() == 3 && s2->NumMembers() == 3; }
  ~Cluster() {
    for (auto* n : {s2.get(), s1.get(), controller.get()}) n->Stop();
  }
};

TEST(Node, MembersByRoleAndSendToOwnName) {
  Cluster c;
  ASSERT_TRUE(waitFor([&] { return c.Converged(); }));
  auto sensors = c.controller->MembersByRole(RoleSensor);
  ASSERT_EQ(sensors.size(), 2u);
  EXPECT_EQ(c.s1->MembersByRole(RoleController).size(), 1u);
  EXPECT_EQ(c.s1->MembersByRole(RoleSensor).size(), 2u);  // itself included
  try {
    // A node lists itself among the sensors, yet sending to its own name fails just like sending
    // to an unknown one.
    c.s1->SendTo("s1", NewMeshMessage(MessageTypeStatusUpdate, "s1", nullptr));
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "node s1 not found in mesh");
  }
  EXPECT_THROW(c.s1->SendTo("nobody", NewMeshMessage(MessageTypeStatusUpdate, "s1", nullptr)), std::exception);
  EXPECT_EQ(c.lines.Count("Mesh node started"), 3);
  EXPECT_GE(c.lines.Count("Node joined mesh"), 4);
}

TEST(Node, BroadcastsReachHandlersInOrderButNotTheSender) {
  // Outlive the cluster, whose tasks call the handlers.
  std::mutex mu;
  std::vector<std::string> seen;
  Cluster c;
  ASSERT_TRUE(waitFor([&] { return c.Converged(); }));
  auto record = [&](std::string tag) {
    // The tag is copied because it is a parameter of the outer lambda and is gone once the handler
    // is returned; mu and seen are shared by reference.
    return [&, tag](const MeshMessage& m) {
      std::lock_guard lk(mu);
      seen.push_back(tag + ":" + m.Origin);
    };
  };
  c.controller->RegisterHandler(MessageTypeAttackDetected, record("first"));
  c.controller->RegisterHandler(MessageTypeAttackDetected, record("second"));
  c.s1->RegisterHandler(MessageTypeAttackDetected, record("self"));
  // Gossip carries a broadcast on a few UDP rounds and gives no delivery
  // promise, so a loaded machine can lose one: broadcast again (a new
  // message each time) until one arrives.
  auto arrived = [&] {
    std::lock_guard lk(mu);
    return seen.size() >= 2;
  };
  // Up to ten broadcasts with a wait of 3 seconds after each, so about 30 seconds at worst. More
  // than two entries can arrive this way, hence the lower bounds on the size below.
  for (int i = 0; i < 10 && !arrived(); ++i) {
    c.s1->Broadcast(NewMeshMessage(MessageTypeAttackDetected, "s1", base::Json{{"target_ip", "1.2.3.4"}}));
    waitFor(arrived, std::chrono::seconds(3));
  }
  ASSERT_TRUE(arrived());
  // The sender's own copy, if it ever comes back, is not dispatched.
  c.s1->HandleRawMessage(NewMeshMessage(MessageTypeAttackDetected, "s1", nullptr).Encode());
  // Declared last, so the lock is released before the cluster's destructor stops the nodes; a
  // handler waiting for mu could otherwise hold up the stop.
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "first:s1");
  EXPECT_EQ(seen[1], "second:s1");
  for (auto& s : seen) EXPECT_NE(s.rfind("self", 0), 0u) << s;
}

TEST(Node, MitigationCommandOnlyFromControllerOnEncryptedMesh) {
  std::atomic<int> got{0};
  Cluster c;
  ASSERT_TRUE(waitFor([&] { return c.Converged(); }));
  c.s1->RegisterHandler(MessageTypeMitigationCommand, [&](const MeshMessage&) { ++got; });
  MitigationCommandPayload p{"block", "203.0.113.5", "", {}, "r1"};
  // From a sensor: refused.
  ASSERT_TRUE(waitFor([&] { return c.s2->MembersByRole(RoleSensor).size() == 2; }));
  c.s2->SendTo("s1", NewMeshMessage(MessageTypeMitigationCommand, "s2", p.ToJson()));
  // A forged origin that is no member: refused.
  c.s1->HandleRawMessage(NewMeshMessage(MessageTypeMitigationCommand, "ghost", p.ToJson()).Encode());
  // Both refusals must be in the log before the counter is read; otherwise a zero could just mean
  // that the command had not arrived yet.
  ASSERT_TRUE(waitFor([&] { return c.lines.Count("Refused mitigation command") >= 2; }));
  EXPECT_EQ(got.load(), 0);
  // From the controller: obeyed.
  c.controller->SendTo("s1", NewMeshMessage(MessageTypeMitigationCommand, "ctl", p.ToJson()));
  ASSERT_TRUE(waitFor([&] { return got.load() == 1; }));
}

TEST(Node, UnencryptedMeshRefusesMitigationCommands) {
  std::atomic<int> got{0};
  Cluster c("");
  ASSERT_TRUE(waitFor([&] { return c.Converged(); }));
  c.s1->RegisterHandler(MessageTypeMitigationCommand, [&](const MeshMessage&) { ++got; });
  // The sender is the controller, which the encrypted mesh obeys, so the missing key alone decides
  // the refusal.
  c.controller->SendTo("s1", NewMeshMessage(MessageTypeMitigationCommand, "ctl", base::Json::object()));
  ASSERT_TRUE(waitFor([&] { return c.lines.Count("Refused mitigation command: the mesh is not encrypted") >= 1; }));
  EXPECT_EQ(got.load(), 0);
}

TEST(Node, MalformedEnvelopesAreCountedAndHandlerFailuresContained) {
  Lines lines;
  Node n("n", RoleSensor, meshConfig({}, ""), lines.Logger());
  n.RegisterHandler("status_update", [](const MeshMessage&) { throw std::runtime_error("boom"); });
  n.HandleRawMessage("not json");
  n.HandleRawMessage(std::string(kMaxEnvelopeSize + 10, '{'));
  n.HandleRawMessage("");
  // Three bad inputs give a count of two: the empty message is not counted as dropped.
  EXPECT_EQ(n.DroppedMessages(), 2u);
  // The handler's exception must not leave HandleRawMessage, or the test would end here with an
  // error.
  n.HandleRawMessage(NewMeshMessage("status_update", "other", nullptr).Encode());
  EXPECT_EQ(lines.Count("Mesh message handler failed"), 1);
}

TEST(Node, KeyIsPaddedOrCutToThirtyTwoBytes) {
  // Ten characters are filled with 22 zero bytes to reach 32, and forty are cut to the first 32.
  EXPECT_EQ(GossipKey("0123456789"), std::string("0123456789") + std::string(22, '\0'));
  EXPECT_EQ(GossipKey(std::string(40, 'k')), std::string(32, 'k'));
  Lines lines;
  Node n("n", RoleSensor, meshConfig({}, "short"), lines.Logger());
  n.Start();
  EXPECT_EQ(lines.Count("Mesh encryption key is shorter than 32 bytes"), 1);
  EXPECT_EQ(lines.Count("short\""), 0);  // the key itself is never logged
  n.Stop();
}

TEST(Node, UnreachableSeedsLeaveTheNodeAlone) {
  Lines lines;
  Node n("n", RoleStandalone, meshConfig({"127.0.0.1:1"}, ""), lines.Logger());
  // A failed join is logged and does not make Start throw; the node then counts itself alone.
  n.Start();
  EXPECT_EQ(lines.Count("Failed to join some seed nodes"), 1);
  EXPECT_EQ(n.NumMembers(), 1);
  n.Stop();
  // A node that was not started has no members, not even itself, and must still accept Stop.
  Node idle("idle", RoleStandalone, meshConfig({}, ""), lines.Logger());
  EXPECT_TRUE(idle.Members().empty());
  EXPECT_THROW(idle.SendTo("x", NewMeshMessage("t", "idle", nullptr)), std::exception);
  idle.Stop();
}

TEST(StatusSyncManager, StatusUpdateGivesOneDebugLine) {
  Lines lines;
  Node n("n", RoleSensor, meshConfig({}, ""), lines.Logger());
  StatusSyncManager sync(n, lines.Logger());
  sync.Start();
  sync.BroadcastStatus();  // no provider: nothing
  n.HandleRawMessage(NewMeshMessage(MessageTypeStatusUpdate, "other", nullptr).Encode());
  EXPECT_EQ(lines.Count("Received status update from peer"), 1);
  EXPECT_EQ(lines.Count("\"origin\":\"other\""), 1);
  sync.Stop();
  EXPECT_EQ(lines.Count("Mesh sync manager stopped"), 1);
}

}  // namespace
}  // namespace torvane::mesh

namespace torvane::mesh {
namespace {

TEST(Node, RetransmittedEnvelopeIsHandledOnce) {
  Lines lines;
  Node n("n", RoleController, meshConfig({}, ""), lines.Logger());
  int calls = 0;
  n.RegisterHandler(MessageTypeAttackDetected, [&](const MeshMessage&) { ++calls; });
  std::string env = NewMeshMessage(MessageTypeAttackDetected, "s1", base::Json{{"target_ip", "t"}}).Encode();
  n.HandleRawMessage(env);
  // The identical text is dispatched once. The envelope from s2 has the same type and payload but
  // another origin, so recognising repeats by type and payload alone would wrongly swallow it.
  n.HandleRawMessage(env);
  EXPECT_EQ(calls, 1);
  n.HandleRawMessage(NewMeshMessage(MessageTypeAttackDetected, "s2", base::Json{{"target_ip", "t"}}).Encode());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace torvane::mesh
