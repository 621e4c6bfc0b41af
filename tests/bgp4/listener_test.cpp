// The listener under pressure: a neighbour opening many idle connections,
// accepts that keep failing, and sessions that close while paths are being
// added.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/gobgpd.h"
#include "base/clock.h"
#include "bgp4/message.h"
#include "bgp4/server.h"

namespace bgp4 {
namespace {

using torvane::testing::Gobgpd;

constexpr uint32_t kAs = 65000;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger({logging::Level::Debug, "json", ""}, [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  size_t count(std::string_view text) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
};

// A client socket bound to `from`, not yet connected.
int clientSocket(const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool connectTo(int fd, int port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &remote.sin_addr);
  remote.sin_port = htons(uint16_t(port));
  return connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
}

// The first byte of type the speaker sends: an OPEN's type (1), or -1 when
// the connection was closed without a word.
int firstMessageType(int fd) {
  uint8_t h[kHeaderSize];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t r = recv(fd, h + got, sizeof h - got, 0);
    if (r <= 0) return -1;
    got += size_t(r);
  }
  return h[18];
}

PeerConfig neighbour() {
  PeerConfig p;
  p.neighborAddress = "127.0.0.1";
  p.peerAs = kAs;
  p.holdTime = 30;
  p.connectRetry = 1;
  p.remotePort = uint16_t(torvane::testing::FreeTcpPort());  // nothing listens: outbound fails
  p.localAddress = "127.0.0.2";
  return p;
}

TEST(Listener, CapsInboundConnectionsPerNeighbour) {
  const int port = torvane::testing::FreeTcpPort();
  Lines log;
  Server server(log.logger());
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  server.AddPeer(neighbour());

  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(clientSocket("127.0.0.1"));
    ASSERT_TRUE(connectTo(fds.back(), port));
  }
  // The first two are served (each gets our OPEN); the rest are closed.
  std::vector<int> types;
  for (int fd : fds) types.push_back(firstMessageType(fd));
  EXPECT_EQ(types, (std::vector<int>{1, 1, -1, -1, -1}));
  EXPECT_EQ(log.count("too many inbound connections from neighbor"), 3u);

  // Once one closes, a new connection is served again.
  close(fds[0]);
  ASSERT_TRUE(Gobgpd::WaitFor([&] {
    int fd = clientSocket("127.0.0.1");
    bool served = connectTo(fd, port) && firstMessageType(fd) == 1;
    close(fd);
    return served;
  }));
  for (size_t i = 1; i < fds.size(); ++i) close(fds[i]);
  server.Stop();
}

// The listening socket of the server: the descriptor bound to
// 127.0.0.2:port that listens.
int listeningFd(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != port || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0) continue;
    if (listening) return fd;
  }
  return -1;
}

// A listener whose accepts fail at once, again and again (here a socket
// shut down under it, as with descriptors run out): it backs off and says
// so once instead of spinning silently, and still stops.
TEST(Listener, BacksOffAndLogsOnceWhenAcceptsKeepFailing) {
  const int port = torvane::testing::FreeTcpPort();
  Lines log;
  Server server(log.logger());
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  server.AddPeer(neighbour());
  const int fd = listeningFd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  // Several retries while the failure lasts (the wait doubles up to two
  // seconds), each failing the same way without a new line.
  ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.AcceptErrors() >= 4; }));
  EXPECT_EQ(log.count("cannot accept connections"), 1u);
  server.Stop();
}

// 20,000 connections from an address that is no neighbour, one a
// millisecond: each is closed unanswered, and the log gets a line when
// they start and one per ten seconds while they go on, each counting the
// refusals left out before it.
TEST(Listener, RefusalsOfUnconfiguredAddressesAreLoggedAFewLinesWithCounts) {
  constexpr int kConnections = 20'000;
  const int port = torvane::testing::FreeTcpPort();
  base::ManualClock clock;
  Lines log;
  Server server(log.logger(), clock);
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  server.AddPeer(neighbour());
  auto refusedOnce = [&] {
    int fd = clientSocket("127.0.0.3");
    bool closed = connectTo(fd, port) && firstMessageType(fd) == -1;
    close(fd);
    return closed;
  };
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(refusedOnce()) << i;
    clock.Advance(std::chrono::milliseconds(1));
  }
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(refusedOnce());  // the next one, after a quiet minute, says how many the last line left out

  std::vector<uint64_t> unlogged;
  {
    std::lock_guard g(log.mu);
    for (const auto& l : log.lines) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] != "BGP connection refused from unconfigured address") continue;
      EXPECT_EQ(j["remote"], "127.0.0.3");
      unlogged.push_back(j["unlogged"]);
    }
  }
  EXPECT_EQ(unlogged, (std::vector<uint64_t>{0, 9'999, 9'999}));
  server.Stop();
}

// A neighbour that keeps opening sessions the speaker must end for one
// reason (here a wrong AS, at every connect retry) gets one line for it,
// then one a minute at most, each counting the ones it left out; a new
// reason is logged at once, and so is the old one when it comes back.
TEST(Listener, ARepeatedSessionCloseReasonIsLoggedOnceAMinuteWithACount) {
  const int port = torvane::testing::FreeTcpPort();
  base::ManualClock clock;
  Lines log;
  Server server(log.logger(), clock);
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  server.AddPeer(neighbour());
  // One session from the neighbour with that OPEN, read until the speaker
  // has closed it (its line is out by then).
  auto endedSession = [&](uint32_t as, const char* bgpId) {
    int fd = clientSocket("127.0.0.1");
    bool served = connectTo(fd, port) && firstMessageType(fd) == 1;
    auto open = EncodeOpen(OpenMessage{4, as, 30, *ParseIPv4(bgpId), {kIPv4Unicast}, true, true});
    served = served && send(fd, open.data(), open.size(), MSG_NOSIGNAL) == ssize_t(open.size());
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
    return served;
  };
  const std::string wrongAs = "peer AS 65001 does not match the configured 65000";
  const std::string ownId = "peer has our BGP identifier";
  struct Step {
    uint32_t as;
    const char* bgpId;
    std::chrono::seconds advanceAfter;
  };
  const Step steps[] = {
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},  // logged
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},
      {kAs + 1, "10.255.0.9", std::chrono::seconds(10)},
      {kAs + 1, "10.255.0.9", std::chrono::seconds(1)},  // a minute after the first line: logged, 5 left out
      {kAs + 1, "10.255.0.9", std::chrono::seconds(1)},
      {kAs, "10.255.0.2", std::chrono::seconds(1)},      // a new reason: logged at once
      {kAs + 1, "10.255.0.9", std::chrono::seconds(1)},  // the old one again: logged at once
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(endedSession(st.as, st.bgpId));
    clock.Advance(st.advanceAfter);
  }

  std::vector<std::pair<std::string, uint64_t>> logged;
  {
    std::lock_guard g(log.mu);
    for (const auto& l : log.lines) {
      auto j = nlohmann::json::parse(l);
      if (j["msg"] != "BGP session closed") continue;
      EXPECT_EQ(j["neighbor"], "127.0.0.1");
      EXPECT_EQ(j["level"], "warn");
      logged.emplace_back(j["reason"], j["unlogged"]);
    }
  }
  using Line = std::pair<std::string, uint64_t>;
  EXPECT_EQ(logged, (std::vector<Line>{{wrongAs, 0}, {wrongAs, 5}, {ownId, 0}, {wrongAs, 0}}));
  server.Stop();
}

// Paths keep being added while the neighbour's sessions come and go: the
// wake-ups posted for a session that has closed must not touch its state.
TEST(Listener, PathsAddedWhileSessionsClose) {
  const int port = torvane::testing::FreeTcpPort();
  Server server(logging::Logger::Nop());
  server.Start(GlobalConfig{kAs, "10.255.0.2", port, "127.0.0.2"});
  server.AddPeer(neighbour());

  std::atomic<bool> done{false};
  std::thread adder([&] {
    Attributes a;
    a.nextHop = *ParseIPv4("192.0.2.254");
    a.localPref = 100;
    uint32_t i = 0;
    while (!done) {
      PathId id = server.AddPath(kIPv4Unicast, Prefix{0x0a000000 + (i++ % 4096), 32}, a);
      if (i % 2 == 0) server.DeletePath(id);
    }
  });
  for (int round = 0; round < 20; ++round) {
    int fd = clientSocket("127.0.0.1");
    ASSERT_TRUE(connectTo(fd, port));
    ASSERT_EQ(firstMessageType(fd), 1);
    auto open = EncodeOpen(OpenMessage{4, kAs, 30, *ParseIPv4("10.255.0.9"), {kIPv4Unicast}, true, true});
    ASSERT_EQ(send(fd, open.data(), open.size(), MSG_NOSIGNAL), ssize_t(open.size()));
    auto ka = EncodeKeepalive();
    ASSERT_EQ(send(fd, ka.data(), ka.size(), MSG_NOSIGNAL), ssize_t(ka.size()));
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state == SessionState::Established; }));
    // Read a little of the flood of updates, then drop the session.
    char buf[4096];
    (void)recv(fd, buf, sizeof buf, 0);
    close(fd);
    ASSERT_TRUE(Gobgpd::WaitFor([&] { return server.ListPeers()[0].state != SessionState::Established; }));
  }
  done = true;
  adder.join();
  server.Stop();
}

}  // namespace
}  // namespace bgp4
