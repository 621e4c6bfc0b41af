/*
 * Turns peer messages into length-prefixed JSON frames and back, and with a shared key also builds
 * and checks the HMAC tags on hellos, challenges, frames and acknowledgements. On the way out a
 * message becomes a JSON object, then text, then a framed and perhaps tagged buffer. On the way in
 * the size, the tag and the frame number are checked in that order before the JSON is parsed.
 * Nothing is remembered between calls: the caller holds the binding and passes in the frame
 * numbers. Encoders and writers throw, while readers and checkers report bad input through a
 * status or an empty optional.
 */
#include "peer/message.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace torvane::peer {

namespace {

using base::Json;

// An empty string is left out, so the receiver cannot tell an empty field from an absent one; both
// read back as empty.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Zero is left out in the same way: a sync_chunk of 0 is never on the wire and comes back as the
// field's default, 0.
void putInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// The text is parsed and embedded as a value, so the peer gets equivalent JSON and not necessarily
// the same bytes. Text that does not parse makes the whole encoding fail, which EncodeMessage
// reports as a "marshal message" error.
void putRaw(Json& j, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  auto parsed = base::TryParse(raw);
  if (!parsed) throw base::Error(std::string("cannot write field ") + key + ": not valid JSON text");
  j[key] = std::move(*parsed);
}

// Strict readers: a missing key or null leaves the field as it is; a value
// of another kind than the field holds is an error. The first error is
// kept and every later read is skipped.
class Reader {
 public:
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  void typeError(std::string_view key, const Json& v, std::string_view expected) {
    if (failed()) return;
    error_ = base::FieldTypeError(key, expected, v);
  }

  // Every typed read goes through here. Returning nullptr after a failure is what lets callers
  // list their reads in a row and test failed() once at the end.
  const Json* member(const Json& obj, std::string_view key) { return failed() ? nullptr : base::Member(obj, key); }

  void text(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = member(obj, key);
    if (!v) return;
    if (!v->is_string()) return typeError(key, *v, "a string");
    out = v->get<std::string>();
  }

  void integer(const Json& obj, std::string_view key, int64_t& out) {
    const Json* v = member(obj, key);
    if (!v) return;
    // is_number_integer() is true for unsigned values as well, so they are excluded here and get
    // their own range check below.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      // 9223372036854775807 is the largest value accepted. One more would turn negative in the
      // cast, so it is refused instead.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(key, *v, "a 64-bit integer");
      out = static_cast<int64_t>(u);
      return;
    }
    // Floating-point numbers end up here too: 5.0 is refused for an integer field, not rounded.
    typeError(key, *v, "a 64-bit integer");
  }

  void real(const Json& obj, std::string_view key, double& out) {
    const Json* v = member(obj, key);
    if (!v) return;
    // Integers count as numbers, so a latitude written as 52 is accepted.
    if (!v->is_number()) return typeError(key, *v, "a number");
    out = v->get<double>();
  }

  // The member's JSON text. The value came from the bounded parser, so
  // writing it out again never nests deeply.
  void raw(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = member(obj, key);
    if (!v) return;
    out = base::Dump(*v);
  }

 private:
  std::string error_;
};

// Shares the caller's reader, so a bad member here fails the whole message. The error names the
// inner key alone, such as "region", without the edge_status it sits in.
std::optional<EdgeStatusData> edgeStatusFromJson(Reader& r, const Json& j) {
  if (!j.is_object()) {
    r.typeError("edge_status", j, "an object");
    return std::nullopt;
  }
  EdgeStatusData s;
  r.text(j, "name", s.Name);
  r.text(j, "region", s.Region);
  r.text(j, "datacenter", s.Datacenter);
  r.text(j, "version", s.Version);
  r.integer(j, "uptime_seconds", s.Uptime);
  r.integer(j, "api_port", s.APIPort);
  r.text(j, "public_addr", s.PublicAddr);
  r.real(j, "latitude", s.Latitude);
  r.real(j, "longitude", s.Longitude);
  r.integer(j, "active_attacks", s.ActiveAttacks);
  r.integer(j, "active_mitigations", s.ActiveMitigations);
  r.integer(j, "total_routers", s.TotalRouters);
  r.integer(j, "online_routers", s.OnlineRouters);
  r.real(j, "inbound_gbps", s.InboundGbps);
  r.real(j, "outbound_gbps", s.OutboundGbps);
  r.real(j, "flows_per_second", s.FlowsPerSecond);
  r.integer(j, "baseline_total", s.BaselineTotal);
  r.integer(j, "baseline_mature", s.BaselineMature);
  r.integer(j, "protected_ips", s.ProtectedIPs);
  if (r.failed()) return std::nullopt;
  return s;
}

Json messageToJson(const Message& m) {
  Json j = Json::object();
  // Type and origin are written even when empty, unlike the optional fields after them.
  j["type"] = m.Type;
  j["origin"] = m.Origin;
  putText(j, "target_ip", m.TargetIP);
  putText(j, "mode", m.Mode);
  if (!m.SourceIPs.empty()) j["source_ips"] = m.SourceIPs;
  putText(j, "request_id", m.RequestID);
  putInt(j, "timestamp", m.Timestamp);
  if (!m.Blocks.empty()) {
    Json b = Json::object();
    for (const auto& [k, v] : m.Blocks) b[k] = v;
    j["blocks"] = std::move(b);
  }
  putText(j, "version", m.Version);
  putText(j, "sha256", m.SHA256);
  putInt(j, "binary_size", m.BinarySize);
  putText(j, "update_addr", m.UpdateAddr);
  putRaw(j, "sync_data", m.SyncData);
  putInt(j, "sync_chunk", m.SyncChunk);
  putInt(j, "sync_total", m.SyncTotal);
  if (m.EdgeStatus) j["edge_status"] = EdgeStatusToJson(*m.EdgeStatus);
  putText(j, "proxy_id", m.ProxyID);
  putText(j, "proxy_path", m.ProxyPath);
  putText(j, "proxy_method", m.ProxyMethod);
  putRaw(j, "proxy_body", m.ProxyBody);
  putInt(j, "proxy_status", m.ProxyStatus);
  return j;
}

// The message of a decoded object; the reader holds the first error.
Message messageFromJson(Reader& r, const Json& j) {
  Message m;
  if (!j.is_object()) {
    // The top-level value has no key of its own, hence the empty name.
    r.typeError("", j, "a message object");
    return m;
  }
  r.text(j, "type", m.Type);
  r.text(j, "origin", m.Origin);
  r.text(j, "target_ip", m.TargetIP);
  r.text(j, "mode", m.Mode);
  if (const Json* v = r.member(j, "source_ips")) {
    if (!v->is_array()) {
      r.typeError("source_ips", *v, "a list of strings");
    } else {
      for (const auto& e : *v) {
        if (e.is_null()) {
          // A null keeps its place as an empty string, so the list size is also the index of the
          // element being read. For ["a", null, 5] the error names source_ips[2].
          m.SourceIPs.emplace_back();
        } else if (e.is_string()) {
          m.SourceIPs.push_back(e.get<std::string>());
        } else {
          r.typeError("source_ips[" + std::to_string(m.SourceIPs.size()) + "]", e, "a string");
          break;
        }
      }
    }
  }
  r.text(j, "request_id", m.RequestID);
  r.integer(j, "timestamp", m.Timestamp);
  if (const Json* v = r.member(j, "blocks")) {
    if (!v->is_object()) {
      r.typeError("blocks", *v, "an object of strings");
    } else {
      for (const auto& [k, e] : v->items()) {
        if (e.is_null()) {
          // Indexing alone creates the entry, so a null value keeps its key with an empty string.
          m.Blocks[k];
        } else if (e.is_string()) {
          m.Blocks[k] = e.get<std::string>();
        } else {
          r.typeError("blocks", e, "an object of strings");
          break;
        }
      }
    }
  }
  r.text(j, "version", m.Version);
  r.text(j, "sha256", m.SHA256);
  r.integer(j, "binary_size", m.BinarySize);
  r.text(j, "update_addr", m.UpdateAddr);
  r.raw(j, "sync_data", m.SyncData);
  r.integer(j, "sync_chunk", m.SyncChunk);
  r.integer(j, "sync_total", m.SyncTotal);
  if (const Json* v = r.member(j, "edge_status")) m.EdgeStatus = edgeStatusFromJson(r, *v);
  r.text(j, "proxy_id", m.ProxyID);
  r.text(j, "proxy_path", m.ProxyPath);
  r.text(j, "proxy_method", m.ProxyMethod);
  r.raw(j, "proxy_body", m.ProxyBody);
  r.integer(j, "proxy_status", m.ProxyStatus);
  return m;
}

FrameResult failedFrame(FrameStatus status, std::string error) {
  FrameResult r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

std::string tooLargeText(uint64_t n) { return "message too large: " + std::to_string(n) + " bytes"; }

}  // namespace

Json KnownPeerToJson(const KnownPeer& p) {
  Json j = Json::object();
  j["address"] = p.Address;
  if (p.Status) j["status"] = EdgeStatusToJson(*p.Status);
  j["last_seen"] = base::TimeJson(p.LastSeen);
  return j;
}

std::string EncodeMessage(const Message& m) {
  try {
    // Both failures, a raw field that does not parse and a value that cannot be dumped, leave here
    // with the same prefix.
    return base::Dump(messageToJson(m));
  } catch (const std::exception& e) {
    throw base::Error::Wrap("marshal message", e);
  }
}

FrameResult DecodeMessage(std::string_view payload) {
  // A keyed frame that holds only its number and tag also arrives here with an empty payload.
  if (payload.empty()) return failedFrame(FrameStatus::Malformed, "unmarshal message: unexpected end of JSON input");
  // No JSON text holds a NUL byte, and the parser would take one for the
  // end of its input and leave what follows unread.
  if (payload.find('\0') != std::string_view::npos) {
    return failedFrame(FrameStatus::Malformed, "unmarshal message: invalid character NUL in JSON input");
  }
  auto parsed = base::ParseJson(payload);
  if (!parsed) return failedFrame(FrameStatus::Malformed, "unmarshal message: " + parsed.error);
  Reader reader;
  FrameResult r;
  r.message = messageFromJson(reader, *parsed.value);
  // The message may be partly filled at this point. Returning a new failed result drops it, so no
  // caller sees half a message.
  if (reader.failed()) return failedFrame(FrameStatus::Malformed, "unmarshal message: " + reader.error());
  return r;
}

namespace {

// High byte first; each cast keeps the low eight bits. A length of 300 is written as 00 00 01 2C.
void putLength(std::string& frame, uint32_t n) {
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
}

}  // namespace

namespace {

// The sizes are given explicitly because each text ends in a NUL that belongs to it, and a plain
// literal would stop before it. A different text per purpose keeps a tag made for one kind of data
// from matching another kind.
constexpr std::string_view kChallengeDomain{"torvane peer challenge\0", 23};
constexpr std::string_view kFrameDomain{"torvane peer frame\0", 19};
constexpr std::string_view kHelloDomain{"torvane peer hello\0", 19};
constexpr std::string_view kAckDomain{"torvane peer ack\0", 17};

// What a tag covers ahead of the frame's own bytes: the purpose, the
// receiver's challenge and its name.
std::string bindingPrefix(std::string_view domain, const FrameBinding& b) {
  std::string p;
  p.reserve(domain.size() + b.challenge.size() + 1 + b.receiver.size());
  p += domain;
  p += b.challenge;
  // One byte holds the length, so the name must not exceed 255 bytes. Fresh cuts it, and
  // readChallenge takes it from a one-byte length. The challenge needs no length of its own
  // because its size is fixed.
  p.push_back(static_cast<char>(b.receiver.size()));
  p += b.receiver;
  return p;
}

// Writes eight bytes, highest first. The hello uses it for its time as well as frames for their
// numbers.
void putSeq(std::string& out, uint64_t seq) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(seq >> shift));
}

uint64_t getSeq(std::string_view in) {
  uint64_t v = 0;
  // Only the first eight bytes are used, so callers may pass a longer view. Reading them as
  // unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits already
  // gathered.
  for (unsigned char c : in.substr(0, kFrameSeqSize)) v = (v << 8) | c;
  return v;
}

// The view borrows the digest's bytes. A temporary digest is fine within one full expression, but
// the view must not be kept beyond it.
std::string_view digestView(const crypto::Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

FrameBinding FrameBinding::Fresh(std::string key, std::string_view receiver) {
  FrameBinding b;
  b.key = std::move(key);
  b.challenge = base::RandomBytes(kChallengeSize);
  // Cut by bytes so that the length fits in one byte. The dialling side takes the name from the
  // challenge, so both ends tag with the same cut form.
  b.receiver = std::string(receiver.substr(0, kMaxChallengeName));
  return b;
}

std::string EncodeChallenge(const FrameBinding& b) {
  const std::string prefix = bindingPrefix(kChallengeDomain, b);
  // The purpose text is covered by the tag but not sent, as the other side knows it. For a 5-byte
  // name the result is 32 + 1 + 5 + 32 = 70 bytes.
  std::string out = prefix.substr(kChallengeDomain.size());
  out += digestView(crypto::HMACSHA256(b.key, prefix));
  return out;
}

// Reads in stages because the name's length is only known once the byte after the challenge is in.
// The binding is filled before the tag can be checked, so it may be used only when the status is
// Ok.
ChallengeResult readChallenge(Stream& conn, std::string_view key) {
  ChallengeResult r;
  auto fail = [&](FrameStatus status, std::string error) {
    r.status = status;
    r.error = std::move(error);
    return r;
  };
  std::string head(kChallengeSize + 1, '\0');
  std::string tag(kFrameTagSize, '\0');
  try {
    conn.ReadExact(head.data(), head.size());
    // Without the unsigned cast a length of 200 could become negative and then a huge size.
    r.binding.receiver.resize(static_cast<unsigned char>(head.back()));
    if (!r.binding.receiver.empty()) conn.ReadExact(r.binding.receiver.data(), r.binding.receiver.size());
    conn.ReadExact(tag.data(), tag.size());
  } catch (const std::exception& e) {
    return fail(FrameStatus::Ended, std::string("read challenge: ") + e.what());
  }
  r.binding.key = std::string(key);
  r.binding.challenge = head.substr(0, kChallengeSize);
  try {
    if (!crypto::EqualBytes(tag, digestView(crypto::HMACSHA256(key, bindingPrefix(kChallengeDomain, r.binding))))) {
      return fail(FrameStatus::Unauthenticated, "challenge tag does not match the shared key");
    }
  } catch (const std::exception& e) {
    return fail(FrameStatus::Unauthenticated, std::string("check challenge tag: ") + e.what());
  }
  return r;
}

std::string EncodeFrame(const Message& m, const FrameBinding& b, uint64_t seq) {
  std::string payload = EncodeMessage(m);
  const size_t trailer = b.keyed() ? kFrameSeqSize + kFrameTagSize : 0;
  // The limit includes the number and tag, so a keyed payload may be 40 bytes shorter than
  // kMaxFrameSize. Checking first also means the casts to 32 bits below cannot lose anything.
  if (payload.size() + trailer > kMaxFrameSize) throw base::Error(tooLargeText(payload.size() + trailer));
  if (!b.keyed()) {
    std::string frame;
    frame.reserve(4 + payload.size());
    putLength(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    return frame;
  }
  // The tag is made over the binding and the frame in one buffer, and the
  // binding then taken off the front.
  std::string frame = bindingPrefix(kFrameDomain, b);
  const size_t prefix = frame.size();
  frame.reserve(prefix + 4 + payload.size() + trailer);
  // The length counts everything after the header: 100 bytes of JSON give 140, and 144 bytes in
  // all.
  putLength(frame, static_cast<uint32_t>(payload.size() + trailer));
  frame += payload;
  putSeq(frame, seq);
  // Over the length too, so that no frame can be cut or grown.
  frame += digestView(crypto::HMACSHA256(b.key, frame));
  frame.erase(0, prefix);
  return frame;
}

void writeMessage(Stream& conn, const Message& m, const FrameBinding& b, uint64_t seq) {
  // Encoding comes before any write, so a message that cannot be encoded leaves the stream
  // untouched.
  const std::string frame = EncodeFrame(m, b, seq);
  try {
    conn.WriteAll(frame.data(), 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write length", e);
  }
  try {
    // A failure here leaves the peer with a header and an incomplete frame, so the connection
    // cannot carry another one.
    conn.WriteAll(frame.data() + 4, frame.size() - 4);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("write payload", e);
  }
}

FrameResult readMessage(Stream& conn, const FrameBinding& b, uint64_t lastSeq, uint32_t maxSize) {
  // Keyed, the binding stays in front of the header and the header in front
  // of the payload: the tag covers them all.
  std::string frame = b.keyed() ? bindingPrefix(kFrameDomain, b) : std::string();
  const size_t start = frame.size();
  frame.resize(start + 4);
  try {
    conn.ReadExact(frame.data() + start, 4);
  } catch (const std::exception& e) {
    return failedFrame(FrameStatus::Ended, std::string("read length: ") + e.what());
  }
  const auto* h = reinterpret_cast<const unsigned char*>(frame.data() + start);
  // Must be computed before the buffer grows, because resizing may move it and leave h dangling.
  const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  // maxSize can lower the limit but not raise it. The payload stays unread on the stream, so the
  // next bytes there are not a header.
  if (n > std::min(maxSize, kMaxFrameSize)) return failedFrame(FrameStatus::TooLarge, tooLargeText(n));
  // Guarantees the 40 bytes that the subtractions below take off the end; exactly 40 passes, with
  // an empty payload.
  if (b.keyed() && n < kFrameSeqSize + kFrameTagSize) {
    return failedFrame(FrameStatus::Unauthenticated, "frame without a tag");
  }
  // The buffer grows with the bytes that actually arrive, so a header that
  // promises 4 MiB and then stalls costs no more than what was sent.
  constexpr size_t kStep = 64 * 1024;
  const size_t end = start + 4 + size_t{n};
  try {
    // A payload of 150000 bytes is read in steps of 65536, 65536 and 18928.
    while (frame.size() < end) {
      const size_t have = frame.size();
      const size_t take = std::min<size_t>(kStep, end - have);
      frame.resize(have + take);
      conn.ReadExact(frame.data() + have, take);
    }
  } catch (const std::exception& e) {
    return failedFrame(FrameStatus::Ended, std::string("read payload: ") + e.what());
  }
  // Taken only after the last resize, as growth would invalidate the view.
  std::string_view payload = std::string_view(frame).substr(start + 4);
  if (!b.keyed()) return DecodeMessage(payload);
  const std::string_view signedPart = std::string_view(frame).substr(0, frame.size() - kFrameTagSize);
  crypto::Digest want{};
  try {
    want = crypto::HMACSHA256(b.key, signedPart);
  } catch (const std::exception& e) {
    return failedFrame(FrameStatus::Unauthenticated, std::string("check frame tag: ") + e.what());
  }
  if (!crypto::EqualBytes(std::string_view(frame).substr(signedPart.size()), digestView(want))) {
    return failedFrame(FrameStatus::Unauthenticated, "frame tag does not match the shared key");
  }
  payload.remove_suffix(kFrameSeqSize + kFrameTagSize);
  // The number is the last eight bytes of the signed part, so it is trusted only now that the tag
  // has matched.
  const uint64_t seq = getSeq(std::string_view(frame).substr(signedPart.size() - kFrameSeqSize));
  // After frame 7 only frame 8 is accepted; a repeat of 7 and a jump to 9 are both refused.
  if (seq != lastSeq + 1) {
    return failedFrame(FrameStatus::OutOfOrder, "frame " + std::to_string(seq) + " where frame " +
                                                    std::to_string(lastSeq + 1) + " was due on this connection");
  }
  FrameResult r = DecodeMessage(payload);
  // Set even when the payload was Malformed, since the frame itself was authentic and in its turn.
  r.seq = seq;
  return r;
}

Hello Hello::Fresh(int64_t unixSeconds, std::string_view receiver) {
  Hello h;
  h.nonce = base::RandomBytes(kHelloNonceSize);
  h.time = unixSeconds;
  h.receiver = std::string(receiver.substr(0, kMaxChallengeName));
  return h;
}

namespace {

// The hello's bytes after its magic and before its tag.
std::string helloBody(const Hello& h) {
  std::string body;
  // The 9 is eight bytes of time and one of name length.
  body.reserve(kHelloNonceSize + 9 + h.receiver.size());
  body += h.nonce;
  putSeq(body, static_cast<uint64_t>(h.time));
  body.push_back(static_cast<char>(h.receiver.size()));
  body += h.receiver;
  return body;
}

// The tag leaves out the magic, which CheckHello compares directly.
std::string helloTag(std::string_view key, std::string_view body) {
  std::string signedPart(kHelloDomain);
  signedPart += body;
  return std::string(digestView(crypto::HMACSHA256(key, signedPart)));
}

}  // namespace

std::string EncodeHello(std::string_view key, const Hello& h) {
  const std::string body = helloBody(h);
  std::string out(kHelloMagic);
  out += body;
  out += helloTag(key, body);
  return out;
}

// Keeps no state: the caller passes all bytes received so far and calls again once `need` bytes
// are there. `need` is first 45, enough to reach the name's length, then 77 plus that length, so
// 82 for a 5-byte name.
HelloCheck CheckHello(std::string_view key, std::string_view bytes) {
  HelloCheck r;
  auto refuse = [&](std::string error) {
    r.status = FrameStatus::Unauthenticated;
    r.error = std::move(error);
    return r;
  };
  // Compares only as many bytes as have come, so a wrong first byte is refused at once, while no
  // bytes at all just means waiting.
  const size_t magic = std::min(bytes.size(), kHelloMagic.size());
  if (bytes.substr(0, magic) != kHelloMagic.substr(0, magic)) return refuse("the connection opened without a hello");
  const size_t lengthAt = kHelloMagic.size() + kHelloNonceSize + 8;
  if (bytes.size() <= lengthAt) {
    r.need = lengthAt + 1;
    return r;
  }
  r.need = kHelloFixedSize + static_cast<unsigned char>(bytes[lengthAt]);
  if (bytes.size() < r.need) return r;
  // Bytes beyond `need` are ignored. For a 5-byte name the body is 82 - 4 - 32 = 46 bytes.
  const std::string_view body = bytes.substr(kHelloMagic.size(), r.need - kHelloMagic.size() - kFrameTagSize);
  try {
    if (!crypto::EqualBytes(bytes.substr(r.need - kFrameTagSize, kFrameTagSize), helloTag(key, body))) {
      return refuse("hello tag does not match the shared key");
    }
  } catch (const std::exception& e) {
    return refuse(std::string("check hello tag: ") + e.what());
  }
  // The hello is handed out only after its tag matched. Whether its time, nonce and name are
  // acceptable is left to the caller.
  r.complete = true;
  r.hello.nonce = std::string(body.substr(0, kHelloNonceSize));
  r.hello.time = static_cast<int64_t>(getSeq(body.substr(kHelloNonceSize, 8)));
  // With an empty name this offset equals the body's size, which substr accepts and answers with
  // an empty view.
  r.hello.receiver = std::string(body.substr(kHelloNonceSize + 9));
  return r;
}

std::string EncodeAck(const FrameBinding& b, uint64_t seq) {
  std::string signedPart = bindingPrefix(kAckDomain, b);
  putSeq(signedPart, seq);
  // Only the number and the tag are sent, as the dialling side already holds the challenge and
  // name.
  std::string out = signedPart.substr(signedPart.size() - kFrameSeqSize);
  out += digestView(crypto::HMACSHA256(b.key, signedPart));
  return out;
}

// A wrong size, a wrong tag and a failed HMAC computation all give nullopt. The number returned is
// authentic for this connection, but the caller has to match it to the frames it sent.
std::optional<uint64_t> DecodeAck(const FrameBinding& b, std::string_view bytes) {
  if (bytes.size() != kAckSize) return std::nullopt;
  std::string signedPart = bindingPrefix(kAckDomain, b);
  signedPart += bytes.substr(0, kFrameSeqSize);
  try {
    if (!crypto::EqualBytes(bytes.substr(kFrameSeqSize), digestView(crypto::HMACSHA256(b.key, signedPart)))) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return getSeq(bytes);
}

}  // namespace torvane::peer
