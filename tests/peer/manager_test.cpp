// Peer managers on loopback: links, status, broadcasts, refusals of
// unknown hosts and bad frames, restart of a peer, registry discovery.
#include "peer/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "models/rule.h"
#include "peer/sync.h"
#include "redis/redis.h"
#include "resp/client.h"
#include "storage/database.h"
#include "storage/rules_db.h"
#include "peer_test_support.h"
#include "redis_server.h"
#include "temp_dir.h"

namespace torvane::peer {
namespace {

using namespace std::chrono_literals;
using test::Inbox;
using test::local;
using test::waitFor;
using testing::FreeTcpPort;

std::string errorOf(auto&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

StatusProvider statusOf(std::string name) {
  return [name] {
    EdgeStatusData s;
    s.Name = name;
    s.Region = "eu-test";
    s.APIPort = 8080;
    return std::optional<EdgeStatusData>(s);
  };
}

// A client socket from a chosen loopback source address.
int connectFrom(const char* source, int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, source, &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

// True once the peer has closed the socket (end of stream or reset).
bool closedByPeer(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string frame(const Message& m) { return EncodeFrame(m); }

std::string withLength(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Two managers that dial each other, both with `key` (empty: none).
struct Pair {
  Inbox inboxA, inboxB;
  int64_t portA = FreeTcpPort();
  std::unique_ptr<Manager> b;
  std::unique_ptr<Manager> a;
  explicit Pair(const std::string& key = "") {
    ManagerOptions o = test::quickOptions();
    o.sharedKey = key;
    b = std::make_unique<Manager>("edge-b", 0, std::vector<std::string>{local(portA)}, nullptr, logging::Logger::Nop(),
                                  base::SystemClock::Instance(), o);
    b->SetCommandHandler(inboxB.handler());
    b->SetStatusProvider(statusOf("edge-b"));
    b->Start();
    a = std::make_unique<Manager>("edge-a", portA, std::vector<std::string>{local(b->ListenPort())}, nullptr,
                                  logging::Logger::Nop(), base::SystemClock::Instance(), o);
    a->SetCommandHandler(inboxA.handler());
    a->SetStatusProvider(statusOf("edge-a"));
    a->Start();
  }
  bool linked() { return a->LinkedAddrs().size() == 1 && b->LinkedAddrs().size() == 1; }
};

TEST(PeerManager, LinksComeUpAndStatusAndBlocksFlowBothWays) {
  Pair p;
  ASSERT_TRUE(waitFor([&] { return p.linked(); }));
  ASSERT_TRUE(waitFor([&] { return p.a->GetEdgeStatus("edge-b") && p.b->GetEdgeStatus("edge-a"); }));
  const auto seen = p.a->GetEdgeStatus("edge-b");
  ASSERT_TRUE(seen->Status);
  EXPECT_EQ(seen->Status->Region, "eu-test");
  EXPECT_EQ(seen->Address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(p.a->ConnectedPeers().size(), 1u);
  // The status also travels the handler chain.
  // (The table is updated before the handler runs, so wait for it.)
  EXPECT_TRUE(waitFor([&] { return p.inboxA.count("edge_status") >= 1; }));

  p.a->BroadcastBlock("192.0.2.10", "filter", {"198.51.100.1"}, "req-1");
  ASSERT_TRUE(waitFor([&] { return p.inboxB.count("block") == 1; }));
  const auto block = p.inboxB.last("block");
  EXPECT_EQ(block->Origin, "edge-a");
  EXPECT_EQ(block->TargetIP, "192.0.2.10");
  EXPECT_EQ(block->Mode, "filter");
  EXPECT_EQ(block->SourceIPs, std::vector<std::string>{"198.51.100.1"});
  EXPECT_EQ(block->RequestID, "req-1");
  EXPECT_GT(block->Timestamp, 0);

  // By name: the status came over an accepted connection, the answer goes
  // over the link dialled to that host.
  Message req;
  req.Type = std::string(kTypeSyncRequest);
  p.b->SendToPeerByName("edge-a", req);
  ASSERT_TRUE(waitFor([&] { return p.inboxA.count("sync_request") == 1; }));
  EXPECT_EQ(errorOf([&] { p.b->SendToPeerByName("edge-x", req); }), "peer edge-x not found");
  EXPECT_EQ(errorOf([&] { p.b->SendToPeer("127.0.0.1:1", req); }), "peer 127.0.0.1:1 not connected");
}

TEST(PeerManager, OwnAddressIsNeverDialledAndOwnMessagesNeverDelivered) {
  const int64_t port = FreeTcpPort();
  Manager m("edge-a", port, {local(port), "127.0.0.1:9"}, nullptr, logging::Logger::Nop(),
            base::SystemClock::Instance(), test::quickOptions());
  struct Case {
    std::string addr;
    bool self;
  } cases[] = {
      {local(port), true},      {"localhost:" + std::to_string(port), true},   {"[::1]:" + std::to_string(port), true},
      {local(port + 1), false}, {"192.0.2.44:" + std::to_string(port), false}, {"no-port", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.isLocalAddr(c.addr), c.self) << c.addr;

  Inbox inbox;
  m.SetCommandHandler(inbox.handler());
  m.Start();
  // A connection from a known host carrying this edge's own name.
  Manager other("edge-b", 0, {local(port)}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(),
                test::quickOptions());
  other.Start();
  ASSERT_TRUE(waitFor([&] { return other.LinkedAddrs().size() == 1; }));
  Message forged;
  forged.Type = "block";
  forged.TargetIP = "192.0.2.1";
  other.BroadcastMessage(forged);  // origin edge-b: delivered
  ASSERT_TRUE(waitFor([&] { return inbox.count("block") == 1; }));
  // Written raw with origin edge-a: dropped.
  const int fd = connectFrom("127.0.0.1", port);
  Message own = forged;
  own.Origin = "edge-a";
  Message marker = forged;
  marker.Origin = "edge-c";
  marker.Type = "attack_detected";
  sendAll(fd, frame(own) + frame(marker));
  ASSERT_TRUE(waitFor([&] { return inbox.count("attack_detected") == 1; }));
  EXPECT_EQ(inbox.count("block"), 1u);
  ::close(fd);
  EXPECT_EQ(m.DialledAddrs(), std::vector<std::string>{"127.0.0.1:9"});
}

TEST(PeerManager, UnknownHostIsClosedUnread) {
  Inbox inbox;
  Manager m("edge-a", 0, {"127.0.0.1:9"}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(),
            test::quickOptions());
  m.SetCommandHandler(inbox.handler());
  m.Start();
  const int fd = connectFrom("127.0.0.5", m.ListenPort());
  Message msg;
  msg.Type = "block";
  msg.Origin = "intruder";
  msg.TargetIP = "192.0.2.1";
  sendAll(fd, frame(msg));
  EXPECT_TRUE(closedByPeer(fd));
  ::close(fd);
  ASSERT_TRUE(waitFor([&] { return m.Stats().InboundUnknownHost == 1; }));
  EXPECT_EQ(m.Stats().InboundAccepted, 0u);
  EXPECT_EQ(inbox.count("block"), 0u);
}

TEST(PeerManager, BadFrameClosesOnlyThatConnection) {
  Pair p;
  ASSERT_TRUE(waitFor([&] { return p.linked(); }));
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"oversize", std::string("\x00\x40\x00\x01", 4)},
      {"malformed", withLength("{nope")},
      {"wrong type", withLength(R"({"type":12345})")},
      {"empty", withLength("")},
  };
  uint64_t rejected = 0;
  for (const auto& c : cases) {
    const int fd = connectFrom("127.0.0.1", p.a->ListenPort());
    sendAll(fd, c.bytes);
    EXPECT_TRUE(closedByPeer(fd)) << c.name;
    ::close(fd);
    ++rejected;
    ASSERT_TRUE(waitFor([&] { return p.a->Stats().FramesRejected == rejected; }))
        << c.name << " " << p.a->Stats().FramesRejected;
    // The real link from edge-b goes on.
    const size_t before = p.inboxA.count("attack_detected");
    Message m;
    m.Type = "attack_detected";
    m.TargetIP = "192.0.2.7";
    p.b->BroadcastMessage(m);
    ASSERT_TRUE(waitFor([&] { return p.inboxA.count("attack_detected") == before + 1; })) << c.name;
  }
}

TEST(PeerManager, InboundConnectionsPerHostAreCapped) {
  ManagerOptions o = test::quickOptions();
  o.maxInboundPerHost = 2;
  Manager m("edge-a", 0, {"127.0.0.1:9"}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), o);
  m.Start();
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) fds.push_back(connectFrom("127.0.0.1", m.ListenPort()));
  ASSERT_TRUE(waitFor([&] { return m.Stats().InboundAccepted == 2; }));
  const int extra = connectFrom("127.0.0.1", m.ListenPort());
  EXPECT_TRUE(closedByPeer(extra));
  EXPECT_EQ(m.Stats().InboundOverLimit, 1u);
  ::close(extra);
  // One leaves: room for the next.
  ::close(fds.back());
  fds.pop_back();
  ASSERT_TRUE(waitFor([&] { return m.InboundCount() == 1; }));
  fds.push_back(connectFrom("127.0.0.1", m.ListenPort()));
  ASSERT_TRUE(waitFor([&] { return m.Stats().InboundAccepted == 3; }));
  for (int fd : fds) ::close(fd);
}

TEST(PeerManager, StatusTableIsCapped) {
  ManagerOptions o = test::quickOptions();
  o.maxEdgeStatuses = 2;
  Manager m("edge-a", 0, {}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), o);
  EdgeStatusData s;
  for (const char* name : {"e1", "e2", "e3", "e1"}) m.UpdateEdgeStatus(name, s, "127.0.0.1:1");
  EXPECT_EQ(m.ConnectedPeers().size(), 2u);
  EXPECT_FALSE(m.GetEdgeStatus("e3"));
  EXPECT_EQ(m.Stats().StatusesDropped, 1u);
  // A known name is still updated, and an empty address keeps the old one.
  s.Region = "later";
  m.UpdateEdgeStatus("e2", s, "");
  EXPECT_EQ(m.GetEdgeStatus("e2")->Status->Region, "later");
  EXPECT_EQ(m.GetEdgeStatus("e2")->Address, "127.0.0.1:1");
}

// An edge that stops reporting leaves the table three status intervals
// after its last status, and its place serves a new name.
TEST(PeerManager, SilentEdgesAreDroppedAfterThreeStatusIntervals) {
  base::ManualClock clock;
  ManagerOptions o = test::quickOptions();
  o.statusInterval = 30s;
  o.maxEdgeStatuses = 2;
  Manager m("edge-a", 0, {}, nullptr, logging::Logger::Nop(), clock, o);
  EdgeStatusData s;
  m.UpdateEdgeStatus("quiet", s, "127.0.0.1:1");
  clock.Advance(60s);
  m.UpdateEdgeStatus("talking", s, "127.0.0.1:2");
  struct Step {
    base::Duration advance;
    std::vector<std::string> listed;
  } steps[] = {
      {30s, {"quiet", "talking"}},  // exactly three intervals after its status
      {1s, {"talking"}},
      {59s, {"talking"}},
      {1s, {}},
  };
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& p : m.ConnectedPeers()) out.push_back(p.Address == "127.0.0.1:1" ? "quiet" : "talking");
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& st : steps) {
    clock.Advance(st.advance);
    EXPECT_EQ(listed(), st.listed);
    EXPECT_EQ(m.GetEdgeStatus("quiet").has_value(), std::count(st.listed.begin(), st.listed.end(), "quiet") == 1);
  }
  // The full table made room: both silent entries went, two new names fit.
  m.UpdateEdgeStatus("new-1", s, "127.0.0.1:3");
  m.UpdateEdgeStatus("new-2", s, "127.0.0.1:4");
  EXPECT_EQ(m.ConnectedPeers().size(), 2u);
  EXPECT_EQ(m.Stats().StatusesDropped, 0u);
  m.dropStaleStatuses();
  EXPECT_EQ(m.ConnectedPeers().size(), 2u);
}

TEST(PeerManager, LinkSurvivesAPeerRestart) {
  Pair p;
  ASSERT_TRUE(waitFor([&] { return p.linked(); }));
  const int64_t portB = p.b->ListenPort();
  p.b.reset();  // edge-b goes away
  ASSERT_TRUE(waitFor([&] { return p.a->LinkedAddrs().empty(); }));

  Inbox inbox;
  ManagerOptions o = test::quickOptions();
  auto again = std::make_unique<Manager>("edge-b", portB, std::vector<std::string>{local(p.portA)}, nullptr,
                                         logging::Logger::Nop(), base::SystemClock::Instance(), o);
  again->SetCommandHandler(inbox.handler());
  again->Start();
  ASSERT_TRUE(waitFor([&] { return p.a->LinkedAddrs().size() == 1; }));
  p.a->BroadcastBlock("192.0.2.20", "null-route", {}, "req-2");
  ASSERT_TRUE(waitFor([&] { return inbox.count("block") == 1; }));
  EXPECT_EQ(p.a->DialledAddrs().size(), 1u);  // the same link, dialled again
}

// The node's Redis settings for a test server.
config::RedisConfig registryConfig(const testing::RedisServer& server) {
  config::RedisConfig rc;
  rc.Enabled = true;
  rc.Host = server.host();
  rc.Port = server.port();
  return rc;
}

TEST(PeerManager, RegistryEntriesAreDiscoveredAndDeduplicated) {
  testing::RedisServer server;
  const config::RedisConfig rc = registryConfig(server);
  redis::RedisClient client(rc);
  client.HSet(5s, "peers", "edge-a", R"({"host":"10.9.9.9","port":9090,"region":"x","last_seen":1})");
  client.HSet(5s, "peers", "edge-b", R"({"host":"10.0.0.2","port":9090,"region":"x","last_seen":1})");
  client.HSet(5s, "peers", "edge-c", R"({"host":"2001:db8::3","port":"9091"})");
  client.HSet(5s, "peers", "edge-d", R"({"host":"","port":9090})");
  client.HSet(5s, "peers", "edge-e", R"({"host":"10.0.0.5","port":9090})");

  Manager m("edge-a", 9090, {"10.0.0.2:9090", "10.0.0.7:9092"}, &client, logging::Logger::Nop(),
            base::SystemClock::Instance(), test::quickOptions());
  auto addrs = m.discoverPeers();
  std::sort(addrs.begin(), addrs.end());
  // Its own entry is skipped though its address differs; an empty host gives nothing.
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.2:9090", "10.0.0.5:9090", "10.0.0.7:9092", "[2001:db8::3]:9091"}));

  // Without the registry the configured addresses still serve.
  server.Stop();
  auto fallback = m.discoverPeers();
  std::sort(fallback.begin(), fallback.end());
  EXPECT_EQ(fallback, (std::vector<std::string>{"10.0.0.2:9090", "10.0.0.7:9092"}));
}

// A registry entry far larger than any registry record (a 20 MiB value,
// or a name of 5 KiB) is skipped and counted on every pass without the node
// reading it: the server sends the small entries only.
TEST(PeerManager, OversizedRegistryEntriesAreSkippedUnread) {
  testing::RedisServer server;
  const config::RedisConfig rc = registryConfig(server);
  redis::RedisClient client(rc);
  resp::Options ro;
  ro.host = server.host();
  ro.port = server.port();
  ro.db = rc.DB;
  resp::Client raw(ro);
  auto sentByServer = [&] {
    const std::string info = raw.Command(5s, {"INFO", "stats"}).str;
    const std::string key = "total_net_output_bytes:";
    return std::stoull(info.substr(info.find(key) + key.size()));
  };
  std::string huge = R"({"host":"10.0.0.9","port":9090,"region":")";
  huge.resize(20 << 20, 'x');
  huge += "\"}";
  client.HSet(5s, "peers", "edge-big", huge);
  client.HSet(5s, "peers", std::string(5000, 'n'), R"({"host":"10.0.0.8","port":9090})");
  client.HSet(5s, "peers", "edge-b", R"({"host":"10.0.0.2","port":9090})");

  std::mutex mu;
  std::string logs;
  Manager m("edge-a", 9090, {}, &client,
            logging::Logger(logging::Options{},
                            [&](std::string_view l) {
                              std::lock_guard lk(mu);
                              logs += l;
                            }),
            base::SystemClock::Instance(), test::quickOptions());
  const uint64_t before = sentByServer();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(m.discoverPeers(), std::vector<std::string>{"10.0.0.2:9090"});
    EXPECT_EQ(m.Stats().RegistrySkipped, 2u);
  }
  EXPECT_LT(sentByServer() - before, 256u * 1024) << "an oversized entry crossed the network";
  std::lock_guard lk(mu);
  const std::string line = "\"msg\":\"Registry entries skipped: too large\"";
  ASSERT_NE(logs.find(line), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"oversized\":2"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(line, logs.find(line) + 1), std::string::npos) << "said once, not on every pass";
}

// A link is bound to the name its peer goes by; a process on the peer's
// host that gives another name is delivered unattributed and cannot be
// reached, nor asked, by that name.
TEST(PeerManager, NamesAreBoundToLinksAndMadeUpNamesStayUnattributed) {
  Pair p;
  ASSERT_TRUE(waitFor([&] { return p.linked(); }));
  const std::string linkB = local(p.b->ListenPort());
  // edge-b's heartbeats name its link before its first status.
  ASSERT_TRUE(waitFor([&] { return p.a->LinkOf("edge-b") == linkB; }));
  ASSERT_TRUE(waitFor([&] { return p.inboxA.count("edge_status") >= 1; }));
  EXPECT_EQ(p.inboxA.last("edge_status")->Link, linkB);

  const int fd = connectFrom("127.0.0.1", p.a->ListenPort());
  Message status;
  status.Type = std::string(kTypeEdgeStatus);
  status.Origin = "intruder";
  status.EdgeStatus = EdgeStatusData{};
  Message marker;
  marker.Type = std::string(kTypeAttackDetected);
  marker.Origin = "intruder";
  // The same name as the real peer, from its host: attributed like it (the
  // host is all that tells them apart).
  Message asB = marker;
  asB.Origin = "edge-b";
  asB.Type = std::string(kTypeAttackEnded);
  sendAll(fd, frame(status) + frame(marker) + frame(asB));
  ASSERT_TRUE(waitFor([&] { return p.inboxA.count("attack_detected") == 1 && p.inboxA.count("attack_ended") == 1; }));
  EXPECT_EQ(p.inboxA.last("attack_detected")->Link, "");
  EXPECT_EQ(p.inboxA.last("attack_ended")->Link, linkB);
  EXPECT_GE(p.a->Stats().Unattributed, 2u);
  // Its status is not kept, and no link reaches the name.
  EXPECT_FALSE(p.a->GetEdgeStatus("intruder"));
  EXPECT_EQ(p.a->LinkOf("intruder"), "");
  Message req;
  req.Type = std::string(kTypeSyncRequest);
  EXPECT_EQ(errorOf([&] { p.a->SendToPeerByName("intruder", req); }), "peer intruder not found");
  EXPECT_EQ(p.a->SendToPeerByName("edge-b", req), linkB);
  ::close(fd);
}

// The registry names its addresses: an entry of another port on the live
// peer's host (a stale or foreign one) neither takes the peer's name nor
// stops its sync, and a process giving the stale name from that host is
// not taken for it.
TEST(PeerManager, StaleRegistryEntryOnThePeersHostLeavesItsSyncWorking) {
  testing::RedisServer server;
  const config::RedisConfig rc = registryConfig(server);
  redis::RedisClient client(rc);

  struct Node {
    std::string name;
    torvane::testing::TempDir dir;
    storage::Database db{dir.file("torvane.db")};
    storage::RuleDBStore rules{db};
    std::unique_ptr<Manager> mgr;
    std::unique_ptr<SyncCoordinator> sync;
    Inbox inbox;
    void start(int64_t port, std::vector<std::string> peers, redis::RedisClient* registry) {
      mgr = std::make_unique<Manager>(name, port, std::move(peers), registry, logging::Logger::Nop(),
                                      base::SystemClock::Instance(), test::quickOptions());
      SyncSources src;
      src.Rules = &rules;
      Manager* m = mgr.get();
      sync = std::make_unique<SyncCoordinator>(
          [m](const std::string& edge, Message msg) { return m->SendToPeerByName(edge, std::move(msg)); }, src,
          logging::Logger::Nop());
      mgr->SetCommandHandler(sync->Wrap(inbox.handler()));
      mgr->SetStatusProvider(statusOf(name));
      mgr->Start();
    }
  };
  const base::Time past = base::SystemClock::Instance().Now() - 1h;
  auto rule = [&](const std::string& id) {
    models::Rule r;
    r.ID = id;
    r.Name = id;
    r.Action = models::RuleActionBlock;
    r.DestIP = "192.0.2.0/24";
    r.Direction = models::RuleDirectionInbound;
    r.Enabled = true;
    r.CreatedAt = r.UpdatedAt = past;
    return r;
  };
  Node a{"edge-a"}, b{"edge-b"};
  a.rules.Save(rule("rule-a"));
  b.rules.Save(rule("rule-b"));

  const int64_t portA = FreeTcpPort();
  b.start(0, {local(portA)}, nullptr);
  const std::string linkB = local(b.mgr->ListenPort());
  const std::string stale = local(FreeTcpPort());
  auto entry = [](const std::string& addr) {
    const auto hp = SplitHostPort(addr);
    return R"({"host":")" + hp->host + R"(","port":)" + hp->port + R"(,"region":"x","last_seen":1})";
  };
  client.HSet(5s, "peers", "edge-old", entry(stale));
  client.HSet(5s, "peers", "edge-b", entry(linkB));
  client.HSet(5s, "peers", "edge-a", entry(local(portA)));
  a.start(portA, {}, &client);

  ASSERT_TRUE(waitFor([&] {
    auto d = a.mgr->DialledAddrs();
    std::sort(d.begin(), d.end());
    auto want = std::vector<std::string>{linkB, stale};
    std::sort(want.begin(), want.end());
    return d == want;
  }));
  EXPECT_EQ(a.mgr->LinkOf("edge-b"), linkB);
  EXPECT_EQ(a.mgr->LinkOf("edge-old"), stale);

  // Both ways, the rules meet although a's registry lists two addresses on
  // b's host.
  auto ruleIDs = [](Node& n) {
    std::vector<std::string> ids;
    for (const auto& r : n.rules.List()) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> both{"rule-a", "rule-b"};
  ASSERT_TRUE(waitFor([&] { return ruleIDs(a) == both && ruleIDs(b) == both; }))
      << a.sync->Counters().SendFailures << " " << a.sync->Counters().Unsolicited;

  // The stale name given from b's host is not b's, nor the stale link's.
  const int fd = connectFrom("127.0.0.1", portA);
  Message status;
  status.Type = std::string(kTypeEdgeStatus);
  status.Origin = "edge-old";
  status.EdgeStatus = EdgeStatusData{};
  Message rules;
  rules.Type = std::string(kTypeSyncRules);
  rules.Origin = "edge-old";
  rules.SyncData = "[" + base::Dump(rule("rule-forged").ToJson()) + "]";
  rules.SyncChunk = rules.SyncTotal = 1;
  sendAll(fd, frame(status) + frame(rules));
  ASSERT_TRUE(waitFor([&] { return a.sync->Counters().Unsolicited >= 1; }));
  EXPECT_EQ(ruleIDs(a), both);
  ::close(fd);
  a.mgr->Stop();
  b.mgr->Stop();
}

// A registry of thousands of entries dials at most the cap, names those it
// left out, and keeps the process's threads bounded.
TEST(PeerManager, LargeRegistryIsDialledUpToTheCapWithBoundedThreads) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return static_cast<int64_t>(std::stoll(line.substr(8)));
    }
    return int64_t{-1};
  };
  testing::RedisServer server;
  const config::RedisConfig rc = registryConfig(server);
  redis::RedisClient client(rc);
  // Loopback addresses where nothing listens: every dial is refused at once.
  constexpr int kEntries = 5000;
  for (int i = 0; i < kEntries; ++i) {
    client.HSet(
        5s, "peers", "edge-" + std::to_string(i),
        R"({"host":"127.0.)" + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + R"(","port":9})");
  }
  std::mutex mu;
  std::string logs;
  ManagerOptions o = test::quickOptions();
  const int64_t before = threads();
  Manager m("edge-self", 0, {}, &client,
            logging::Logger(logging::Options{},
                            [&](std::string_view l) {
                              std::lock_guard lk(mu);
                              logs += l;
                            }),
            base::SystemClock::Instance(), o);
  m.Start();
  ASSERT_TRUE(waitFor([&] { return m.Stats().PeersLeftOut == kEntries - o.maxDialled; }));
  EXPECT_EQ(m.DialledAddrs().size(), o.maxDialled);
  // A few discovery passes and many refused dials later.
  ASSERT_TRUE(waitFor([&] { return m.Stats().DialFailures >= 3 * o.maxDialled; }));
  // The pool's workers and the manager's own tasks; no thread per address.
  const int64_t during = threads();
  ::testing::Test::RecordProperty("threads_added", std::to_string(during - before));
  EXPECT_LE(during - before, static_cast<int64_t>(o.maxDialWorkers) + 8)
      << during << " threads, " << before << " before";
  // The count is stored just before the line is written, by another thread.
  const std::string leftOutLine = "\"msg\":\"Peer addresses left out: too many peers to dial\"";
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return logs.find(leftOutLine) != std::string::npos;
  }));
  {
    std::lock_guard lk(mu);
    const auto at = logs.find(leftOutLine);
    EXPECT_NE(logs.find("\"left_out\":" + std::to_string(kEntries - o.maxDialled)), std::string::npos);
    // Said once, not on every pass.
    EXPECT_EQ(logs.find("\"msg\":\"Peer addresses left out", at + 1), std::string::npos);
  }
  m.Stop();
}

TEST(PeerManager, RegistryValuesReadAsText) {
  struct Case {
    std::string value, addr;
  } cases[] = {
      {R"({"host":"10.0.0.2","port":9090})", "10.0.0.2:9090"},
      {R"({ "port" : "9090" , "host" : "10.0.0.2" })", "10.0.0.2:9090"},
      {R"({"host":"::1","port":9090})", "[::1]:9090"},
      {R"({"host":"","port":9090})", ""},
      {R"({"host":"10.0.0.2"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractPeerAddr(c.value), c.addr) << c.value;
}

TEST(PeerManager, ListenFailureNamesTheAddress) {
  Manager first("edge-a", 0, {}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), test::quickOptions());
  first.Start();
  Manager second("edge-b", first.ListenPort(), {}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(),
                 test::quickOptions());
  const std::string err = errorOf([&] { second.Start(); });
  EXPECT_EQ(err.rfind("failed to listen on 127.0.0.1:" + std::to_string(first.ListenPort()) + ": ", 0), 0u) << err;
  // Sends find no links; Stop is harmless.
  second.BroadcastBlock("192.0.2.1", "", {}, "r");
  second.Stop();
}

}  // namespace
}  // namespace torvane::peer
