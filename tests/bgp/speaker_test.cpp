// The speaker against a real gobgpd: announcements with their attributes,
// withdrawal by rule name, the book, peer listing and Stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "../support/gobgpd.h"
#include "base/error.h"
#include "bgp/speaker.h"

namespace torvane::bgp {
namespace {

using torvane::testing::Gobgpd;

config::BGPConfig bgpConfig(std::vector<std::string> neighbors, int64_t hold = 9) {
  config::BGPConfig c;
  c.Enabled = true;
  c.LocalASN = 65000;
  c.RouterID = "192.0.2.254";  // also the next hop; gobgpd refuses 127.x
  c.Neighbors = std::move(neighbors);
  c.HoldTime = hold;
  return c;
}

struct LogLines {
  std::mutex mu;
  std::string text;
  logging::Logger logger() {
    return logging::Logger(logging::Options{}, [this](std::string_view l) {
      std::lock_guard g(mu);
      text += l;
    });
  }
  bool has(const std::string& s) {
    std::lock_guard g(mu);
    return text.find(s) != std::string::npos;
  }
};

models::ScrubRule synRule(std::string name, uint64_t bps) {
  models::ScrubRule r;
  r.TargetIP = "192.0.2.10";
  r.Protocol = "tcp";
  r.VectorType = "syn_flood";
  r.Action = "rate-limit";
  r.RateLimitBps = bps;
  r.RuleName = std::move(name);
  return r;
}

TEST(Speaker, BeforeStart) {
  auto cfg = bgpConfig({"127.0.0.1"});
  Speaker s(cfg, logging::Logger::Nop());
  EXPECT_THROW(s.AddBlackhole("192.0.2.10"), base::Error);
  EXPECT_THROW(s.AddFlowSpec(synRule("x", 0)), base::Error);
  EXPECT_TRUE(s.ListPeers().empty());
  EXPECT_FALSE(s.IsEstablished());
  EXPECT_EQ(
      s.GetStatus().dump(),
      R"({"enabled":true,"established":false,"local_asn":65000,"router_id":"192.0.2.254","active_paths":0,"peer_count":0})");
  s.Stop();
  EXPECT_THROW(s.Start(), base::Error);  // a stopped speaker stays stopped
}

TEST(Speaker, RefusesHoldTimesBelowThree) {
  for (int64_t hold : {1, 2, -1}) {
    auto cfg = bgpConfig({}, hold);
    Speaker s(cfg, logging::Logger::Nop());
    try {
      s.Start();
      ADD_FAILURE() << "hold time " << hold << " accepted";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("invalid hold time"), std::string::npos) << e.what();
    }
  }
}

TEST(Speaker, RefusesAListenPortOutOfRange) {
  // 4294967475 would narrow to 179 and listen there.
  for (int64_t port : {int64_t{-2}, int64_t{65536}, int64_t{4294967475}}) {
    auto cfg = bgpConfig({});
    cfg.ListenPort = port;
    Speaker s(cfg, logging::Logger::Nop());
    try {
      s.Start();
      ADD_FAILURE() << "listen port " << port << " accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to start BGP: invalid listen port " + std::to_string(port));
    }
  }
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(Speaker, ListensOnlyOnAPositivePort) {
  const int port = torvane::testing::FreeTcpPort();
  struct Case {
    int64_t listen;
    bool open;
  } cases[] = {{0, false}, {-1, false}, {port, true}};
  for (const auto& c : cases) {
    auto cfg = bgpConfig({});
    cfg.ListenPort = c.listen;
    Speaker s(cfg, logging::Logger::Nop());
    s.Start();
    EXPECT_EQ(accepts(port), c.open) << "listen_port " << c.listen;
    s.Stop();
  }
}

// Every session is internal: a router in another AS never comes up, and
// the peer's record says why, for the console's BGP page.
TEST(Speaker, APeerInAnotherASSaysWhyItsSessionClosed) {
  Gobgpd::Options o;
  o.as = 65000;
  Gobgpd gobgpd(o);
  auto cfg = bgpConfig({"127.0.0.1"});
  cfg.LocalASN = 65001;
  SpeakerOptions opts;
  opts.RemotePort = uint16_t(gobgpd.BgpPort());
  opts.LocalAddress = "127.0.0.2";
  opts.ConnectRetry = 1;
  Speaker s(cfg, logging::Logger::Nop(), opts);
  s.Start();
  ASSERT_TRUE(Gobgpd::WaitFor([&] {
    auto peers = s.ListPeers();
    return !peers.empty() && !peers[0].LastError.empty();
  })) << gobgpd.Log();
  const auto peer = s.ListPeers()[0];
  EXPECT_NE(peer.SessionState, "ESTABLISHED");
  // Either side may refuse first: our check of its OPEN, or its
  // NOTIFICATION about ours.
  EXPECT_THAT(peer.LastError,
              ::testing::AnyOf(::testing::HasSubstr("peer AS 65000 does not match the configured 65001"),
                               ::testing::HasSubstr("bad peer AS")))
      << peer.LastError;
  s.Stop();
}

class SpeakerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    gobgpd_ = std::make_unique<Gobgpd>();
    SpeakerOptions opts;
    opts.RemotePort = uint16_t(gobgpd_->BgpPort());
    opts.LocalAddress = "127.0.0.2";
    opts.ConnectRetry = 1;
    speaker_ = std::make_unique<Speaker>(cfg_, log_.logger(), opts);
    speaker_->Start();
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return speaker_->IsEstablished(); })) << gobgpd_->Log();
  }
  void TearDown() override {
    if (speaker_) speaker_->Stop();
  }
  nlohmann::json attr(const std::string& family, int type) {
    auto rib = gobgpd_->Rib(family);
    if (rib.empty()) return nullptr;
    for (const auto& a : rib.begin().value()[0]["attrs"])
      if (a.value("type", 0) == type) return a;
    return nullptr;
  }

  // A neighbour that is not an address is refused and the next one added.
  config::BGPConfig cfg_ = bgpConfig({"not-an-address", "127.0.0.1"});
  LogLines log_;
  std::unique_ptr<Gobgpd> gobgpd_;
  std::unique_ptr<Speaker> speaker_;
};

TEST_F(SpeakerSession, AnnouncesBooksAndWithdraws) {
  EXPECT_TRUE(log_.has(R"("msg":"Failed to add BGP peer")"));
  EXPECT_TRUE(log_.has(R"("neighbor":"not-an-address")"));

  auto peers = speaker_->ListPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].NeighborAddress, "127.0.0.1");
  EXPECT_EQ(peers[0].PeerASN, 65000u);
  EXPECT_EQ(peers[0].SessionState, "ESTABLISHED");
  EXPECT_GT(peers[0].Uptime, 0);
  ASSERT_EQ(peers[0].AfiSafis.size(), 2u);
  EXPECT_EQ(peers[0].AfiSafis[0].Family, "unicast");
  EXPECT_EQ(peers[0].AfiSafis[1].Family, "flow_spec_unicast");

  EXPECT_EQ(speaker_->AddBlackhole("192.0.2.10"), "NR-192.0.2.10");
  EXPECT_EQ(speaker_->AddFlowSpec(synRule("SCRUB-192-0-2-10-SYN", 8000000)), "SCRUB-192-0-2-10-SYN");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1 && gobgpd_->RibSize("ipv4-flowspec") == 1; }));
  EXPECT_TRUE(gobgpd_->Rib("ipv4").contains("192.0.2.10/32"));
  EXPECT_EQ(attr("ipv4", 8)["communities"], nlohmann::json::array({65535u << 16 | 666u}));
  EXPECT_EQ(attr("ipv4", 5)["value"], 100);
  EXPECT_EQ(attr("ipv4", 3)["nexthop"], "192.0.2.254");
  std::string rule = gobgpd_->Rib("ipv4-flowspec").begin().key();
  EXPECT_NE(rule.find("[destination: 192.0.2.10/32]"), std::string::npos) << rule;
  EXPECT_NE(rule.find("[protocol: ==tcp]"), std::string::npos) << rule;
  EXPECT_NE(rule.find("[tcp-flags: =S]"), std::string::npos) << rule;
  // 8 Mbit/s is 1,000,000 bytes per second.
  EXPECT_NE(attr("ipv4-flowspec", 16).dump().find("1000000"), std::string::npos) << attr("ipv4-flowspec", 16);

  Gobgpd::WaitFor([&] { return speaker_->ListPeers()[0].PrefixesSent == 2; });
  peers = speaker_->ListPeers();
  EXPECT_EQ(peers[0].PrefixesSent, 2u);
  EXPECT_EQ(peers[0].AfiSafis[0].Advertised, 1u);
  EXPECT_GT(peers[0].UpdatesSent, 0u);
  std::vector<std::string> keys;
  const base::Json peerJson = peers[0].ToJson();
  for (const auto& [k, v] : peerJson.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"neighbor_address", "peer_asn", "session_state", "uptime", "messages_sent",
                                            "messages_received", "prefixes_sent", "prefixes_received", "afi_safis",
                                            "admin_down", "keepalives_sent", "keepalives_recv", "updates_sent",
                                            "updates_recv", "notifications_sent", "notifications_recv"}));
  EXPECT_EQ(peers[0].ToJson()["afi_safis"][1].dump(),
            R"({"family":"flow_spec_unicast","advertised":1,"received":0,"accepted":0})");
  EXPECT_EQ(speaker_->GetStatus()["active_paths"], 2);
  EXPECT_EQ(speaker_->GetStatus()["peer_count"], 1);

  auto paths = speaker_->ListActivePaths();
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& p : paths) {
    auto j = p.ToJson();
    if (p.RuleName == "NR-192.0.2.10") {
      EXPECT_EQ(j.size(), 4u) << j.dump();  // rule_name, path_type, target_ip, created_at
      EXPECT_EQ(j["path_type"], "blackhole");
    } else {
      EXPECT_EQ(j["path_type"], "flowspec");
      EXPECT_EQ(j["action"], "rate-limit");
      EXPECT_EQ(j["protocol"], "tcp");
      EXPECT_FALSE(j.contains("source_port"));
    }
  }

  speaker_->removePath("NR-192.0.2.10");
  speaker_->removePath("NR-192.0.2.10");  // no longer booked: nothing to do
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 0; }));
  EXPECT_EQ(gobgpd_->RibSize("ipv4-flowspec"), 1u);

  speaker_->Stop();
  EXPECT_EQ(speaker_->ActivePathCount(), 0);
  EXPECT_THROW(speaker_->AddBlackhole("192.0.2.11"), base::Error);
  EXPECT_TRUE(Gobgpd::WaitFor(
      [&] { return gobgpd_->RibSize("ipv4-flowspec") == 0 && gobgpd_->NeighborState() != "established"; }));
}

// Two names with one match share the path: it stays announced until the
// last of them is removed.
TEST_F(SpeakerSession, NamesSharingAMatchKeepThePathUntilTheLastGoes) {
  speaker_->AddFlowSpec(synRule("A", 0));
  speaker_->AddFlowSpec(synRule("B", 0));  // same match: one path on the wire
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4-flowspec") == 1; }));
  EXPECT_EQ(speaker_->ActivePathCount(), 2);

  speaker_->removePath("A");
  // A later change reaches gobgpd, and the shared rule is still there.
  speaker_->AddBlackhole("192.0.2.20");
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1; }));
  EXPECT_EQ(gobgpd_->RibSize("ipv4-flowspec"), 1u);
  auto paths = speaker_->ListActivePaths();
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.RuleName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "NR-192.0.2.20"}));

  speaker_->removePath("B");
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4-flowspec") == 0; }));
  EXPECT_FALSE(log_.has(R"("msg":"Failed to withdraw BGP path")"));
}

// A name booked again with another match moves to the new path; the old
// one is withdrawn, so nothing is left on the routers without a name.
TEST_F(SpeakerSession, RebookingANameWithAnotherMatchWithdrawsTheOldPath) {
  struct Case {
    const char* name;
    bool sharedOld;  // another name also owns the old match
    size_t left;     // flowspec routes after the rebooking
  } cases[] = {{"sole owner", false, 1}, {"shared old match", true, 2}};
  for (const auto& c : cases) {
    speaker_->AddFlowSpec(synRule("A", 0));
    if (c.sharedOld) speaker_->AddFlowSpec(synRule("OTHER", 0));
    models::ScrubRule udp = synRule("A", 0);
    udp.Protocol = "udp";
    udp.VectorType = "udp_flood";
    udp.Action = "discard";
    speaker_->AddFlowSpec(udp);
    ASSERT_TRUE(Gobgpd::WaitFor([&] {
      auto rib = gobgpd_->Rib("ipv4-flowspec");
      bool hasUdp = false, hasTcp = false;
      for (const auto& [k, v] : rib.items()) {
        hasUdp = hasUdp || k.find("==udp") != std::string::npos;
        hasTcp = hasTcp || k.find("==tcp") != std::string::npos;
      }
      return rib.size() == c.left && hasUdp && hasTcp == c.sharedOld;
    })) << c.name
        << ": " << gobgpd_->Rib("ipv4-flowspec").dump();
    speaker_->removePath("A");
    speaker_->removePath("OTHER");
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4-flowspec") == 0; })) << c.name;
    EXPECT_EQ(speaker_->ActivePathCount(), 0) << c.name;
  }
}

}  // namespace
}  // namespace torvane::bgp
