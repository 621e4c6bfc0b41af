#include "gossip/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "gossip/broadcast_queue.h"
#include "gossip/keyring.h"
#include "gossip/msgpack.h"

namespace gossip {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Msgpack, PingKeysInByteOrderAndRawStrings) {
  Ping p{"n2", 7, std::string("\x7f\x00\x00\x01", 4), "n1", 17946};
  std::string m = Encode(p);
  EXPECT_EQ(m[0], 0);
  // map of 5; "Node" as fixraw a4; value "n2" a2
  EXPECT_EQ(hex(m.substr(0, 8)), "0085a44e6f6465a2");
  EXPECT_EQ(m.find("\xd9"), std::string::npos);
  Ping back;
  ASSERT_TRUE(Decode(std::string_view(m).substr(1), back));
  EXPECT_EQ(back.node, "n2");
  EXPECT_EQ(back.seqNo, 7u);
  EXPECT_EQ(back.sourcePort, 17946);
  EXPECT_EQ(IpToText(back.sourceAddr), "127.0.0.1");
}

TEST(Msgpack, AliveVsnIsSixByteRawAndEmptyMetaIsNil) {
  Alive a{std::string("\x7f\x00\x00\x09", 4), 3, "", "cpp1", 27946, Vsn{1, 5, 2, 2, 5, 5}};
  std::string m = Encode(a);
  EXPECT_NE(m.find("\xa6\x01\x05\x02\x02\x05\x05"), std::string::npos);
  EXPECT_NE(m.find("\xa4Meta\xc0"), std::string::npos);
  Alive back;
  ASSERT_TRUE(Decode(std::string_view(m).substr(1), back));
  EXPECT_EQ(back.vsn, a.vsn);
  EXPECT_EQ(back.port, 27946);
  EXPECT_EQ(back.incarnation, 3u);
}

TEST(Msgpack, DecoderAcceptsStr8BinAndWideIntegers) {
  // {"Node": str8 "x", "SeqNo": uint64 9, "SourceAddr": bin8 4 bytes}
  std::string body = "\x83\xa4Node\xd9\x01x\xa5SeqNo\xcf";
  body += std::string("\x00\x00\x00\x00\x00\x00\x00\x09", 8);
  body += "\xaaSourceAddr\xc4\x04";
  body += std::string("\x7f\x00\x00\x01", 4);
  Ping p;
  ASSERT_TRUE(Decode(body, p));
  EXPECT_EQ(p.node, "x");
  EXPECT_EQ(p.seqNo, 9u);
  EXPECT_EQ(p.sourceAddr.size(), 4u);
}

TEST(Msgpack, MalformedAndTruncatedInputIsRefused) {
  std::string good = Encode(Ping{"n", 1, {}, {}, 0}).substr(1);
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Ping p;
    EXPECT_FALSE(Decode(std::string_view(good).substr(0, cut), p)) << cut;
  }
  // A map header claiming a billion entries must not allocate them.
  std::string huge = "\xdf\x40\x00\x00\x00";
  size_t pos = 0;
  msgpack::Value v;
  EXPECT_NE(msgpack::Decode(huge, pos, v), msgpack::Status::Ok);
  // Deep nesting is bounded.
  std::string deep(200, '\x91');
  pos = 0;
  EXPECT_EQ(msgpack::Decode(deep, pos, v), msgpack::Status::Malformed);
}

TEST(Msgpack, RandomBytesNeverCrashTheDecoders) {
  std::mt19937 rng(42);
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 64, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    Ping p;
    Alive a;
    Accusation d;
    IndirectPing ip;
    (void)Decode(s, p);
    (void)Decode(s, a);
    (void)Decode(s, d);
    (void)Decode(s, ip);
    PushPullHeader h;
    std::vector<PushNodeState> nodes;
    std::string user;
    (void)DecodePushPull("\x06" + s, h, nodes, user);
    size_t len;
    (void)StreamMessageLength(s, len);
    (void)LzwDecompress(s, 1 << 16);
    std::vector<std::string_view> parts;
    bool truncated;
    (void)SplitCompound(s, parts, truncated);
  }
}

TEST(Compound, SplitsPartsAndReportsTruncation) {
  std::string c = EncodeCompound({"abc", "de"});
  std::vector<std::string_view> parts;
  bool truncated = false;
  ASSERT_TRUE(SplitCompound(std::string_view(c).substr(1), parts, truncated));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "abc");
  EXPECT_EQ(parts[1], "de");
  EXPECT_FALSE(truncated);
  ASSERT_TRUE(SplitCompound(std::string_view(c).substr(1, c.size() - 2), parts, truncated));
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_TRUE(truncated);
}

TEST(Crc, WrapAndCheck) {
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
  std::string w = WrapCrc("hello");
  auto inner = UnwrapCrc(w);
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, "hello");
  w.back() ^= 1;
  EXPECT_FALSE(UnwrapCrc(w));
}

TEST(Lzw, RoundTripsAcrossDictionaryResets) {
  std::mt19937 rng(7);
  for (size_t size : {0u, 1u, 2u, 300u, 5000u, 40000u}) {
    std::string s(size, '\0');
    // Mixed text so the dictionary grows, fills and is reset several times.
    for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>(k % 3 == 0 ? rng() : 'a' + (k % 7));
    auto back = LzwDecompress(LzwCompress(s), 1 << 20);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, s) << size;
  }
  // Repetition exercises the code that refers to the entry being defined.
  std::string rep(10000, 'x');
  auto back = LzwDecompress(LzwCompress(rep), 1 << 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rep);
  EXPECT_FALSE(LzwDecompress(LzwCompress(rep), 100));  // output bound
}

TEST(Lzw, CompressMessageWrapsInnerMessage) {
  std::string inner = Encode(Ack{{}, 5});
  std::string c = EncodeCompress(inner);
  ASSERT_EQ(c[0], 9);
  auto back = DecodeCompress(std::string_view(c).substr(1), 1 << 16);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, inner);
}

TEST(PushPull, StreamLengthFindsTheEndIncrementally) {
  std::vector<PushNodeState> nodes(2);
  nodes[0] = {std::string("\x7f\x00\x00\x01", 4), 1, "m", "a", 1000, NodeState::Alive, Vsn{2, 2, 2, 2, 5, 5}};
  nodes[1] = {std::string("\x7f\x00\x00\x02", 4), 4, "", "b", 1001, NodeState::Left, Vsn{1, 5, 2, 2, 5, 5}};
  std::string m = EncodePushPull(true, nodes, "USER");
  for (size_t cut = 0; cut < m.size(); ++cut) {
    size_t len = 0;
    EXPECT_EQ(StreamMessageLength(std::string_view(m).substr(0, cut), len), msgpack::Status::Incomplete) << cut;
  }
  size_t len = 0;
  ASSERT_EQ(StreamMessageLength(m + "trailing", len), msgpack::Status::Ok);
  EXPECT_EQ(len, m.size());
  PushPullHeader h;
  std::vector<PushNodeState> back;
  std::string user;
  ASSERT_TRUE(DecodePushPull(m, h, back, user));
  EXPECT_TRUE(h.join);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].name, "b");
  EXPECT_EQ(back[1].state, NodeState::Left);
  EXPECT_EQ(user, "USER");
}

TEST(Keyring, SealsOpensAndRefusesOtherKeys) {
  std::string k1(32, 'a'), k2(32, 'b');
  Keyring ring({k1});
  std::string env = ring.Encrypt("payload", "");
  EXPECT_EQ(env.size(), 7 + Keyring::kOverhead);
  EXPECT_EQ(env[0], 1);
  EXPECT_EQ(ring.Decrypt(env, "").value_or(""), "payload");
  EXPECT_FALSE(Keyring({k2}).Decrypt(env, ""));
  EXPECT_EQ(Keyring({k2, k1}).Decrypt(env, "").value_or(""), "payload");
  std::string withAad = ring.Encrypt("x", "hdr");
  EXPECT_FALSE(ring.Decrypt(withAad, "other"));
  EXPECT_FALSE(ring.Decrypt("short", ""));
  std::string bad = env;
  bad[0] = 2;
  EXPECT_FALSE(ring.Decrypt(bad, ""));
  EXPECT_THROW(Keyring({std::string(10, 'x')}), std::exception);
}

struct Counting : Broadcast {
  Counting(std::string n, std::string m, int* done) : name(std::move(n)), msg(std::move(m)), done(done) {}
  const std::string& Name() const override { return name; }
  const std::string& Message() const override { return msg; }
  void Finished() override { ++*done; }
  std::string name, msg;
  int* done;
};

TEST(BroadcastQueue, RetransmitLimitInvalidationAndFit) {
  int nodes = 3;  // limit 2 * ceil(log10(4)) = 2
  BroadcastQueue q(2, [&] { return nodes; });
  int done = 0;
  q.Queue(std::make_shared<Counting>("a", "first", &done));
  q.Queue(std::make_shared<Counting>("a", "second", &done));  // replaces
  EXPECT_EQ(done, 1);
  q.Queue(std::make_shared<Counting>("", std::string(50, 'x'), &done));
  q.Queue(std::make_shared<Counting>("", std::string(50, 'y'), &done));  // unnamed: kept
  EXPECT_EQ(q.NumQueued(), 3u);
  auto got = q.Get(2, 60);  // only one 50-byte message and the small one fit
  EXPECT_EQ(got.size(), 2u);
  got = q.Get(2, 1000);
  EXPECT_EQ(got.size(), 3u);
  got = q.Get(2, 1000);
  // Every message has now been sent twice at least once... the first two are done.
  EXPECT_GE(done, 3);
  while (q.NumQueued()) q.Get(2, 1000);
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace gossip
