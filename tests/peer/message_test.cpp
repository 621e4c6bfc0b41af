/*
 * Tests the peer wire format from both ends: a message is encoded, written to an in-memory stream,
 * copied from the stream's output to its input and read back. Hand-built or altered bytes then pin
 * down how reading fails. A plain frame is a four-byte length followed by a JSON payload; a keyed
 * one also carries a sequence number and a tag, checked against a binding of key, challenge and
 * receiver name. Writing and encoding report failure by throwing base::Error, which errorOf turns
 * into text, while reading reports it in the returned result.
 */
#include "peer/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "wide_json.h"

namespace torvane::peer {
namespace {

// An in-memory byte stream: reads consume `in`, writes append to `out`.
class MemStream : public Stream {
 public:
  std::string in;
  // Stays at or below in.size(), which keeps the subtraction in ReadExact from wrapping. Tests
  // also use it to see how much a reader consumed, so refilling `in` after a read needs this set
  // back to 0.
  size_t pos = 0;
  std::string out;
  bool failWrites = false;

  void ReadExact(char* data, size_t size) override {
    // A short read throws before copying, so it consumes nothing and leaves pos where it was.
    if (in.size() - pos < size) throw base::Error("EOF");
    std::memcpy(data, in.data() + pos, size);
    pos += size;
  }
  void WriteAll(const char* data, size_t size) override {
    if (failWrites) throw base::Error("broken pipe");
    out.append(data, size);
  }
};

// Writes the length with the most significant byte first, so 4194305 (0x00400001) becomes 00 40 00
// 01. Built by hand rather than through the encoder, so a wrong byte order there would show up.
std::string header(uint32_t n) {
  std::string h(4, '\0');
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  return h;
}

std::string frameOf(const std::string& payload) { return header(static_cast<uint32_t>(payload.size())) + payload; }

// Returns the text of a thrown base::Error, or an empty string if nothing was thrown, so comparing
// with a non-empty text also proves that the call failed. Exceptions of other types pass through
// and fail the test.
std::string errorOf(auto&& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(PeerMessage, OnlyTypeAndOriginEncodeToTwoKeys) {
  Message m;
  m.Type = "block";
  m.Origin = "edge-a";
  // The exact text fixes the key order and shows that unset fields are left out, not written as
  // empty strings or zeros.
  EXPECT_EQ(EncodeMessage(m), R"({"type":"block","origin":"edge-a"})");
}

TEST(PeerMessage, HeartbeatReadsBackWithOriginAndTimestampOnly) {
  Message m{.Type = std::string(kTypeHeartbeat), .Origin = "edge-a", .Timestamp = 1700000000};
  MemStream s;
  writeMessage(s, m);
  // Skips the four length bytes to compare the payload alone.
  EXPECT_EQ(s.out.substr(4), R"({"type":"heartbeat","origin":"edge-a","timestamp":1700000000})");
  s.in = s.out;
  EXPECT_EQ(readMessage(s).message, m);
}

TEST(PeerMessage, EveryFieldRoundTrips) {
  // The values set below all differ from empty or zero: a field dropped by the encoder would read
  // back as its default, and with a default value here that loss would go unnoticed.
  Message m;
  m.Type = "sync_rules";
  m.Origin = "edge-b";
  m.TargetIP = "192.0.2.1";
  m.Mode = "filter";
  m.SourceIPs = {"198.51.100.1", "198.51.100.2"};
  m.RequestID = "req-1";
  m.Timestamp = 42;
  m.Blocks = {{"a", "b"}};
  m.Version = "1.2.3";
  m.SHA256 = std::string(64, 'a');
  m.BinarySize = 1024;
  m.UpdateAddr = "http://10.0.0.1:8080";
  m.SyncData = R"([{"name":"r1","pps":5}])";
  m.SyncChunk = 1;
  m.SyncTotal = 2;
  m.EdgeStatus = EdgeStatusData{.Name = "edge-b", .Uptime = 7, .APIPort = 8080, .Latitude = 1.5, .InboundGbps = 0.25};
  m.ProxyID = "p";
  m.ProxyPath = "/api/v1/status";
  m.ProxyMethod = "GET";
  m.ProxyBody = R"({"x":1})";
  m.ProxyStatus = 200;
  MemStream s;
  writeMessage(s, m);
  s.in = s.out;
  EXPECT_EQ(readMessage(s).message, m);
  // Raw values travel as JSON, not as strings.
  EXPECT_NE(s.out.find(R"("sync_data":[{"name":"r1","pps":5}])"), std::string::npos);
}

TEST(PeerMessage, EdgeStatusWritesEveryKey) {
  auto j = EdgeStatusToJson(EdgeStatusData{});
  EXPECT_EQ(j.size(), 19u);
  // A zero latitude has to print as 0, not as 0.0.
  EXPECT_EQ(j["latitude"].dump(), "0");
}

TEST(PeerMessage, PayloadOfExactlyTheLimitIsWrittenAndRead) {
  Message m;
  m.Type = "x";
  m.Origin = "o";
  // The JSON with an empty mode takes 35 bytes, so 4194304 - 35 = 4194269 letters fill the payload
  // to the limit. The letter m needs no escaping, so each one adds exactly one byte.
  m.Mode.assign(kMaxFrameSize - std::string(R"({"type":"x","origin":"o","mode":""})").size(), 'm');
  MemStream s;
  writeMessage(s, m);
  ASSERT_EQ(s.out.size(), 4 + kMaxFrameSize);
  s.in = s.out;
  EXPECT_EQ(readMessage(s).message.Mode.size(), m.Mode.size());

  // One more letter makes 4194305 bytes. The size has to be checked before the length goes out, or
  // the stream would be left holding a header without its payload.
  m.Mode.push_back('m');
  MemStream big;
  EXPECT_EQ(errorOf([&] { writeMessage(big, m); }), "message too large: 4194305 bytes");
  EXPECT_TRUE(big.out.empty());
}

TEST(PeerMessage, OversizeHeaderIsRefusedWithoutReadingFurther) {
  MemStream s;
  s.in = header(kMaxFrameSize + 1) + "{}";
  EXPECT_EQ(readMessage(s).error, "message too large: 4194305 bytes");
  // Just the header was consumed; the two payload bytes are still in the stream.
  EXPECT_EQ(s.pos, 4u);
}

TEST(PeerMessage, SecondFrameIsLeftForTheNextRead) {
  MemStream s;
  // The first payload is 29 bytes long, so the first read has to stop at offset 33. Reading ahead
  // would swallow part of the second frame.
  s.in = frameOf(R"({"type":"block","origin":"a"})") + frameOf(R"({"type":"unblock","origin":"b"})");
  EXPECT_EQ(readMessage(s).message.Type, "block");
  Message second = readMessage(s).message;
  EXPECT_EQ(second.Type, "unblock");
  EXPECT_EQ(second.Origin, "b");
}

TEST(PeerMessage, UnknownKeysAndNullsAreIgnoredAndTypeIsNotChecked) {
  MemStream s;
  s.in = frameOf(R"({"type":"whatever","origin":"a","extra":{"deep":[1,2]},"mode":null,"timestamp":5})");
  Message m = readMessage(s).message;
  EXPECT_EQ(m.Type, "whatever");
  // A null leaves the field at its default instead of failing as a value of the wrong type.
  EXPECT_EQ(m.Mode, "");
  EXPECT_EQ(m.Timestamp, 5);
}

// `error` is a prefix of the expected text, so the JSON cases can fix our own wording without
// depending on the parser's.
struct BadRead {
  const char* name;
  std::string bytes;
  std::string error;
};

TEST(PeerMessage, BadFramesFailWithTheirError) {
  // Strings holding zero bytes are given an explicit length, as construction from a bare literal
  // would stop at the first one. A zero length is a valid frame whose empty payload fails later,
  // in the JSON step.
  const BadRead cases[] = {
      {"empty stream", "", "read length: EOF"},
      {"short header", std::string("\0\0", 2), "read length: EOF"},
      {"short payload", header(10) + "{}", "read payload: EOF"},
      {"zero length", header(0), "unmarshal message: unexpected end of JSON input"},
      {"not json", frameOf("{nope"), "unmarshal message: "},
      {"not an object", frameOf("[1,2]"), "unmarshal message: "},
      {"text for a number", frameOf(R"({"type":"x","timestamp":"5"})"), "unmarshal message: "},
      {"real for an integer", frameOf(R"({"type":"x","sync_chunk":1.5})"), "unmarshal message: "},
      {"number for a text", frameOf(R"({"type":7})"), "unmarshal message: "},
      {"integer too large", frameOf(R"({"timestamp":18446744073709551615})"), "unmarshal message: "},
      {"bad source list", frameOf(R"({"source_ips":"10.0.0.1"})"), "unmarshal message: "},
      {"bad status", frameOf(R"({"edge_status":{"uptime_seconds":"x"}})"), "unmarshal message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s;
    s.in = c.bytes;
    std::string err = readMessage(s).error;
    // Checked apart from the prefix so that a read which succeeds is reported as such. Being an
    // ASSERT, it also ends the test at the first such case, which the trace names.
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
  }
}

// With a shared key a frame reads only on the connection it was made for:
// under that key, that receiver's challenge and name, as the next frame of
// that connection, with every byte intact. A frame of the other form fails
// both ways.
TEST(PeerMessage, KeyedFramesReadOnlyOnTheirConnectionInTheirPlace) {
  const std::string key = "one key on every edge";
  const FrameBinding b = FrameBinding::Fresh(key, "edge-b");
  ASSERT_EQ(b.challenge.size(), kChallengeSize);
  EXPECT_NE(FrameBinding::Fresh(key, "edge-b").challenge, b.challenge);  // fresh on every connection
  const Message m{.Type = "block", .Origin = "edge-a", .TargetIP = "192.0.2.1", .Timestamp = 1700000000};
  const std::string good = EncodeFrame(m, b, 1);
  ASSERT_EQ(good.size(), EncodeFrame(m).size() + kFrameSeqSize + kFrameTagSize);
  // Flipping one bit is certain to change the byte and keeps the length, so the frame is still
  // read whole and has to fail on its tag, not on a short read. Offset 10 lies in the payload,
  // which starts at 4; the byte just before the tag belongs to the number.
  auto flipped = [&](size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 1);
    return f;
  };
  // The header is raised along with the added byte, so the frame stays consistent in length and
  // the tag alone can expose the change. Raising just the last header byte works while it is below
  // 255.
  std::string grown = good;
  grown[3] = static_cast<char>(grown[3] + 1);
  grown += "x";
  // Each altered binding differs from b in one part, so a refusal can be put down to that part.
  FrameBinding otherChallenge = FrameBinding::Fresh(key, "edge-b");
  FrameBinding otherReceiver = b;
  otherReceiver.receiver = "edge-c";
  FrameBinding otherKey = b;
  otherKey.key = "another key";
  // `last` is the number of the last frame accepted, and the reader wants exactly last + 1. After
  // 1 it takes 2 but refuses 3 as well as 1; at the start of a connection last is 0.
  struct Case {
    const char* name;
    std::string bytes;
    FrameBinding read;
    uint64_t last;
    FrameStatus want;
  } cases[] = {
      {"intact, the first of its connection", good, b, 0, FrameStatus::Ok},
      {"the second frame, numbered 2", EncodeFrame(m, b, 2), b, 1, FrameStatus::Ok},
      {"another connection's challenge", good, otherChallenge, 0, FrameStatus::Unauthenticated},
      {"another receiver", good, otherReceiver, 0, FrameStatus::Unauthenticated},
      {"another key", good, otherKey, 0, FrameStatus::Unauthenticated},
      {"played again on its connection", good, b, 1, FrameStatus::OutOfOrder},
      {"an earlier one played again", good, b, 5, FrameStatus::OutOfOrder},
      {"a later one ahead of its turn", EncodeFrame(m, b, 3), b, 1, FrameStatus::OutOfOrder},
      {"a payload byte changed", flipped(10), b, 0, FrameStatus::Unauthenticated},
      {"its number changed", flipped(good.size() - kFrameTagSize - 1), b, 0, FrameStatus::Unauthenticated},
      {"a tag byte changed", flipped(good.size() - 1), b, 0, FrameStatus::Unauthenticated},
      {"a byte appended under a longer length", grown, b, 0, FrameStatus::Unauthenticated},
      {"no tag", EncodeFrame(m), b, 0, FrameStatus::Unauthenticated},
      {"shorter than a tag", frameOf("{}"), b, 0, FrameStatus::Unauthenticated},
      {"tagged, read without a key", good, FrameBinding{}, 0, FrameStatus::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s;
    s.in = c.bytes;
    const FrameResult r = readMessage(s, c.read, c.last);
    EXPECT_EQ(r.status, c.want) << r.error;
    if (c.want != FrameStatus::Ok) continue;
    // The number comes back so that the caller can pass it as `last` for the next read.
    EXPECT_EQ(r.seq, c.last + 1);
    EXPECT_EQ(r.message, m);
  }
  // The number and the tag count towards the frame limit; a reader's own
  // limit refuses a larger header unread.
  Message big{.Type = "x", .Origin = "a"};
  // Adding a mode to this message costs 10 bytes besides its letters: the comma, "mode" in quotes,
  // the colon and two quotes. Taking off those, the number and the tag makes the frame body
  // exactly the limit.
  big.Mode = std::string(kMaxFrameSize - kFrameSeqSize - kFrameTagSize - EncodeMessage(big).size() - 10, 'm');
  EXPECT_EQ(EncodeFrame(big, b, 1).size(), 4 + kMaxFrameSize);
  MemStream s;
  // With only the header in the stream, an attempt to read the payload would end in EOF instead of
  // TooLarge.
  s.in = EncodeFrame(big, b, 1).substr(0, 4);
  const FrameResult limited = readMessage(s, b, 0, 16384);
  EXPECT_EQ(limited.status, FrameStatus::TooLarge);
  EXPECT_EQ(limited.error, "message too large: 4194304 bytes");
  big.Mode += "m";
  EXPECT_EQ(errorOf([&] { EncodeFrame(big, b, 1); }), "message too large: 4194305 bytes");
}

// The receiver's challenge reads back as the binding it made, only under
// the same key and intact.
TEST(PeerMessage, ChallengeReadsOnlyUnderItsKeyAndIntact) {
  const FrameBinding b = FrameBinding::Fresh("one key on every edge", std::string(300, 'n'));
  // A name longer than the limit is cut to fit, not refused, and the binding itself holds the cut
  // name, so both ends work with the same one.
  EXPECT_EQ(b.receiver.size(), kMaxChallengeName);
  const std::string good = EncodeChallenge(b);
  ASSERT_EQ(good.size(), kChallengeSize + 1 + kMaxChallengeName + kFrameTagSize);
  std::string flipped = good;
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
    FrameStatus want;
  } cases[] = {
      {"intact", good, b.key, FrameStatus::Ok},
      {"another key", good, "another key", FrameStatus::Unauthenticated},
      {"a byte changed", flipped, b.key, FrameStatus::Unauthenticated},
      {"cut short", good.substr(0, 40), b.key, FrameStatus::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream s;
    s.in = c.bytes;
    // The reader has only the key at this point; it rebuilds the challenge and receiver name from
    // the bytes.
    const ChallengeResult r = readChallenge(s, c.key);
    EXPECT_EQ(r.status, c.want) << r.error;
    if (c.want != FrameStatus::Ok) continue;
    EXPECT_EQ(r.binding.challenge, b.challenge);
    EXPECT_EQ(r.binding.receiver, b.receiver);
    // Nothing past the challenge is consumed, so whatever follows on the stream is left for the
    // next read.
    EXPECT_EQ(s.pos, good.size());
  }
}

// The dialler's hello reads back whole only under the same key and intact,
// asks for no more bytes than it holds, and anything that does not open
// like one (a frame header, say) is refused at its first byte. An
// acknowledgement reads only under the binding it was made for.
TEST(PeerMessage, HelloAndAcknowledgementReadOnlyUnderTheirKeyAndIntact) {
  const std::string key = "one key on every edge";
  const Hello h = Hello::Fresh(1797000000, std::string(300, 'n'));
  EXPECT_EQ(h.receiver.size(), kMaxChallengeName);
  const std::string good = EncodeHello(key, h);
  // The name is at its longest, so this hello is also the largest one possible.
  ASSERT_EQ(good.size(), kMaxHelloSize);
  std::string flipped = good;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // Status and completeness are separate answers: Ok with complete false means that the bytes fit
  // a hello so far but more are needed before it can be accepted.
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
    FrameStatus want;
    bool complete;
  } cases[] = {
      {"intact", good, key, FrameStatus::Ok, true},
      {"another key", good, "another key", FrameStatus::Unauthenticated, false},
      {"a byte changed", flipped, key, FrameStatus::Unauthenticated, false},
      {"cut short", good.substr(0, 60), key, FrameStatus::Ok, false},
      {"a frame header", std::string("\x00\x00\x00\x20", 4), key, FrameStatus::Unauthenticated, false},
      {"its first byte only", good.substr(0, 1), key, FrameStatus::Ok, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelloCheck r = CheckHello(c.key, c.bytes);
    EXPECT_EQ(r.status, c.want) << r.error;
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_LE(r.need, kMaxHelloSize);
    // `need` is the total size wanted, not the remainder. It has to exceed what is already held,
    // or a caller reading up to `need` bytes would make no progress.
    if (r.status == FrameStatus::Ok && !r.complete) EXPECT_GT(r.need, c.bytes.size());
    if (!c.complete) continue;
    EXPECT_EQ(r.need, good.size());
    EXPECT_EQ(r.hello.nonce, h.nonce);
    EXPECT_EQ(r.hello.time, h.time);
    EXPECT_EQ(r.hello.receiver, h.receiver);
  }
  // The time is the same in both, so the nonce cannot be derived from it alone.
  EXPECT_NE(Hello::Fresh(1797000000, "").nonce, h.nonce);

  const FrameBinding b = FrameBinding::Fresh(key, "edge-b");
  const std::string ack = EncodeAck(b, 42);
  ASSERT_EQ(ack.size(), kAckSize);
  EXPECT_EQ(DecodeAck(b, ack), std::optional<uint64_t>(42));
  // Key and receiver match here; the fresh challenge is the one difference.
  EXPECT_EQ(DecodeAck(FrameBinding::Fresh(key, "edge-b"), ack), std::nullopt);  // another connection's
  FrameBinding otherName = b;
  otherName.receiver = "edge-c";
  EXPECT_EQ(DecodeAck(otherName, ack), std::nullopt);
  std::string changed = ack;
  changed[7] = static_cast<char>(changed[7] ^ 1);  // another number
  EXPECT_EQ(DecodeAck(b, changed), std::nullopt);
}

TEST(PeerMessage, InvalidRawJsonFailsToEncodeAndWritesNothing) {
  Message m{.Type = "sync_rules", .Origin = "a"};
  m.SyncData = "{not json";
  MemStream s;
  // rfind with position 0 can match only at the start, so this is a prefix test. The empty string
  // from a call that did not throw gives npos and fails.
  EXPECT_EQ(errorOf([&] { writeMessage(s, m); }).rfind("marshal message: ", 0), 0u);
  EXPECT_TRUE(s.out.empty());
}

TEST(PeerMessage, WriteFailureNamesTheLength) {
  MemStream s;
  s.failWrites = true;
  // The stream refuses its first write, so the error shows that the length is written before the
  // payload.
  EXPECT_EQ(errorOf([&] { writeMessage(s, Message{.Type = "x", .Origin = "a"}); }), "write length: broken pipe");
}

TEST(PeerMessage, PeerInfoJson) {
  KnownPeer p{.Address = "10.0.0.2:9090", .Status = std::nullopt, .LastSeen = base::FromUnixSeconds(1700000000)};
  auto j = KnownPeerToJson(p);
  // An absent status leaves the key out altogether instead of writing null.
  EXPECT_FALSE(j.contains("status"));
  EXPECT_EQ(j["address"], "10.0.0.2:9090");
  EXPECT_EQ(j["last_seen"], "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace torvane::peer

namespace torvane::peer {
namespace {

// A frame of 200,000 members (2.7 MB, under the frame cap) decodes in time
// linear in its size; the members nobody reads are ignored.
TEST(PeerMessage, AFrameOfManyMembersDecodes) {
  // DecodeMessage takes the bare payload, so no length header is added. The leading members end in
  // a comma because the generated ones follow them in the same object.
  auto r = DecodeMessage(
      torvane::testing::WideJsonObject(torvane::testing::kWideMembers, R"("type":"heartbeat","origin":"edge-a",)"));
  ASSERT_EQ(r.status, FrameStatus::Ok) << r.error;
  EXPECT_EQ(r.message.Type, kTypeHeartbeat);
  EXPECT_EQ(r.message.Origin, "edge-a");
}

}  // namespace
}  // namespace torvane::peer
