// Wire forms of every message and FlowSpec component the speaker sends,
// and the decoder's verdict on malformed input.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"
#include "bgp4/message.h"
#include "bgp4/server.h"
#include "log/logger.h"

namespace bgp4 {
namespace {

// 32 hex digits, which decode to the 16 octets of all ones that open a BGP message. The expected
// strings below continue from it with two octets of length and one of type, so marker + "001304"
// is a bare header: length 0x13 = 19, type 4.
const std::string kMarker(32, 'f');

// Two overloads because the encoders return different containers: whole messages come as Bytes, a
// single encoded NLRI as std::string. Comparing hex text also makes a failed expectation readable.
std::string hex(const Bytes& b) { return base::HexEncode(std::span<const uint8_t>(b)); }
std::string hex(const std::string& s) { return base::HexEncode(std::string_view(s)); }
// Spaces are dropped before decoding, so hex literals may be grouped. Hex that does not decode
// records a test failure and yields an empty value, so the mistake shows up here and not as a
// puzzling verdict from the decoder.
Bytes bytes(const std::string& h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean += c;
  auto d = base::HexDecode(clean);
  EXPECT_TRUE(d) << h;
  return d ? Bytes(d->begin(), d->end()) : Bytes{};
}
// A whole message with the right length from a type and a body in hex.
Bytes message(uint8_t type, const std::string& bodyHex) {
  Bytes body = bytes(bodyHex);
  size_t len = kHeaderSize + body.size();
  Bytes b = bytes(kMarker);
  b.push_back(uint8_t(len >> 8));
  b.push_back(uint8_t(len));
  b.push_back(type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The parse result is dereferenced unchecked, so the argument must be a valid dotted quad.
Prefix host(const char* ip) { return Prefix{*ParseIPv4(ip), 32}; }

// Origin and AS path keep their defaults, which go out as ORIGIN 0 (40010100) and an empty AS_PATH
// (400200). Tests compare decoded attributes with this value, so a field added here must survive a
// round trip and also changes the golden bytes.
Attributes blackhole() {
  Attributes a;
  a.nextHop = *ParseIPv4("192.0.2.254");
  a.localPref = 100;
  a.communities = {kCommunityBlackhole};
  return a;
}

// The components must stay in ascending type order (1, 3, 6), since the encoder throws on any
// other order. Encoded they take 6 + 3 + 3 = 12 octets behind a length octet of 0x0c.
FlowSpecRule dnsRule() {
  FlowSpecRule r;
  r.components.push_back({kFlowDestPrefix, host("192.0.2.10"), {}});
  r.components.push_back({kFlowIPProtocol, {}, {{kNumEq, 17}}});
  r.components.push_back({kFlowSrcPort, {}, {{kNumEq, 53}}});
  return r;
}

// A traffic rate of 0 tells the receiver to drop what the rule matches. No next hop is set: the
// announcement carries a next-hop length of 0 inside MP_REACH_NLRI and no NEXT_HOP attribute.
Attributes discard() {
  Attributes a;
  a.localPref = 100;
  a.extCommunities = {ExtendedCommunity::TrafficRate(0, 0.0f)};
  return a;
}

// Pins exact bytes, lengths included, so that encoder and decoder cannot drift together unnoticed.
// Unicast routes travel in the UPDATE's own withdrawn and NLRI fields, FlowSpec rules inside
// MP_REACH_NLRI (0e) and MP_UNREACH_NLRI (0f). The flowspec case adds up as 4 + 3 + 7 + 22 + 11 =
// 47 = 0x2f octets of attributes, and 19 + 2 + 2 + 47 = 70 = 0x46 for the message.
TEST(MessageEncode, GoldenBytes) {
  // The four capabilities take 6 + 6 + 2 + 6 = 20 = 0x14 octets in a single optional parameter.
  // With its two-octet header that makes 0x16, and the whole OPEN is 19 + 10 + 22 = 51 = 0x33.
  OpenMessage open{4, 65000, 90, *ParseIPv4("10.0.0.1"), {kIPv4Unicast, kIPv4FlowSpec}, true, true};
  std::string nlri = EncodeNlri(kIPv4Unicast, host("192.0.2.10"));
  std::string fs = EncodeNlri(kIPv4FlowSpec, dnsRule());
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"keepalive", EncodeKeepalive(), kMarker + "001304"},
      {"cease", EncodeNotification({kErrCease, kSubAdminShutdown, {}}), kMarker + "0015030602"},
      {"route refresh", EncodeRouteRefresh(kIPv4FlowSpec), kMarker + "00170500010085"},
      {"open", EncodeOpen(open),
       kMarker + "003301" + "04fde8005a0a000001" + "16" + "0214" + "010400010001" + "010400010085" + "0200" +
           "41040000fde8"},
      {"blackhole", EncodeAnnounce(kIPv4Unicast, blackhole(), std::vector{nlri}, true).at(0),
       kMarker + "003802" + "0000" + "001c" + "40010100" + "400200" + "400304c00002fe" + "40050400000064" +
           "c00804ffff029a" + "20c000020a"},
      {"flowspec", EncodeAnnounce(kIPv4FlowSpec, discard(), std::vector{fs}, true).at(0),
       kMarker + "004602" + "0000" + "002f" + "40010100" + "400200" + "40050400000064" + "900e0012" + "0001850000" +
           "0c" + "0120c000020a" + "038111" + "068135" + "c010088006000000000000"},
      {"unicast withdraw", EncodeWithdraw(kIPv4Unicast, std::vector{nlri}).at(0),
       kMarker + "001c02" + "0005" + "20c000020a" + "0000"},
      {"flowspec withdraw", EncodeWithdraw(kIPv4FlowSpec, std::vector{fs}).at(0),
       kMarker + "002b02" + "0000" + "0014" + "900f0010" + "000185" + "0c0120c000020a038111068135"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want) << c.name;
}

TEST(MessageEncode, FlowSpecComponentForms) {
  // Encodes the component behind a fixed destination prefix. The component under test must
  // therefore have a type above the destination's, or the encoder would refuse the order.
  auto one = [](FlowSpecComponent c) {
    FlowSpecRule r;
    r.components.push_back({kFlowDestPrefix, host("192.0.2.10"), {}});
    r.components.push_back(std::move(c));
    // 14 hex digits are 7 octets: one of length and six of destination. This holds while the rule
    // is shorter than 240 octets; beyond that the length takes two octets and the cut would be off
    // by one.
    return hex(EncodeNlri(kIPv4FlowSpec, r)).substr(14);  // after length and destination
  };
  // The encoder adds two things to the operator given here: 0x80 on the last item of a component,
  // and the value's width in bits 0x30. So port 11211 = 0x2bcb becomes 0x80 | 0x10 | 0x01 = 0x91
  // followed by 2bcb, and 70000 needs four octets and gets 0xa1. In the range case the first item
  // has no end bit (0x13), while the second carries end, and, width and less-than: 0xd4. A /24
  // prefix sends just three address octets.
  struct Case {
    const char* name;
    FlowSpecComponent c;
    std::string want;
  } cases[] = {
      {"source prefix", {kFlowSrcPrefix, host("198.51.100.7"), {}}, "0220c6336407"},
      {"source prefix /24", {kFlowSrcPrefix, Prefix{*ParseIPv4("198.51.100.7"), 24}, {}}, "0218c63364"},
      {"one-octet port", {kFlowSrcPort, {}, {{kNumEq, 123}}}, "06817b"},
      {"two-octet port", {kFlowSrcPort, {}, {{kNumEq, 11211}}}, "06912bcb"},
      {"four-octet value", {kFlowPacketLength, {}, {{kNumEq, 70000}}}, "0aa100011170"},
      {"range with and", {kFlowDestPort, {}, {{kNumGt | kNumEq, 1000}, {kOpAnd | kNumLt, 2000}}}, "05130 3e8d407d0"},
      {"tcp syn", {kFlowTCPFlags, {}, {{kBitMatch, 0x02}}}, "098102"},
      {"fragment", {kFlowFragment, {}, {{kBitMatch, 0x02}}}, "0c8102"},
  };
  for (auto& c : cases) {
    // Expected strings may contain spaces, as the range case does, and the encoder's hex has none,
    // so they are stripped before comparing.
    std::string want;
    for (char ch : c.want)
      if (ch != ' ') want += ch;
    EXPECT_EQ(one(c.c), want) << c.name;
  }
}

TEST(MessageEncode, LongFlowSpecRuleUsesTwoOctetLength) {
  FlowSpecRule r;
  r.components.push_back({kFlowDestPrefix, host("192.0.2.10"), {}});
  FlowSpecComponent ports{kFlowDestPort, {}, {}};
  // Values from 1000 to 1079 do not fit one octet, so each item costs an operator and two value
  // octets. That takes the rule past 239 octets, where the length switches to two octets: a
  // leading 0xf nibble and twelve bits of length.
  for (int i = 0; i < 80; ++i) ports.items.push_back({kNumEq, uint64_t(1000 + i)});
  r.components.push_back(ports);
  std::string enc = EncodeNlri(kIPv4FlowSpec, r);
  // 6 bytes of destination, 1 type byte and 80 items of 3 bytes: 247 = 0xf7.
  EXPECT_EQ(hex(enc.substr(0, 2)), "f0f7");
  // The length prefix does not count itself: 2 + 247.
  EXPECT_EQ(enc.size(), 249u);
  auto back =
      DecodeNlri(kIPv4FlowSpec, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
  ASSERT_TRUE(back);
  // Equality with the original rule also shows that the decoder strips the end-of-list and width
  // bits the encoder put into the operators.
  EXPECT_EQ(std::get<FlowSpecRule>(*back), r);
}

// One case for each rule the encoder enforces by throwing: component types ascend, a component has
// at least one item, a rule has at least one component, an IPv4 prefix is at most 32 bits long,
// and the kind of route matches the family.
TEST(MessageEncode, RefusesUnsendableNlri) {
  FlowSpecRule outOfOrder;
  outOfOrder.components.push_back({kFlowIPProtocol, {}, {{kNumEq, 6}}});
  outOfOrder.components.push_back({kFlowDestPrefix, host("192.0.2.10"), {}});
  FlowSpecRule noItems;
  noItems.components.push_back({kFlowIPProtocol, {}, {}});
  EXPECT_THROW(EncodeNlri(kIPv4FlowSpec, outOfOrder), base::Error);
  EXPECT_THROW(EncodeNlri(kIPv4FlowSpec, noItems), base::Error);
  EXPECT_THROW(EncodeNlri(kIPv4FlowSpec, FlowSpecRule{}), base::Error);
  EXPECT_THROW(EncodeNlri(kIPv4Unicast, Prefix{0, 33}), base::Error);
  EXPECT_THROW(EncodeNlri(kIPv4Unicast, dnsRule()), base::Error);
}

TEST(MessageEncode, ManyRoutesSplitIntoMessagesWithinLimit) {
  std::vector<std::string> nlris;
  // A /32 encodes to five octets, so 3,000 of them take 15,000 and need at least four messages of
  // 4,096 octets.
  for (uint32_t i = 0; i < 3000; ++i) nlris.push_back(EncodeNlri(kIPv4Unicast, Prefix{0x0a000000 + i, 32}));
  auto msgs = EncodeAnnounce(kIPv4Unicast, blackhole(), nlris, true);
  size_t routes = 0;
  for (const auto& m : msgs) {
    EXPECT_LE(m.size(), kMaxMessageSize);
    auto r = Decode(m);
    ASSERT_TRUE(r.message) << r.error->text;
    const auto& u = std::get<UpdateMessage>(*r.message);
    EXPECT_FALSE(u.treatAsWithdraw);
    // Each UPDATE is understood on its own, so the full attributes must be repeated in every
    // message of the split.
    EXPECT_EQ(u.attrs, blackhole());
    routes += u.nlri.size();
  }
  // Counting over all messages catches routes lost or sent twice at a message boundary.
  EXPECT_EQ(routes, 3000u);
  EXPECT_GT(msgs.size(), 1u);
}

TEST(MessageDecode, RoundTripsFlowSpecUpdate) {
  auto m = EncodeAnnounce(kIPv4FlowSpec, discard(), std::vector{EncodeNlri(kIPv4FlowSpec, dnsRule())}, true).at(0);
  auto r = Decode(m, DecodeOptions{true, true});
  ASSERT_TRUE(r.message);
  const auto& u = std::get<UpdateMessage>(*r.message);
  EXPECT_FALSE(u.treatAsWithdraw);
  // FlowSpec rules come back in the reach list with their family, not in the nlri list that holds
  // plain unicast routes.
  ASSERT_EQ(u.reachFamily, kIPv4FlowSpec);
  ASSERT_EQ(u.reach.size(), 1u);
  EXPECT_EQ(std::get<FlowSpecRule>(u.reach[0]), dnsRule());
  ASSERT_EQ(u.attrs.extCommunities.size(), 1u);
  EXPECT_TRUE(u.attrs.extCommunities[0].IsTrafficRate());
  EXPECT_EQ(u.attrs.extCommunities[0].Rate(), 0.0f);
  // The wire form is type 0x80, subtype 0x06, two octets of AS number and the rate as a big-endian
  // IEEE 754 float. 12,500,000 = 0xbebc20 lies between 2^23 and 2^24, so the exponent field is 150
  // and the word reads 4b3ebc20.
  auto rate = ExtendedCommunity::TrafficRate(0, 12500000.0f).bytes;
  EXPECT_EQ(hex(Bytes(rate.begin(), rate.end())), "800600004b3ebc20");
}

// Attributes of a valid unicast announcement, to be varied one at a time.
const std::string kOrigin = "40010100", kAsPath = "400200", kNextHop = "400304c00002fe", kLocalPref = "40050400000064";
// Builds the hex body of an UPDATE that withdraws nothing. The attribute length counts decoded
// octets, not hex digits: the four base attributes give 4 + 3 + 7 + 7 = 21 = "0015". It is
// computed, so a length error inside an attribute leaves the outer framing intact.
std::string update(const std::string& attrs, const std::string& nlri = "20c000020a") {
  auto a = bytes(attrs);
  char len[5];
  snprintf(len, sizeof len, "%04zx", a.size());
  return "0000" + std::string(len) + attrs + nlri;
}

// The decoder can give three verdicts. Damage that makes the message unusable yields an error with
// NOTIFICATION code and subcode; damage confined to an attribute yields a message marked
// treat-as-withdraw; harmless oddities decode normally. COMMUNITIES claiming 8 octets with 4
// present (c0080801020304) falls in the second group, because the total attribute length still
// tells where the routes begin.
TEST(MessageDecode, MalformedInput) {
  const std::string base = kOrigin + kAsPath + kNextHop + kLocalPref;
  struct Case {
    const char* name;
    Bytes msg;
    int code;  // 0: decoded
    int subcode;
    // Looked at only when code is 0, since an error leaves no message to mark.
    bool withdraw;
    // The NOTIFICATION's data in hex: the attribute at fault alone, where
    // RFC 4271 asks for one.
    const char* data = "";
  } cases[] = {
      {"bad marker", bytes("00" + kMarker.substr(2) + "001304"), kErrHeader, kSubNotSynchronized, false},
      {"length below header", bytes(kMarker + "001204"), kErrHeader, kSubBadLength, false, "0012"},
      {"length above 4096", bytes(kMarker + "100104"), kErrHeader, kSubBadLength, false, "1001"},
      {"keepalive with body", message(4, "00"), kErrHeader, kSubBadLength, false, "0014"},
      {"unknown type", message(9, ""), kErrHeader, kSubBadType, false, "09"},
      {"open version 3", message(1, "03fde8005a0a00000100"), kErrOpen, kSubUnsupportedVersion, false, "0004"},
      {"open hold time 2", message(1, "04fde800020a00000100"), kErrOpen, kSubBadHoldTime, false},
      {"open bgp id 0", message(1, "04fde8005a0000000000"), kErrOpen, kSubBadBgpId, false},
      {"open truncated capability", message(1, "04fde8005a0a00000104020201"), kErrOpen, 0, false},
      {"attribute length beyond message", message(2, "0000ffff" + base), kErrUpdate, kSubMalformedAttrList, false},
      {"withdrawn length beyond message", message(2, "00100000"), kErrUpdate, kSubMalformedAttrList, false},
      {"prefix longer than 32", message(2, update(base, "21c000020a00")), kErrUpdate, kSubInvalidNetwork, false},
      {"unknown well-known attribute", message(2, update(base + "406301ff")), kErrUpdate, kSubUnrecognizedWellKnown,
       false, "406301ff"},
      {"unknown well-known attribute, extended length", message(2, update(base + "5063000201ff" + kLocalPref)),
       kErrUpdate, kSubUnrecognizedWellKnown, false, "5063000201ff"},
      {"unknown optional attribute ignored", message(2, update(base + "c06301ff")), 0, 0, false},
      {"truncated attribute", message(2, update(base + "c0080801020304")), 0, 0, true},
      {"origin value 5", message(2, update("40010105" + kAsPath + kNextHop + kLocalPref)), 0, 0, true},
      {"origin wrong flags", message(2, update("c0010100" + kAsPath + kNextHop + kLocalPref)), 0, 0, true},
      {"missing next hop", message(2, update(kOrigin + kAsPath + kLocalPref)), 0, 0, true},
      {"missing local pref", message(2, update(kOrigin + kAsPath + kNextHop)), 0, 0, true},
      {"communities of 3 bytes", message(2, update(base + "c00803ffff02")), 0, 0, true},
      {"as path segment of 0", message(2, update(kOrigin + "40020202" + "00" + kNextHop + kLocalPref)), 0, 0, true},
      {"bad atomic aggregate dropped", message(2, update(base + "40060100")), 0, 0, false},
      {"repeated MP_REACH",
       message(2, update(base + "900e0005000185000090"
                                "0e0005000185000000",
                         "")),
       kErrUpdate, kSubMalformedAttrList, false},
      {"flowspec components out of order",
       message(2, update(kOrigin + kAsPath + kLocalPref + "900e000c0001850000" + "07" + "038111" + "0120c00002", "")),
       kErrUpdate, kSubOptionalAttrError, false, "900e000c0001850000070381110120c0"},
      {"flowspec unknown component",
       message(2, update(kOrigin + kAsPath + kLocalPref + "900e00090001850000" + "04" + "0d8101" + "00", "")),
       kErrUpdate, kSubOptionalAttrError, false, "900e00090001850000040d8101"},
      {"MP_UNREACH without its family", message(2, update("900f000100", "")), kErrUpdate, kSubOptionalAttrError, false,
       "900f000100"},
      {"flowspec reserved operator bit ignored",
       message(2, update(kOrigin + kAsPath + kLocalPref + "900e00090001850000" + "03" + "038911", "")), 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.msg, DecodeOptions{true, true});
    if (c.code != 0) {
      ASSERT_TRUE(r.error) << c.name;
      EXPECT_EQ(r.error->code, c.code) << c.name << ": " << r.error->text;
      EXPECT_EQ(r.error->subcode, c.subcode) << c.name << ": " << r.error->text;
      // The default of an empty string is a check too: a case that lists no data requires the
      // decoder to attach none.
      EXPECT_EQ(hex(r.error->data), c.data) << c.name;
      // With an error there is no decoded message, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.message) << c.name << ": " << r.error->text;
    const auto& u = std::get<UpdateMessage>(*r.message);
    EXPECT_EQ(u.treatAsWithdraw, c.withdraw) << c.name;
  }
}

// Reserved operator bits are ignored on receipt: the item keeps its value
// and the operator bits that mean something.
TEST(MessageDecode, FlowSpecReservedOperatorBitsIgnored) {
  struct Case {
    const char* name;
    std::string nlri;  // hex, length byte included
    uint8_t type;
    uint8_t op;
    uint64_t value;
  } cases[] = {
      {"numeric 0x08", "03038911", kFlowIPProtocol, kNumEq, 17},
      {"numeric 0x08 with and", "0303c911", kFlowIPProtocol, kOpAnd | kNumEq, 17},
      {"numeric two-octet value", "04069901f4", kFlowSrcPort, kNumEq, 500},
      {"bitmask 0x04", "03098502", kFlowTCPFlags, kBitMatch, 2},
      {"bitmask 0x08 and 0x04", "03098f02", kFlowTCPFlags, kBitNot | kBitMatch, 2},
      {"fragment 0x0c", "030c8d02", kFlowFragment, kBitMatch, 2},
  };
  for (const auto& c : cases) {
    Bytes b = bytes(c.nlri);
    auto n = DecodeNlri(kIPv4FlowSpec, b);
    ASSERT_TRUE(n) << c.name;
    const auto& rule = std::get<FlowSpecRule>(*n);
    ASSERT_EQ(rule.components.size(), 1u) << c.name;
    ASSERT_EQ(rule.components[0].items.size(), 1u) << c.name;
    EXPECT_EQ(rule.components[0].type, c.type) << c.name;
    EXPECT_EQ(rule.components[0].items[0].op, c.op) << c.name;
    EXPECT_EQ(rule.components[0].items[0].value, c.value) << c.name;
  }
}

// The room an UPDATE leaves for one NLRI: a rule that fills it exactly is
// sent in one message of at most 4,096 bytes.
TEST(MessageEncode, AnnounceRoomBoundsOneRule) {
  const size_t room = MaxAnnounceNlriSize(kIPv4FlowSpec, discard());
  ASSERT_GT(room, 4000u);
  ASSERT_LT(room, 4096u - kHeaderSize);
  // Destination (6 bytes), a port component of two-octet items, then pad
  // with one one-octet item to hit the room exactly.
  FlowSpecRule r;
  r.components.push_back({kFlowDestPrefix, host("192.0.2.10"), {}});
  FlowSpecComponent ports{kFlowDestPort, {}, {}};
  // encoded = 2 (length) + 6 + 1 (type) + 3 * n + 2 * m
  size_t rest = room - 9;
  // Chooses how many two-octet items to add so that the remainder divides by three. With a room of
  // 4039, rest is 4030 and leaves 1, so m = 2 and n = (4030 - 4) / 3 = 1342; 3 * 1342 + 2 * 2 =
  // 4030 again.
  size_t m = rest % 3 == 0 ? 0 : (rest % 3 == 2 ? 1 : 2);
  size_t n = (rest - 2 * m) / 3;
  // Starting at 1000 keeps these values at two octets, and starting the padding at 10 keeps that
  // at one. Other ranges would break the size computed above.
  for (size_t i = 0; i < n; ++i) ports.items.push_back({kNumEq, uint64_t(1000 + i)});
  for (size_t i = 0; i < m; ++i) ports.items.push_back({kNumEq, uint64_t(10 + i)});
  r.components.push_back(ports);
  std::string enc = EncodeNlri(kIPv4FlowSpec, r);
  // Guards the arithmetic: if the rule missed the room by an octet, the checks below would no
  // longer test the boundary.
  ASSERT_EQ(enc.size(), room);
  std::vector<std::string> one{enc};
  auto msgs = EncodeAnnounce(kIPv4FlowSpec, discard(), one, true);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].size(), kMaxMessageSize);
  auto d = Decode(msgs[0], DecodeOptions{true, true});
  ASSERT_TRUE(d.message) << d.error->text;

  // The server stores the rule that fits and refuses one two bytes longer.
  Server server(logging::Logger::Nop());
  EXPECT_NO_THROW(server.AddPath(kIPv4FlowSpec, r, discard()));
  // Changes the copy held by the rule, as ports was copied in by push_back. The value 7 needs one
  // octet, so the item adds exactly two.
  r.components[1].items.push_back({kNumEq, 7});
  EXPECT_THROW(server.AddPath(kIPv4FlowSpec, r, discard()), base::Error);
  // The refused rule must leave nothing behind; the one path is the rule that fitted.
  EXPECT_EQ(server.PathCount(), 1u);
}

// 0x1001 is 4097, one above the limit. The offending length field is returned as data so that it
// can be put into the NOTIFICATION.
TEST(MessageDecode, HeaderChecksReportLengthInData) {
  uint16_t len;
  uint8_t type;
  auto e = CheckHeader(bytes(kMarker + "100104"), len, type);
  ASSERT_TRUE(e);
  EXPECT_EQ(hex(e->data), "1001");
}

// What a peer's NOTIFICATION says: every Cease subcode by its name, the
// shutdown communication of a shutdown or reset quoted with what could
// forge a line escaped, and a malformed one as hex.
TEST(NotificationText, NamesCeaseSubcodesAndQuotesShutdownCommunication) {
  // A shutdown communication is one length octet followed by UTF-8 text. The length is cast to a
  // single octet, so the text must stay below 256 octets.
  auto text = [](const std::string& s) {
    Bytes b{uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // The malformed cases fail in different ways: a length of 5 with two octets present, the
  // overlong sequence c0 af, and the encoded surrogate ed a0 80. Valid UTF-8 passes unchanged,
  // except that quotes and control characters are escaped, among them U+009B, which some terminals
  // take as the start of an escape sequence. That literal is split in two because \x9b would
  // otherwise swallow the 3 that follows.
  struct Case {
    uint8_t code, subcode;
    Bytes data;
    const char* text;
  } cases[] = {
      {kErrCease, kSubMaxPrefixes, {0, 1, 1, 0, 0, 0x03, 0xe8}, "cease: maximum number of prefixes reached"},
      {kErrCease, kSubAdminShutdown, {}, "cease: administrative shutdown"},
      {kErrCease, kSubAdminShutdown, {0}, "cease: administrative shutdown"},
      {kErrCease, kSubAdminShutdown, text("maintenance-window-42"),
       "cease: administrative shutdown: \"maintenance-window-42\""},
      {kErrCease, kSubAdminShutdown, text("Wartung \u2013 Fenster 42"),
       "cease: administrative shutdown: \"Wartung \u2013 Fenster 42\""},
      {kErrCease, kSubAdminShutdown, text("a\"b\nFAKE\x1b[31m"),
       "cease: administrative shutdown: \"a\\\"b\\nFAKE\\x1b[31m\""},
      {kErrCease, kSubAdminShutdown,
       text("C1 \xc2\x9b"
            "31m"),
       "cease: administrative shutdown: \"C1 \\u009b31m\""},
      {kErrCease,
       kSubAdminShutdown,
       {5, 'a', 'b'},
       "cease: administrative shutdown (malformed shutdown communication: 056162)"},
      {kErrCease,
       kSubAdminShutdown,
       {2, 0xc0, 0xaf},
       "cease: administrative shutdown (malformed shutdown communication: 02c0af)"},
      {kErrCease,
       kSubAdminShutdown,
       {3, 0xed, 0xa0, 0x80},
       "cease: administrative shutdown (malformed shutdown communication: 03eda080)"},
      {kErrCease, kSubPeerDeconfigured, {}, "cease: peer de-configured"},
      {kErrCease, kSubAdminReset, text("new policy"), "cease: administrative reset: \"new policy\""},
      {kErrCease, kSubConnectionRejected, {}, "cease: connection rejected"},
      {kErrCease, kSubOtherConfigChange, {}, "cease: other configuration change"},
      {kErrCease, kSubCollision, {}, "cease: connection collision resolution"},
      {kErrCease, kSubOutOfResources, {}, "cease: out of resources"},
      {kErrCease, 9, {}, "cease (subcode 9)"},
      {kErrHoldTimer, 0, {}, "hold timer expired"},
      {kErrOpen, kSubBadPeerAs, {0xfd, 0xe9}, "bad peer AS"},
  };
  for (const auto& c : cases) {
    // The casts make a failure print numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(NotificationText(c.code, c.subcode, c.data), c.text) << int(c.code) << "/" << int(c.subcode);
  }
  // The decoder hands the data over as it came.
  Bytes wire = EncodeNotification(NotificationMessage{kErrCease, kSubAdminShutdown, text("maintenance-window-42")});
  auto r = Decode(wire);
  ASSERT_TRUE(r.message);
  const auto& n = std::get<NotificationMessage>(*r.message);
  // The text comes out right only if the decoded data still begins with the length octet, which
  // NotificationText checks against the octets that follow.
  EXPECT_EQ(NotificationText(n.code, n.subcode, n.data), "cease: administrative shutdown: \"maintenance-window-42\"");
}

// The whole string must be four decimal numbers from 0 to 255. A leading zero is refused too,
// since some parsers read such a number as octal and would see a different address.
TEST(Addresses, StrictDottedQuad) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"192.0.2.1", true},       {"0.0.0.0", true},
               {"255.255.255.255", true}, {"192.0.2.01", false},
               {"192.0.2", false},        {"192.0.2.256", false},
               {"192.0.2.1 ", false},     {"::1", false},
               {"1.2.3.4.5", false},      {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseIPv4(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace bgp4
