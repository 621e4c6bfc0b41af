// Our own members on loopback: join, gossip, failure detection, leave.
#include "gossip/memberlist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "heap_usage.h"
#include "tcp_from.h"
#include "member_fixture.h"

namespace gossip::testing {
namespace {

const std::string kKey(32, 'k');

TEST(Memberlist, ThreeMembersJoinAndExchangeBroadcasts) {
  TestMember a("a", {kKey}), b("b", {kKey}), c("c", {kKey});
  a.rec.meta = "meta-a";
  EXPECT_EQ(b.list->Join({a.Addr()}), 1);
  EXPECT_EQ(c.list->Join({b.Addr()}), 1);
  ASSERT_TRUE(
      WaitFor([&] { return a.list->NumMembers() == 3 && b.list->NumMembers() == 3 && c.list->NumMembers() == 3; }));
  EXPECT_TRUE(WaitFor([&] { return a.rec.HasEvent("join:c"); }));
  // Gossip promises no delivery: a broadcast goes out a bounded number of
  // times, which a loaded machine can lose. Queue it again until both saw it.
  bool delivered = false;
  for (int i = 0; i < 10 && !delivered; ++i) {
    c.rec.queue->Queue(std::make_shared<SimpleBroadcast>("", "hello from c"));
    delivered = WaitFor([&] { return a.rec.HasMessage("hello from c") && b.rec.HasMessage("hello from c"); },
                        std::chrono::seconds(10));
  }
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(c.rec.HasMessage("hello from c"));
}

TEST(Memberlist, DirectDatagramAndStreamMessages) {
  TestMember a("a", {kKey}), b("b", {kKey});
  b.list->SendBestEffort("127.0.0.1", a.list->Port(), "datagram");
  b.list->SendReliable("127.0.0.1", a.list->Port(), "stream");
  ASSERT_TRUE(WaitFor([&] { return a.rec.HasMessage("datagram") && a.rec.HasMessage("stream"); }));
}

TEST(Memberlist, ShutdownMemberIsDeclaredDead) {
  TestMember a("a"), b("b"), c("c");
  b.list->Join({a.Addr()});
  c.list->Join({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return a.list->NumMembers() == 3 && b.list->NumMembers() == 3; }));
  c.list->Shutdown();
  ASSERT_TRUE(WaitFor([&] { return a.StateOf("c") == NodeState::Dead && b.StateOf("c") == NodeState::Dead; }))
      << a.rec.LogText();
  // Events are delivered just after the table changes.
  EXPECT_TRUE(WaitFor([&] { return a.rec.HasEvent("leave:c:dead"); }));
  EXPECT_EQ(a.list->NumMembers(), 2);
}

TEST(Memberlist, GracefulLeaveIsLeftNotDead) {
  TestMember a("a"), b("b");
  b.list->Join({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return a.list->NumMembers() == 2; }));
  b.list->Leave(std::chrono::seconds(5));
  ASSERT_TRUE(WaitFor([&] { return a.StateOf("b") == NodeState::Left; }));
  EXPECT_TRUE(WaitFor([&] { return a.rec.HasEvent("leave:b:left"); }));
}

TEST(Memberlist, SuspectedMemberRefutes) {
  TestMember a("a"), b("b");
  b.list->Join({a.Addr()});
  ASSERT_TRUE(WaitFor([&] { return a.list->NumMembers() == 2; }));
  uint32_t before = b.list->LocalNode().incarnation;
  // An accusation about b, sent as if from a third member.
  std::string accuse = EncodeSuspect(Accusation{"z", before, "b"});
  // Deliver it as a plain datagram to b (unencrypted cluster).
  TestMember z("z");
  z.list->SendBestEffort("127.0.0.1", b.list->Port(), "x");  // warm-up, harmless
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(b.list->Port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, accuse.data(), accuse.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return b.list->LocalNode().incarnation > before; }));
  // a learns the refutation and keeps b alive.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& n : a.list->Members())
      if (n.name == "b" && n.incarnation > before) return true;
    return false;
  }));
  EXPECT_EQ(a.StateOf("b"), NodeState::Alive);
}

TEST(Memberlist, WrongKeyAndPlaintextAreRefused) {
  TestMember a("a", {kKey}), wrong("w", {std::string(32, 'z')}), plain("p");
  EXPECT_THROW(wrong.list->Join({a.Addr()}), std::exception);
  EXPECT_THROW(plain.list->Join({a.Addr()}), std::exception);
  EXPECT_EQ(a.list->NumMembers(), 1);
  EXPECT_GE(a.list->GetStats().decryptFailed, 2u);
}

TEST(Memberlist, JoinOfUnreachableSeedFails) {
  TestMember a("a");
  EXPECT_THROW(a.list->Join({"127.0.0.1:1"}), std::exception);
  EXPECT_THROW(a.list->Join({"not a host:99999"}), std::exception);
  EXPECT_EQ(a.list->NumMembers(), 1);
}

TEST(Memberlist, GarbageDatagramsAreCountedNotFatal) {
  TestMember a("a"), b("b");
  b.list->Join({a.Addr()});
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.list->Port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  using namespace std::string_literals;
  std::vector<std::string> junk = {"\x07\xff"s,
                                   "\x04\x81\xa3Vsn\xa3"
                                   "abc"s,
                                   "\x09\x82\xa4"
                                   "Algo\x00\xa3"
                                   "Buf\xa2zz"s,
                                   "\x0c\x00"s, "\xf4hello"s};
  for (auto& j : junk) ::sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return a.list->GetStats().malformed + a.list->GetStats().badChecksum >= junk.size(); }));
  EXPECT_TRUE(a.Sees("b"));
}

// Alive messages naming new members, as an outsider on a mesh without a key
// could send them, fill the table only up to its cap; a member already in it
// still updates.
TEST(Memberlist, MemberTableIsCappedKnownMembersStillUpdate) {
  constexpr size_t kCap = 8;
  TestMember a("a", {}, [](Config&c) { c.maxMembers = kCap; }), b("b");
  ASSERT_EQ(b.list->Join({a.Addr()}), 1);
  ASSERT_TRUE(WaitFor([&] { return a.Sees("b"); }));
  constexpr int kInjected = 200;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.list->Port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kInjected; ++i) {
    Alive al{IpFromText("127.0.0.1"), 1, "", "fake" + std::to_string(i), 9, Vsn{2, 2, 2, 2, 5, 5}};
    std::string msg = Encode(al);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  ::close(fd);
  const uint64_t refused = kInjected - (kCap - 2);
  ASSERT_TRUE(WaitFor([&] { return a.list->GetStats().membersRefused >= refused; }))
      << a.list->GetStats().membersRefused;
  EXPECT_EQ(a.list->GetStats().membersRefused, refused);
  EXPECT_EQ(a.list->AllNodes().size(), kCap);
  b.rec.meta = "updated";
  b.list->UpdateNode();
  ASSERT_TRUE(WaitFor([&] {
    for (auto& n : a.list->Members())
      if (n.name == "b" && n.meta == "updated") return true;
    return false;
  }));
  EXPECT_EQ(a.list->AllNodes().size(), kCap);
}

// 200 TCP connections held open from one address take only that address's
// share of the inbound slots: a join from another address goes through
// meanwhile, and the held ones are closed by the read deadline.
TEST(Memberlist, HeldConnectionsFromOneAddressDoNotBlockJoins) {
  TestMember a("a", {}, [](Config&c) { c.tcpTimeout = std::chrono::seconds(5); }), b("b");
  constexpr int kHeld = 200;
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(a.list->Port());
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    held.push_back(fd);
  }
  const uint64_t refused = kHeld - Config{}.maxInboundStreamsPerAddr;
  ASSERT_TRUE(WaitFor([&] { return a.list->GetStats().streamsRefused >= refused; }))
      << a.list->GetStats().streamsRefused;
  EXPECT_EQ(b.list->Join({a.Addr()}), 1);
  EXPECT_TRUE(WaitFor([&] { return a.Sees("b") && b.Sees("a"); }));
  EXPECT_EQ(a.list->GetStats().streamsRefused, refused);
  // Every held connection ends: the refused ones at once, the admitted ones
  // when their deadline passes.
  size_t closed = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (int& fd : held) {
      if (fd < 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        fd = -1;
        ++closed;
      }
    }
    return closed == held.size();
  })) << closed;
}

// Writes `head`, then junk until `total` bytes went out or the node closed
// the connection; then waits for the close. Returns whether the node ended it.
bool pushUntilClosed(int fd, const std::string& head, size_t total) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return true;
  static const std::string junk(64 * 1024, '\x5a');
  for (size_t sent = head.size(); sent < total;) {
    ssize_t n = ::send(fd, junk.data(), std::min(junk.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) return true;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return n == 0 || errno != EAGAIN;
  }
}

// The header of an encrypted stream message announcing `len` bytes.
std::string encryptedHeader(uint32_t len) {
  std::string h(1, static_cast<char>(MsgType::Encrypt));
  for (int k = 3; k >= 0; --k) h.push_back(static_cast<char>((len >> (8 * k)) & 0xff));
  return h;
}

// 128 outsiders, eight from each of sixteen addresses, each announce an
// encrypted push/pull of the largest allowed size and send junk for it as
// fast as the node reads. Every such message must be buffered whole before
// its key can be checked, so what the node holds comes out of the inbound
// budget: its peak stays within the total bound, the heap grows by no more
// than that, everything is given back, and a member with the key still
// joins afterwards.
TEST(Memberlist, NonMemberStreamsHoldNoMoreThanTheInboundBudget) {
  TestMember a("a", {kKey}, [](Config& c) { c.tcpTimeout = std::chrono::seconds(10); });
  const Config defaults;
  constexpr int kAddrs = 16;
  const int perAddr = defaults.maxInboundStreamsPerAddr;
  const std::string head = encryptedHeader(static_cast<uint32_t>(defaults.maxStreamBytes));
  const size_t total = head.size() + defaults.maxStreamBytes;

  const size_t heapBefore = torvane::testing::HeapInUse();
  std::atomic<size_t> heapPeak{heapBefore};
  std::atomic<bool> attacking{true};
  std::thread sampler([&] {
    while (attacking.load()) {
      size_t now = torvane::testing::HeapInUse();
      size_t seen = heapPeak.load();
      while (now > seen && !heapPeak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> ended{0};
  std::vector<std::thread> outsiders;
  for (int i = 0; i < kAddrs * perAddr; ++i) {
    outsiders.emplace_back([&, i] {
      int fd = torvane::testing::ConnectFrom("127.0.0." + std::to_string(2 + i / perAddr), a.list->Port());
      if (fd < 0) return;
      if (pushUntilClosed(fd, head, total)) ++ended;
      ::close(fd);
    });
  }
  for (auto& t : outsiders) t.join();
  attacking = false;
  sampler.join();

  const Stats st = a.list->GetStats();
  EXPECT_EQ(ended.load(), kAddrs * perAddr);
  EXPECT_LE(st.inboundBytesPeak, defaults.maxInboundBytes);
  EXPECT_GT(st.inboundBytesPeak, 0u);
  // Room beyond the budget for the threads' buffers and the node's own
  // bookkeeping; one of those messages buffered by each connection would be
  // 512 MiB.
  EXPECT_LT(heapPeak.load() - heapBefore, defaults.maxInboundBytes + 16 * 1024 * 1024)
      << "peak " << st.inboundBytesPeak << ", refused " << st.streamBytesRefused << ", undecryptable "
      << st.decryptFailed;
  ASSERT_TRUE(WaitFor([&] { return a.list->GetStats().inboundBytesHeld == 0; }));

  TestMember b("b", {kKey});
  EXPECT_EQ(b.list->Join({a.Addr()}), 1);
  EXPECT_TRUE(WaitFor([&] { return a.Sees("b") && b.Sees("a"); }));
}

// A stream message past maxStreamBytes is refused: an encrypted one by the
// length it announces, before any of its body is read; a plain one once the
// bytes buffered for it reach the bound.
TEST(Memberlist, OversizedStreamMessagesAreRefused) {
  constexpr size_t kMax = 64 * 1024;
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string head;
  };
  std::string plainUser = std::string("\x08\x81\xaaUserMsgLen\xce", 14);
  for (int k = 3; k >= 0; --k) plainUser.push_back(static_cast<char>(((kMax + 1) >> (8 * k)) & 0xff));
  const Case cases[] = {
      {"encrypted", {kKey}, encryptedHeader(kMax + 1)},
      {"plain", {}, plainUser},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestMember a("a", tc.keys, [](Config& c) { c.maxStreamBytes = kMax; });
    int fd = torvane::testing::ConnectFrom("127.0.0.2", a.list->Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pushUntilClosed(fd, tc.head, 4 * kMax));
    ::close(fd);
    ASSERT_TRUE(WaitFor([&] { return a.list->GetStats().streamsTooLarge == 1; }));
    // The buffer never passes the bound; while it grows, old and new exist.
    EXPECT_LE(a.list->GetStats().inboundBytesPeak, 2 * (kMax + 5));
    TestMember b("b", tc.keys);
    EXPECT_EQ(b.list->Join({a.Addr()}), 1);
  }
}

}  // namespace
}  // namespace gossip::testing
