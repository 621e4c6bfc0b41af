// Sessions with a real gobgpd on loopback: announcements arrive with their
// attributes, deletes withdraw, and the store survives session loss.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../support/gobgpd.h"
#include "base/error.h"
#include "bgp4/message.h"
#include "bgp4/server.h"

namespace bgp4 {
namespace {

using torvane::testing::Gobgpd;

constexpr uint32_t kAs = 65000;
const uint32_t kNextHop = *ParseIPv4("192.0.2.254");

Attributes blackholeAttrs() {
  Attributes a;
  a.nextHop = kNextHop;
  a.localPref = 100;
  a.communities = {kCommunityBlackhole};
  return a;
}

Attributes rateAttrs(float rate) {
  Attributes a;
  a.localPref = 100;
  a.extCommunities = {ExtendedCommunity::TrafficRate(0, rate)};
  return a;
}

Prefix host(const char* ip) { return Prefix{*ParseIPv4(ip), 32}; }

FlowSpecRule udpFromPort(const char* dst, uint16_t port) {
  FlowSpecRule r;
  r.components.push_back({kFlowDestPrefix, host(dst), {}});
  r.components.push_back({kFlowIPProtocol, {}, {{kNumEq, 17}}});
  r.components.push_back({kFlowSrcPort, {}, {{kNumEq, port}}});
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gobgpd_ = std::make_unique<Gobgpd>();
    server_ = std::make_unique<Server>(logging::Logger::Nop());
    server_->Start(GlobalConfig{kAs, "10.255.0.2", -1});
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (::testing::Test::HasFailure()) std::cerr << gobgpd_->Log() << "\n";
  }
  void addPeer(uint16_t hold = 3, uint16_t connectRetry = 1) {
    PeerConfig p;
    p.neighborAddress = "127.0.0.1";
    p.peerAs = kAs;
    p.holdTime = hold;
    p.keepaliveInterval = 1;
    p.connectRetry = connectRetry;
    p.remotePort = uint16_t(gobgpd_->BgpPort());
    p.localAddress = "127.0.0.2";
    server_->AddPeer(p);
  }
  bool established() {
    auto peers = server_->ListPeers();
    return !peers.empty() && peers[0].state == SessionState::Established && gobgpd_->NeighborState() == "established";
  }
  void waitEstablished() {
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return established(); })) << gobgpd_->Log();
  }

  std::unique_ptr<Gobgpd> gobgpd_;
  std::unique_ptr<Server> server_;
};

TEST_F(SessionTest, AnnouncesAndWithdrawsBothFamilies) {
  addPeer();
  waitEstablished();
  PathId bh = server_->AddPath(kIPv4Unicast, host("198.51.100.7"), blackholeAttrs());
  PathId fs = server_->AddPath(kIPv4FlowSpec, udpFromPort("198.51.100.7", 53), rateAttrs(12500000.0f));

  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1 && gobgpd_->RibSize("ipv4-flowspec") == 1; }));
  auto rib = gobgpd_->Rib("ipv4");
  ASSERT_TRUE(rib.contains("198.51.100.7/32")) << rib.dump();
  auto attrs = rib["198.51.100.7/32"][0]["attrs"];
  bool community = false, localPref = false, nextHop = false;
  for (const auto& a : attrs) {
    if (a.value("type", 0) == 8) community = a["communities"] == nlohmann::json::array({65535u * 65536u + 666u});
    if (a.value("type", 0) == 5) localPref = a["value"] == 100;
    if (a.value("type", 0) == 3) nextHop = a["nexthop"] == "192.0.2.254";
  }
  EXPECT_TRUE(community && localPref && nextHop) << attrs.dump();

  auto fsRib = gobgpd_->Rib("ipv4-flowspec");
  ASSERT_EQ(fsRib.size(), 1u) << fsRib.dump();
  const std::string key = fsRib.begin().key();
  EXPECT_NE(key.find("[destination: 198.51.100.7/32]"), std::string::npos) << key;
  EXPECT_NE(key.find("[protocol: ==udp]"), std::string::npos) << key;
  EXPECT_NE(key.find("[source-port: ==53]"), std::string::npos) << key;
  EXPECT_NE(fsRib.begin().value().dump().find("12500000"), std::string::npos) << fsRib.dump();

  auto peers = server_->ListPeers();
  ASSERT_EQ(peers.size(), 1u);
  ASSERT_EQ(peers[0].families.size(), 2u);
  EXPECT_EQ(peers[0].families[0].advertised, 1u);
  EXPECT_EQ(peers[0].families[1].advertised, 1u);
  EXPECT_GT(peers[0].sent.update, 0u);
  EXPECT_GT(peers[0].received.keepalive, 0u);
  EXPECT_FALSE(base::IsZero(peers[0].upSince));

  server_->DeletePath(bh);
  server_->DeletePath(fs);
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 0 && gobgpd_->RibSize("ipv4-flowspec") == 0; }));
  EXPECT_THROW(server_->DeletePath(bh), base::Error);
}

TEST_F(SessionTest, IdenticalNlriSupersedesOlderPath) {
  addPeer();
  PathId first = server_->AddPath(kIPv4FlowSpec, udpFromPort("198.51.100.8", 123), rateAttrs(0));
  PathId second = server_->AddPath(kIPv4FlowSpec, udpFromPort("198.51.100.8", 123), rateAttrs(1000.0f));
  EXPECT_EQ(server_->PathCount(), 1u);
  waitEstablished();
  ASSERT_TRUE(Gobgpd::WaitFor([&] {
    auto r = gobgpd_->Rib("ipv4-flowspec");
    return r.size() == 1 && r.dump().find("1000") != std::string::npos;
  })) << gobgpd_->Rib("ipv4-flowspec").dump();
  EXPECT_THROW(server_->DeletePath(first), base::Error);
  server_->DeletePath(second);
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4-flowspec") == 0; }));
}

TEST_F(SessionTest, PathsAddedBeforeSessionAndKeptAcrossRestart) {
  server_->AddPath(kIPv4Unicast, host("198.51.100.9"), blackholeAttrs());
  server_->AddPath(kIPv4FlowSpec, udpFromPort("198.51.100.9", 11211), rateAttrs(0));
  addPeer();
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1 && gobgpd_->RibSize("ipv4-flowspec") == 1; }));

  // A new gobgpd process starts with an empty table: what it holds later
  // was sent again on the new session.
  gobgpd_->Restart();
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1 && gobgpd_->RibSize("ipv4-flowspec") == 1; }))
      << gobgpd_->Log();
}

TEST_F(SessionTest, HoldTimerExpiresWhenPeerStopsAnswering) {
  addPeer(3);
  waitEstablished();
  gobgpd_->Pause();
  bool dropped = Gobgpd::WaitFor([&] {
    auto p = server_->ListPeers();
    return p[0].state != SessionState::Established && p[0].lastError == "hold timer expired";
  });
  gobgpd_->Resume();
  ASSERT_TRUE(dropped) << server_->ListPeers()[0].lastError;
  EXPECT_GE(server_->ListPeers()[0].sent.notification, 1u);
  // The session comes back once the peer answers again.
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return established(); }));
}

TEST_F(SessionTest, StopAfterWithdrawalLeavesNothingAnnounced) {
  addPeer();
  waitEstablished();
  PathId id = server_->AddPath(kIPv4Unicast, host("198.51.100.10"), blackholeAttrs());
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->RibSize("ipv4") == 1; }));
  server_->DeletePath(id);
  server_->Stop();
  server_.reset();
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return gobgpd_->NeighborState() != "established"; }));
  EXPECT_EQ(gobgpd_->RibSize("ipv4"), 0u);
}

// What the router says when it ends the session is kept: the shutdown
// communication of its Cease, quoted, for an administrative shutdown and
// an administrative reset.
TEST_F(SessionTest, TheRoutersShutdownCommunicationIsKeptAsTheLastError) {
  addPeer();
  struct Case {
    const char* command;
    const char* reason;
    const char* lastError;
  } cases[] = {
      {"shutdown", "maintenance-window-42",
       R"(received NOTIFICATION: cease: administrative shutdown: "maintenance-window-42")"},
      {"reset", "new filters \"edge\" \u2013 ok",
       "received NOTIFICATION: cease: administrative reset: \"new filters \\\"edge\\\" \u2013 ok\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    waitEstablished();
    gobgpd_->NeighborCommand(c.command, c.reason);
    EXPECT_TRUE(Gobgpd::WaitFor([&] { return server_->ListPeers()[0].lastError == c.lastError; }))
        << server_->ListPeers()[0].lastError;
    if (std::string(c.command) == "shutdown") gobgpd_->NeighborCommand("enable");
  }
}

// A restart: the old server ends its session with a Cease and the new one
// connects at once, while gobgpd, still idle after the Cease, closes the
// first connections unanswered. The new session is up within seconds, not
// after the connect-retry interval (a minute here).
TEST_F(SessionTest, ARouterStillEndingTheLastSessionIsTriedAgainWithinSeconds) {
  addPeer(3, 60);
  waitEstablished();
  server_->Stop();
  server_ = std::make_unique<Server>(logging::Logger::Nop());
  server_->Start(GlobalConfig{kAs, "10.255.0.2", -1});
  addPeer(3, 60);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return established(); }, std::chrono::seconds(45))) << gobgpd_->Log();
  EXPECT_GE(gobgpd_->LogCount("Closed an accepted connection"), 1u) << gobgpd_->Log();
  EXPECT_EQ(gobgpd_->LogCount("Peer Up"), 2u) << gobgpd_->Log();
}

// A neighbour at 127.0.0.1 that counts the connections it accepts and
// answers each with `answer` (given the socket and the connection's
// number, from 0) before closing it.
class CountingPeer {
 public:
  explicit CountingPeer(std::function<void(int fd, int n)> answer) : port_(torvane::testing::FreeTcpPort()) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0)
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        answer(fd, accepted++);
        close(fd);
      }
    });
  }
  ~CountingPeer() {
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  int port() const { return port_; }
  // Reads the speaker's OPEN whole, so a close after it sends no reset.
  static void readOpen(int fd) {
    uint8_t open[kMaxMessageSize];
    if (recv(fd, open, kHeaderSize, MSG_WAITALL) == ssize_t(kHeaderSize))
      recv(fd, open + kHeaderSize, size_t(open[16] << 8 | open[17]) - kHeaderSize, MSG_WAITALL);
  }
  static void send(int fd, const Bytes& b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

  std::atomic<int> accepted{0};

 private:
  int port_;
  int lfd_ = -1;
  std::thread thread_;
};

// A server with one neighbour, the peer, which it dials every minute.
void addSlowlyRetriedPeer(Server& server, const CountingPeer& peer) {
  server.Start(GlobalConfig{kAs, "10.255.0.2", -1});
  PeerConfig p;
  p.neighborAddress = "127.0.0.1";
  p.peerAs = kAs;
  p.holdTime = 3;
  p.connectRetry = 60;
  p.remotePort = uint16_t(peer.port());
  p.localAddress = "127.0.0.2";
  server.AddPeer(p);
}

// A peer that refuses every open, each way a router does (closing the
// connection unanswered, a Cease after our OPEN, resetting it), is tried
// again quickly ten times; then the connect-retry interval holds.
TEST(RefusedOpen, QuickTriesAreBoundedThenTheIntervalHolds) {
  CountingPeer peer([](int fd, int n) {
    switch (n % 3) {
      case 0:
        break;  // closed unanswered
      case 1:
        CountingPeer::readOpen(fd);
        CountingPeer::send(fd, EncodeNotification(NotificationMessage{kErrCease, kSubConnectionRejected, {}}));
        break;
      case 2: {
        linger l{1, 0};  // reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
  });
  Server server(logging::Logger::Nop());
  addSlowlyRetriedPeer(server, peer);
  // The first open and ten quick tries, each a second after the last.
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return peer.accepted >= 11; }, std::chrono::seconds(40))) << peer.accepted;
  // The twelfth waits the interval: it does not come within a few seconds.
  EXPECT_FALSE(Gobgpd::WaitFor([&] { return peer.accepted > 11; }, std::chrono::seconds(3))) << peer.accepted;
  EXPECT_EQ(server.ListPeers()[0].lastError, "received NOTIFICATION: cease: connection rejected");  // the last one's
  server.Stop();
}

// An open that we end ourselves (the peer's AS is not the configured one)
// is no refusal by a router still busy: the next try waits the interval.
TEST(RefusedOpen, AnOpenWeEndWaitsTheInterval) {
  CountingPeer peer([](int fd, int) {
    CountingPeer::readOpen(fd);
    CountingPeer::send(fd, EncodeOpen(OpenMessage{4, 65001, 3, *ParseIPv4("10.255.0.9"), {kIPv4Unicast}, true, true}));
    char b;
    while (recv(fd, &b, 1, 0) > 0) {  // until the speaker closes, after its NOTIFICATION
    }
  });
  Server server(logging::Logger::Nop());
  addSlowlyRetriedPeer(server, peer);
  ASSERT_TRUE(Gobgpd::WaitFor([&] {
    return server.ListPeers()[0].lastError == "peer AS 65001 does not match the configured 65000";
  })) << server.ListPeers()[0].lastError;
  EXPECT_FALSE(Gobgpd::WaitFor([&] { return peer.accepted > 1; }, std::chrono::seconds(3))) << peer.accepted;
  server.Stop();
}

// Connects from `from` to 127.0.0.2:port and reports whether the speaker
// closed the connection without a word.
bool closedWithoutReply(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  inet_pton(AF_INET, "127.0.0.2", &remote.sin_addr);
  remote.sin_port = htons(uint16_t(port));
  bool closed = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    char b;
    closed = recv(fd, &b, 1, 0) == 0;
  }
  close(fd);
  return closed;
}

// gobgpd connects to the listener (our own attempts go to a closed port, so
// the session can only be the accepted one); an unconfigured address is
// turned away.
TEST(ListeningServer, AcceptsConfiguredNeighbourOnly) {
  const int port = torvane::testing::FreeTcpPort();
  Gobgpd::Options opts;
  opts.passive = false;
  opts.remotePort = port;
  Gobgpd gobgpd(opts);
  Server server(logging::Logger::Nop());
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  PeerConfig p;
  p.neighborAddress = "127.0.0.1";
  p.peerAs = kAs;
  p.holdTime = 3;
  p.connectRetry = 1;
  p.remotePort = uint16_t(torvane::testing::FreeTcpPort());
  p.localAddress = "127.0.0.2";
  server.AddPeer(p);
  server.AddPath(kIPv4Unicast, host("198.51.100.11"), blackholeAttrs());
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return gobgpd.RibSize("ipv4") == 1; })) << gobgpd.Log();
  EXPECT_EQ(server.ListPeers()[0].state, SessionState::Established);

  EXPECT_TRUE(closedWithoutReply("127.0.0.3", port));
  EXPECT_EQ(server.ListPeers()[0].state, SessionState::Established);
  server.Stop();
}

TEST(ServerConfig, RefusesBadSettings) {
  Server s(logging::Logger::Nop());
  EXPECT_THROW(s.AddPeer(PeerConfig{"127.0.0.1", kAs}), base::Error);  // before Start
  EXPECT_THROW(s.Start(GlobalConfig{kAs, "10.0.0.256", -1}), base::Error);
  s.Start(GlobalConfig{kAs, "10.0.0.1", -1});
  PeerConfig p{"127.0.0.1", kAs};
  p.holdTime = 2;
  EXPECT_THROW(s.AddPeer(p), base::Error);
  p.holdTime = 90;
  p.neighborAddress = "127.0.0.01";
  EXPECT_THROW(s.AddPeer(p), base::Error);
  EXPECT_THROW(s.AddPath(Family{2, 1}, Prefix{}, Attributes{}), base::Error);
  EXPECT_THROW(s.AddPath(kIPv4Unicast, FlowSpecRule{}, Attributes{}), base::Error);
  s.Stop();
}

}  // namespace
}  // namespace bgp4
