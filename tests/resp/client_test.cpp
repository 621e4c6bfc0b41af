#include "resp/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/redis_server.h"
#include "resp/subscription.h"

namespace resp {
namespace {

using namespace std::chrono_literals;
using torvane::testing::RedisServer;

Options optionsFor(const RedisServer& server) {
  Options o;
  o.host = server.host();
  o.port = server.port();
  o.password = server.password();
  return o;
}

TEST(RespClientTest, ReplyTypesAndServerErrors) {
  RedisServer server;
  Client client(optionsFor(server));
  EXPECT_EQ(client.Command(1s, {"INCRBY", "n", "5"}).integer, 5);
  EXPECT_EQ(client.Command(1s, {"SET", "s", "a\0b"}).type, Reply::Type::Status);
  std::string binary("a\0b\r\nc", 6);
  client.Set(1s, "bin", binary, 0ms);
  EXPECT_EQ(client.Get(1s, "bin"), binary);  // values pass through unchanged
  EXPECT_FALSE(client.Get(1s, "missing").has_value());
  EXPECT_EQ(client.Del(1s, std::vector<std::string>{"n", "bin", "missing"}), 2);
  try {
    client.Command(1s, {"INCR", "s"});
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_NE(e.Text().find("not an integer"), std::string::npos) << e.Text();
  }
  // A server error does not poison the connection.
  client.Ping(1s);
}

TEST(RespClientTest, ConcurrentCallersShareASmallPool) {
  RedisServer server;
  auto o = optionsFor(server);
  o.poolSize = 2;
  Client client(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) client.Command(5s, {"INCR", "counter"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(client.Get(1s, "counter"), "1600");
  // The pool never held more connections than its size.
  std::string list = client.Command(1s, {"CLIENT", "LIST"}).str;
  size_t connections = 0;
  for (size_t pos = 0; (pos = list.find("id=", pos)) != std::string::npos; ++pos) ++connections;
  EXPECT_LE(connections, 2u) << list;
}

TEST(RespClientTest, ServerThatNeverAnswersTimesOut) {
  // A socket that listens but never reads: the connection completes in the
  // backlog and PING waits for a reply that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  Options o;
  o.port = ntohs(addr.sin_port);
  Client client(o);
  try {
    client.Ping(200ms);
    FAIL() << "expected a time-out";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "i/o timeout");
  }
  ::close(fd);
}

TEST(RespClientTest, LargeWriteToARestartedServerFailsWithoutKillingTheProcess) {
  RedisServer server;
  Client client(optionsFor(server));
  client.Ping(1s);
  server.Restart();
  // The pooled connection is dead; writing a large value to it fails with
  // a broken pipe, which must come back as an error, not a signal.
  std::string big(8 << 20, 'x');
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      client.Set(5s, "big", big, 0ms);
      break;
    } catch (const base::Error&) {
      ++failures;
    }
  }
  EXPECT_LE(failures, 1);
  EXPECT_EQ(client.Get(5s, "big")->size(), big.size());
}

TEST(RespClientTest, ClosedClientRefusesCommands) {
  RedisServer server;
  Client client(optionsFor(server));
  client.Ping(1s);
  client.Close();
  EXPECT_THROW(client.Ping(1s), base::Error);
  EXPECT_THROW(client.Subscribe({"c"}), base::Error);
}

TEST(RespSubscriptionTest, SeveralChannelsWithPassword) {
  RedisServer server("pw");
  Client client(optionsFor(server));
  auto sub = client.Subscribe({"a", "b"});
  ASSERT_TRUE(sub->WaitSubscriptions(1, 10s)) << sub->LastError().value_or("");
  client.Publish(1s, "b", "1");
  client.Publish(1s, "a", "2");
  auto m1 = sub->Receive(10000ms);
  auto m2 = sub->Receive(10000ms);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->channel, "b");
  EXPECT_EQ(m1->payload, "1");
  EXPECT_EQ(m2->channel, "a");
  EXPECT_EQ(m2->payload, "2");
}

TEST(RespSubscriptionTest, CloseEndsAReaderAndASubscriptionWithoutServer) {
  RedisServer server;
  auto o = optionsFor(server);
  server.Stop();
  Subscription sub(o, {"c"});
  // The reader blocks on the stream until Close ends it.
  std::thread reader([&] { EXPECT_FALSE(sub.Receive(std::stop_token{}).has_value()); });
  // A failed dial shows on the subscription.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!sub.LastError() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(sub.LastError().has_value());
  EXPECT_NE(sub.LastError()->find("connection refused"), std::string::npos) << *sub.LastError();
  sub.Close();
  reader.join();
  EXPECT_TRUE(sub.Closed());
  EXPECT_EQ(sub.Subscriptions(), 0u);
}

// A TCP relay to the server whose open connections can be made to go
// silent (bytes read and dropped, nothing closed): what a subscription sees
// when the network between it and the server is lost without a reset.
class SilencingRelay {
 public:
  explicit SilencingRelay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0) {
      ADD_FAILURE() << "relay cannot listen";
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~SilencingRelay() {
    acceptor_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_ = {};
    links_.clear();
    ::close(listen_);
  }
  int port() const { return port_; }
  // Every connection open now goes silent; later ones relay normally.
  void SilenceOpenConnections() { silencedBefore_.store(accepted_.load()); }

 private:
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      const uint64_t index = accepted_.fetch_add(1);
      links_.emplace_back([this, c, s, index](std::stop_token lst) { relay(lst, c, s, index); });
    }
  }
  void relay(std::stop_token st, int a, int b, uint64_t index) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (!st.stop_requested()) {
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) goto done;
        if (index >= silencedBefore_.load()) {
          [[maybe_unused]] ssize_t w = ::write(fds[1 - i].fd, buf, static_cast<size_t>(n));
        }
      }
    }
  done:
    ::close(a);
    ::close(b);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> silencedBefore_{0};
  std::vector<std::jthread> links_;  // touched by the acceptor only, then by the destructor
  std::jthread acceptor_;
};

TEST(RespSubscriptionTest, ASilentlyLostConnectionIsNoticedAndSubscribedAgain) {
  RedisServer server;
  SilencingRelay relay(server.port());
  Options o = optionsFor(server);
  o.port = relay.port();
  o.pingInterval = 200ms;
  o.pingTimeout = 300ms;
  Subscription sub(o, {"c"});
  ASSERT_TRUE(sub.WaitSubscriptions(1, 10s)) << sub.LastError().value_or("");

  relay.SilenceOpenConnections();
  ASSERT_TRUE(sub.WaitSubscriptions(2, 30s)) << sub.LastError().value_or("");
  ASSERT_TRUE(sub.LastError().has_value());
  EXPECT_EQ(*sub.LastError(), "no reply to PING within 300ms");

  Client direct(optionsFor(server));
  direct.Publish(1s, "c", "after");
  auto m = sub.Receive(10000ms);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, "after");
}

// Bytes the server has sent to all its clients so far.
uint64_t sentByServer(Client& client) {
  const std::string info = client.Command(5s, {"INFO", "stats"}).str;
  const std::string key = "total_net_output_bytes:";
  const auto at = info.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in INFO");
  return std::stoull(info.substr(at + key.size()));
}

// A reply that would cost more than the budget fails the command as soon
// as its header shows it; the rest is never read and the pool goes on with
// a fresh connection.
TEST(RespClientTest, RepliesOverTheBudgetFailAndThePoolRecovers) {
  RedisServer server;
  auto o = optionsFor(server);
  o.maxReplyBytes = 64 * 1024;
  o.poolSize = 1;
  Client client(o);
  client.Set(5s, "big", std::string(4 << 20, 'x'), 0ms);
  for (int i = 0; i < 2000; ++i) client.HSet(5s, "wide", "f" + std::to_string(i), "v");
  client.Set(5s, "small", "ok", 0ms);
  for (const auto& args : std::vector<std::vector<std::string>>{{"GET", "big"}, {"HGETALL", "wide"}}) {
    SCOPED_TRACE(args[0]);
    try {
      client.Command(5s, args);
      FAIL() << "expected the reply to be refused";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), "redis: reply larger than 65536 bytes");
    }
    EXPECT_EQ(client.Get(5s, "small"), "ok");
  }
}

// Fields beyond the bounds are counted and stay on the server: the bytes
// the server sends are those of the fields read, not of the large ones.
TEST(RespClientTest, BoundedHashReadLeavesLargeFieldsOnTheServer) {
  RedisServer server;
  Client client(optionsFor(server));
  constexpr size_t kEntry = 4096;
  const std::string huge(8 << 20, 'x');
  client.HSet(5s, "h", "a", "1");
  client.HSet(5s, "h", "b", std::string(kEntry, 'b'));      // at the bound: read
  client.HSet(5s, "h", "c", std::string(kEntry + 1, 'c'));  // one past it
  client.HSet(5s, "h", "d", huge);
  client.HSet(5s, "h", std::string(kEntry + 1, 'n'), "1");  // the name is too long
  struct Case {
    std::string name;
    size_t maxEntries, maxTotal;
    size_t read;
    uint64_t oversized, leftOut;
  };
  const std::vector<Case> cases = {
      {"entry bound only", 100, 1 << 20, 2, 3, 0},
      {"count bound", 1, 1 << 20, 1, 3, 1},
      {"total bound", 100, kEntry, 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = sentByServer(client);
    const BoundedHash got = client.HGetAllBounded(5s, "h", kEntry, c.maxEntries, c.maxTotal);
    const uint64_t sent = sentByServer(client) - before;
    EXPECT_EQ(got.entries.size(), c.read);
    EXPECT_EQ(got.oversized, c.oversized);
    EXPECT_EQ(got.leftOut, c.leftOut);
    for (const auto& [field, value] : got.entries) {
      EXPECT_LE(field.size(), kEntry);
      EXPECT_LE(value.size(), kEntry);
    }
    EXPECT_LT(sent, 64u * 1024) << "the large fields crossed the network";
  }
  EXPECT_TRUE(client.HGetAllBounded(5s, "missing", kEntry, 10, 1 << 20).entries.empty());
}

// Commands waiting for the reader are bounded in bytes as well as in
// count: the oldest give way, and what waits never exceeds the bound.
TEST(RespSubscriptionTest, QueueIsBoundedInBytes) {
  RedisServer server;
  auto o = optionsFor(server);
  o.maxQueuedBytes = 64 * 1024;
  o.maxMessageBytes = 8 * 1024;
  Client client(o);
  auto sub = client.Subscribe({"ch"});
  ASSERT_TRUE(sub->WaitSubscriptions(1, 10s)) << sub->LastError().value_or("");
  constexpr int kSent = 40;
  const size_t each = 4096 + 2;  // payload and channel name
  const size_t kept = o.maxQueuedBytes / each;
  for (int i = 0; i < kSent; ++i) {
    std::string payload = std::to_string(i);
    payload.resize(4096, '.');
    client.Publish(5s, "ch", payload);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sub->Dropped() < kSent - kept && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sub->Dropped(), kSent - kept);
  EXPECT_LE(sub->QueuedBytes(), o.maxQueuedBytes);
  for (size_t i = kSent - kept; i < kSent; ++i) {
    auto m = sub->Receive(10000ms);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload.substr(0, m->payload.find('.')), std::to_string(i));
  }
  EXPECT_EQ(sub->QueuedBytes(), 0u);
}

}  // namespace
}  // namespace resp
