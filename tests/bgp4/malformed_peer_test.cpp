// A scripted peer on loopback feeds the session malformed UPDATEs and
// headers: RFC 7606 errors are counted and the session stays up; a broken
// header ends it with the right NOTIFICATION. It also announces routes by
// the million: they are counted, bounded and their memory given back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "../support/gobgpd.h"
#include "../support/heap_usage.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "bgp4/message.h"
#include "bgp4/server.h"

namespace bgp4 {
namespace {

using torvane::testing::Gobgpd;

class ScriptedPeer {
 public:
  // Connected to the speaker's listener at 127.0.0.2:`port`, from 127.0.0.1.
  struct Dialing {};
  ScriptedPeer(Dialing, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot connect");
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Listening on 127.0.0.1:`port` for the speaker's connection.
  explicit ScriptedPeer(int port) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0)
      throw std::runtime_error("cannot listen");
  }
  ~ScriptedPeer() {
    if (fd_ >= 0) close(fd_);
    if (lfd_ >= 0) close(lfd_);
  }
  void accept() {
    fd_ = ::accept(lfd_, nullptr, nullptr);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Next whole message, or an empty one when the connection closed.
  Bytes read() {
    Bytes h(kHeaderSize);
    if (!readAll(h.data(), h.size())) return {};
    size_t len = size_t(h[16]) << 8 | h[17];
    h.resize(len);
    if (len > kHeaderSize && !readAll(h.data() + kHeaderSize, len - kHeaderSize)) return {};
    return h;
  }

 private:
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  int lfd_ = -1, fd_ = -1;
};

Bytes hexBytes(const std::string& h) {
  auto d = base::HexDecode(h);
  return Bytes(d->begin(), d->end());
}
Bytes update(const std::string& bodyHex) {
  Bytes b = hexBytes(std::string(32, 'f'));
  Bytes body = hexBytes(bodyHex);
  b.push_back(uint8_t((kHeaderSize + body.size()) >> 8));
  b.push_back(uint8_t(kHeaderSize + body.size()));
  b.push_back(2);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Answers the speaker's OPEN and waits until the session is up.
void openSession(ScriptedPeer& peer, Server& server) {
  Bytes open = peer.read();
  EXPECT_FALSE(open.empty());
  peer.send(EncodeOpen(OpenMessage{4, 65000, 0, *ParseIPv4("10.255.0.9"), {kIPv4Unicast, kIPv4FlowSpec}, true, true}));
  peer.send(EncodeKeepalive());
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state == SessionState::Established; }));
}

// A server with one neighbour, the scripted peer, whose session is up.
struct Session {
  explicit Session(uint32_t maxPrefixes = PeerConfig{}.maxPrefixes)
      : port(torvane::testing::FreeTcpPort()), peer(port), server(logging::Logger::Nop()) {
    server.Start(GlobalConfig{65000, "10.255.0.2", -1});
    PeerConfig p;
    p.neighborAddress = "127.0.0.1";
    p.peerAs = 65000;
    p.holdTime = 0;
    p.connectRetry = 1;
    p.remotePort = uint16_t(port);
    p.localAddress = "127.0.0.2";
    p.maxPrefixes = maxPrefixes;
    server.AddPeer(p);
    peer.accept();
    openSession(peer, server);
  }
  ~Session() { server.Stop(); }
  uint64_t received() { return server.ListPeers()[0].families[0].received; }

  int port;
  ScriptedPeer peer;
  Server server;
};

// UPDATEs announcing (or withdrawing) the /32s 10.0.0.0 + [first, first + n).
std::vector<Bytes> hostRoutes(uint32_t first, uint32_t n, bool withdraw) {
  Attributes attrs;
  attrs.nextHop = *ParseIPv4("10.255.0.9");
  attrs.localPref = 100;
  std::vector<std::string> nlris;
  nlris.reserve(n);
  for (uint32_t i = first; i < first + n; ++i) nlris.push_back(EncodeNlri(kIPv4Unicast, Prefix{0x0a000000u + i, 32}));
  return withdraw ? EncodeWithdraw(kIPv4Unicast, nlris) : EncodeAnnounce(kIPv4Unicast, attrs, nlris, true);
}

// A million host routes are counted while they are announced; repeating
// some counts them once; once all are withdrawn the count is 0 and the
// memory the table took is back.
TEST(MalformedPeer, AMillionRoutesAreCountedAndTheirMemoryGivenBackOnWithdrawal) {
  constexpr uint32_t kRoutes = 1'000'000;
  Session s;
  const auto announce = hostRoutes(0, kRoutes, false);
  const auto again = hostRoutes(0, 1000, false);
  const auto withdraw = hostRoutes(0, kRoutes, true);
  const size_t before = torvane::testing::HeapInUse();
  for (const auto& m : announce) s.peer.send(m);
  for (const auto& m : again) s.peer.send(m);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return s.server.ListPeers()[0].received.update == announce.size() + again.size(); },
                              std::chrono::seconds(120)));
  EXPECT_EQ(s.received(), kRoutes);
  const size_t held = torvane::testing::HeapInUse() - before;
  EXPECT_GT(held, size_t{kRoutes} * sizeof(uint64_t));  // the table is what took it

  for (const auto& m : withdraw) s.peer.send(m);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return s.received() == 0; }, std::chrono::seconds(120)));
  const size_t after = torvane::testing::HeapInUse();
  EXPECT_LT(after, before + held / 16) << "held " << held << " while announced";
  EXPECT_EQ(s.server.ListPeers()[0].state, SessionState::Established);
}

// One route past the bound ends the session with the Cease of RFC 4486,
// naming the family and the bound; the routes are forgotten.
TEST(MalformedPeer, RoutesPastTheBoundEndTheSessionWithCease) {
  constexpr uint32_t kMax = 1000;
  Session s(kMax);
  for (const auto& m : hostRoutes(0, kMax, false)) s.peer.send(m);
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return s.received() == kMax; }));
  EXPECT_EQ(s.server.ListPeers()[0].state, SessionState::Established);
  for (const auto& m : hostRoutes(kMax, 1, false)) s.peer.send(m);
  Bytes n;
  for (Bytes m = s.peer.read(); !m.empty(); m = s.peer.read())
    if (m[18] == uint8_t(MessageType::Notification)) n = m;
  ASSERT_EQ(n.size(), 28u);
  EXPECT_EQ(n[19], kErrCease);
  EXPECT_EQ(n[20], kSubMaxPrefixes);
  EXPECT_EQ(Bytes(n.begin() + 21, n.end()), (Bytes{0, 1, 1, 0, 0, 0x03, 0xe8}));
  EXPECT_TRUE(Gobgpd::WaitFor([&] {
    auto info = s.server.ListPeers()[0];
    return info.lastError.find("maximum number of prefixes reached") != std::string::npos &&
           info.families[0].received == 0;
  }));
}

TEST(MalformedPeer, CountsRecoverableErrorsAndClosesOnBrokenHeader) {
  const int port = torvane::testing::FreeTcpPort();
  ScriptedPeer peer(port);
  Server server(logging::Logger::Nop());
  server.Start(GlobalConfig{65000, "10.255.0.2", -1});
  PeerConfig p;
  p.neighborAddress = "127.0.0.1";
  p.peerAs = 65000;
  p.holdTime = 30;
  p.connectRetry = 1;
  p.remotePort = uint16_t(port);
  p.localAddress = "127.0.0.2";
  server.AddPeer(p);

  peer.accept();
  Bytes open = peer.read();
  ASSERT_FALSE(open.empty());
  ASSERT_EQ(open[18], uint8_t(MessageType::Open));
  peer.send(EncodeOpen(OpenMessage{4, 65000, 30, *ParseIPv4("10.255.0.9"), {kIPv4Unicast, kIPv4FlowSpec}, true, true}));
  peer.send(EncodeKeepalive());
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state == SessionState::Established; }));

  // ORIGIN 5 and a three-byte COMMUNITIES: the routes count as withdrawn.
  const std::string good =
      "40010100"
      "400200"
      "400304c00002fe"
      "40050400000064";
  peer.send(
      update("00000015"
             "40010105"
             "400200"
             "400304c00002fe"
             "40050400000064"
             "20c000020a"));
  peer.send(update("0000001b" + good +
                   "c00803ffff02"
                   "20c000020b"));
  peer.send(update("00000015" + good + "20c000020c"));  // well formed
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].families[0].received == 1; }));
  auto info = server.ListPeers()[0];
  EXPECT_EQ(info.malformedUpdates, 2u);
  EXPECT_EQ(info.received.update, 3u);
  EXPECT_EQ(info.state, SessionState::Established);

  Bytes bad = EncodeKeepalive();
  bad[0] = 0;
  peer.send(bad);
  Bytes n;
  for (Bytes m = peer.read(); !m.empty(); m = peer.read())
    if (m[18] == uint8_t(MessageType::Notification)) n = m;
  ASSERT_EQ(n.size(), 21u);
  EXPECT_EQ(n[19], kErrHeader);
  EXPECT_EQ(n[20], kSubNotSynchronized);
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].lastError == "bad marker"; }));
  server.Stop();
}

// The next NOTIFICATION the peer gets before the connection closes; empty
// when none comes.
Bytes notificationBeforeClose(ScriptedPeer& peer) {
  for (Bytes m = peer.read(); !m.empty(); m = peer.read())
    if (m[18] == uint8_t(MessageType::Notification)) return m;
  return {};
}

// An UPDATE with a well-known attribute we do not know ends the session;
// the NOTIFICATION carries that attribute alone, not the attributes around
// it, and the session's last error names it.
TEST(MalformedPeer, AnUnknownWellKnownAttributeIsSentBackAlone) {
  Session s;
  s.peer.send(
      update("00000019"
             "40010100"
             "400200"
             "400304c00002fe"
             "406301ff"
             "40050400000064"
             "20c000020a"));
  Bytes n = notificationBeforeClose(s.peer);
  ASSERT_EQ(n.size(), 25u) << s.server.ListPeers()[0].lastError;
  EXPECT_EQ(n[19], kErrUpdate);
  EXPECT_EQ(n[20], kSubUnrecognizedWellKnown);
  EXPECT_EQ(Bytes(n.begin() + 21, n.end()), hexBytes("406301ff"));
  EXPECT_TRUE(Gobgpd::WaitFor([&] {
    return s.server.ListPeers()[0].lastError == "unrecognized well-known attribute 99";
  })) << s.server.ListPeers()[0].lastError;
}

// A neighbour that announces more routes than it may is ended with the
// Cease and then held down: its connections are closed unanswered until
// the idle hold passes, which doubles when it does the same again and
// starts over once a session ends for another reason.
TEST(MalformedPeer, ANeighbourEndedForTooManyRoutesIsHeldDownLongerEachTime) {
  constexpr uint32_t kMax = 10;
  const int port = torvane::testing::FreeTcpPort();
  base::ManualClock clock;
  std::mutex mu;
  std::vector<int64_t> holds;  // idle_hold_seconds of each hold-down line
  logging::Logger logger({logging::Level::Info, "json", ""}, [&](std::string_view l) {
    auto j = nlohmann::json::parse(l);
    std::lock_guard g(mu);
    if (j["msg"] == "BGP neighbor held down after maximum-prefix Cease") holds.push_back(j["idle_hold_seconds"]);
  });
  Server server(logger, clock);
  server.Start(GlobalConfig{65000, "10.255.0.2", port, "127.0.0.2"});
  PeerConfig p;
  p.neighborAddress = "127.0.0.1";
  p.peerAs = 65000;
  p.holdTime = 0;
  p.connectRetry = 1;
  p.remotePort = uint16_t(torvane::testing::FreeTcpPort());  // nothing listens: only inbound sessions
  p.maxPrefixes = kMax;
  server.AddPeer(p);

  auto exceed = [&] {
    ScriptedPeer peer(ScriptedPeer::Dialing{}, port);
    openSession(peer, server);
    for (const auto& m : hostRoutes(0, kMax + 1, false)) peer.send(m);
    Bytes n = notificationBeforeClose(peer);
    ASSERT_GE(n.size(), 21u);
    EXPECT_EQ(n[19], kErrCease);
    EXPECT_EQ(n[20], kSubMaxPrefixes);
  };
  auto refused = [&] {
    ScriptedPeer peer(ScriptedPeer::Dialing{}, port);
    return peer.read().empty();  // closed before our OPEN
  };

  exceed();
  EXPECT_TRUE(refused());
  clock.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(refused());
  // Nor does the speaker try to connect: it stays idle while held down.
  EXPECT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state == SessionState::Idle; }));
  clock.Advance(std::chrono::seconds(1));
  exceed();  // the second time in a row: held down twice as long
  clock.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(refused());
  clock.Advance(std::chrono::seconds(60));
  {
    // A session that ends without passing the bound ends the doubling.
    ScriptedPeer peer(ScriptedPeer::Dialing{}, port);
    openSession(peer, server);
  }
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state != SessionState::Established; }));
  exceed();
  clock.Advance(std::chrono::seconds(60));
  exceed();
  std::lock_guard g(mu);
  EXPECT_EQ(holds, (std::vector<int64_t>{60, 120, 60, 120}));
}

}  // namespace
}  // namespace bgp4
