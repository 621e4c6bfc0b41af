// Our member in a cluster of real serf agents on loopback (encrypted).
#include <gtest/gtest.h>

#include <memory>

#include "base/encoding.h"
#include "member_fixture.h"
#include "serf_agent.h"

namespace gossip::testing {
namespace {

using torvane::testing::SerfAgent;

class SerfCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    keyText = SerfAgent::Keygen();
    ASSERT_FALSE(keyText.empty());
    key = base::Base64Decode(keyText).value_or("");
    ASSERT_EQ(key.size(), 32u);
    n1 = std::make_unique<SerfAgent>(SerfAgent::Options{"n1", keyText, ""});
    n2 = std::make_unique<SerfAgent>(SerfAgent::Options{"n2", keyText, n1->Addr()});
    ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("n2") == "alive"; })) << n1->Log();
  }

  std::unique_ptr<TestMember> joinOurs(const std::string& name, std::vector<std::string> keys) {
    auto m = std::make_unique<TestMember>(name, std::move(keys));
    EXPECT_EQ(m->list->Join({n1->Addr()}), 1);
    return m;
  }

  std::string keyText, key;
  std::unique_ptr<SerfAgent> n1, n2;
};

TEST_F(SerfCluster, JoinSeesMembersAndStaysAlive) {
  auto ours = joinOurs("cpp1", {key});
  ASSERT_TRUE(WaitFor([&] { return ours->Sees("n1") && ours->Sees("n2"); })) << ours->rec.LogText();
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp1") == "alive" && n2->StatusOf("cpp1") == "alive"; }))
      << n1->Log();
  // Serve several rounds of probes from both agents, then check nobody
  // suspected us.
  ASSERT_TRUE(WaitFor([&] { return ours->list->GetStats().packetsReceived >= 25; }));
  // On a loaded machine a probe can time out and the agents suspect us for
  // a moment; we must refute it and stay alive, never be declared dead.
  EXPECT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp1") == "alive" && n2->StatusOf("cpp1") == "alive"; }))
      << n1->Log();
  EXPECT_EQ(n1->Log().find("Marking cpp1 as failed"), std::string::npos) << n1->Log();
  EXPECT_EQ(ours->list->GetStats().malformed, 0u) << ours->rec.LogText();
  EXPECT_EQ(ours->list->GetStats().decryptFailed, 0u);
  // A serf user event reaches us as a user message (serf type 3).
  ASSERT_EQ(n1->Event("big", std::string(300, 'a')), 0);
  ASSERT_TRUE(WaitFor([&] { return ours->rec.HasMessage(std::string(300, 'a')); })) << ours->rec.LogText();
  EXPECT_EQ(ours->list->GetStats().malformed, 0u);
}

TEST_F(SerfCluster, MetadataShowsAsSerfTags) {
  auto m = std::make_unique<TestMember>("cpp1", std::vector<std::string>{key});
  m->rec.meta = "hello";
  m->list->UpdateNode();
  ASSERT_EQ(m->list->Join({n1->Addr()}), 1);
  ASSERT_TRUE(SerfAgent::WaitFor([&] {
    for (const auto& mem : n1->Members())
      if (mem.value("name", "") == "cpp1" && mem["tags"].value("role", "") == "hello") return true;
    return false;
  })) << n1->Log();
}

constexpr std::chrono::seconds kDeathDeadline{90};

TEST_F(SerfCluster, KilledMembersAreDeclaredDeadByBoth) {
  auto ours = joinOurs("cpp1", {key});
  auto other = joinOurs("cpp2", {key});
  ASSERT_TRUE(WaitFor([&] { return ours->Sees("n2") && ours->Sees("cpp2"); }));
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp2") == "alive"; }));
  // A serf agent dies: we mark it dead, and so does the other agent.
  n2->Kill();
  // Unconfirmed suspicion runs to its longest timeout (6 x 4 probe
  // intervals) after a probe round; the deadline leaves room for a loaded
  // machine beyond that.
  ASSERT_TRUE(WaitFor([&] { return ours->StateOf("n2") == NodeState::Dead; }, kDeathDeadline)) << ours->rec.LogText();
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("n2") == "failed"; }));
  EXPECT_TRUE(WaitFor([&] { return ours->rec.HasEvent("leave:n2:dead"); }));
  // One of ours dies without leaving: serf and our other member mark it failed.
  // Ours may get there well before serf does and forgets a dead member
  // gossipToTheDeadTime later, so its leave event is what is checked.
  other.reset();
  ASSERT_TRUE(WaitFor([&] { return ours->rec.HasEvent("leave:cpp2:dead"); }, kDeathDeadline)) << ours->rec.LogText();
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp2") == "failed"; })) << n1->Log();
  EXPECT_EQ(n1->StatusOf("cpp1"), "alive");
}

TEST_F(SerfCluster, GracefulLeaveBothWays) {
  auto ours = joinOurs("cpp1", {key});
  ASSERT_TRUE(WaitFor([&] { return ours->Sees("n2"); }));
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp1") == "alive"; }));
  // serf leaves: we record it as left, not failed.
  n2->Leave();
  ASSERT_TRUE(WaitFor([&] { return ours->StateOf("n2") == NodeState::Left; })) << ours->rec.LogText();
  EXPECT_TRUE(WaitFor([&] { return ours->rec.HasEvent("leave:n2:left"); }));
  // We leave: serf drops us from the alive members at once (without serf's
  // own leave intent it shows the member as failed, not left).
  ours->list->Leave(std::chrono::seconds(5));
  ASSERT_TRUE(SerfAgent::WaitFor([&] { return n1->StatusOf("cpp1") != "alive"; }, std::chrono::seconds(10)));
  EXPECT_NE(n1->Log().find("cpp1"), std::string::npos);
  ours->list->Shutdown();
}

TEST_F(SerfCluster, WrongKeyAndPlaintextAreRefused) {
  std::string otherKey = base::Base64Decode(SerfAgent::Keygen()).value_or("");
  TestMember wrong("cpp-wrong", {otherKey});
  EXPECT_THROW(wrong.list->Join({n1->Addr()}), std::exception);
  TestMember plain("cpp-plain");
  EXPECT_THROW(plain.list->Join({n1->Addr()}), std::exception);
  ASSERT_TRUE(SerfAgent::WaitFor([&] {
    std::string log = n1->Log();
    return log.find("No installed keys could decrypt the message") != std::string::npos &&
           log.find("Encryption is configured but remote state is not encrypted") != std::string::npos;
  })) << n1->Log();
  EXPECT_EQ(n1->StatusOf("cpp-wrong"), "");
  EXPECT_EQ(n1->StatusOf("cpp-plain"), "");
  EXPECT_EQ(wrong.list->NumMembers(), 1);
  EXPECT_EQ(plain.list->NumMembers(), 1);
}

}  // namespace
}  // namespace gossip::testing
