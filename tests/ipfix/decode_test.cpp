// Message decoding through the collector's per-datagram step: templates,
// data sets, the fallback layout, malformed input, sampling and the
// counters, observed at the handler and in Stats.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../support/ipfix_builder.h"
#include "base/clock.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/decoder.h"
#include "netutil/cidr.h"

namespace torvane::ipfix {
namespace {

using testing::Bytes;
using testing::EncodeFallbackRecord;
using testing::EncodeRecord;
using testing::EncodeTemplateRecord;
using testing::IPFIXField;
using testing::IPFIXMessage;
using testing::IPv4;
using testing::StandardTemplateFields;

// A default IPFIXConfig applies the fallback layout in this domain: the cases below send set 256
// here without touching FallbackDomainID and expect flows, while the same set in domain 7 is
// expected to be an error. If the configured default changes, this constant has to change with it.
constexpr uint32_t kFallbackDomain = 524288;

// The numeric fields and the two addresses all differ, so a decoder that swaps two elements, such
// as source and destination port, fails a comparison. The counters are small, which keeps the
// sampling cases easy to work out: at rate 100, 3 packets become 300 and 180 octets become 18000.
Flow sampleFlow() {
  Flow f;
  f.SrcIP = IPv4("198.51.100.7");
  f.DstIP = IPv4("203.0.113.9");
  f.SrcPort = 53;
  f.DstPort = 40000;
  f.Protocol = 17;
  f.ToS = 0x28;
  f.TCPFlags = 0x12;
  f.IngressIf = 522;
  f.EgressIf = 7;
  f.SrcAS = 64500;
  f.DstAS = 64501;
  f.Packets = 3;
  f.Octets = 180;
  // The millisecond parts, .123 here and .456 on the end, would be lost if a time were cut to
  // whole seconds, so the comparisons also prove the resolution.
  f.FlowStart = base::FromUnixMillis(1767225600123);
  f.FlowEnd = base::FromUnixMillis(1767225601456);
  return f;
}

// Direction is not compared: the wanted flow comes from sampleFlow, which leaves it unset, while
// the collector assigns one from prefixes or interfaces. EXPECT rather than ASSERT lets one run
// report all differing fields. Addresses are compared in text form, which makes a failure
// readable.
void expectSameFields(const Flow& got, const Flow& want) {
  EXPECT_EQ(got.SrcIPStr(), want.SrcIPStr());
  EXPECT_EQ(got.DstIPStr(), want.DstIPStr());
  EXPECT_EQ(got.SrcPort, want.SrcPort);
  EXPECT_EQ(got.DstPort, want.DstPort);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.ToS, want.ToS);
  EXPECT_EQ(got.TCPFlags, want.TCPFlags);
  EXPECT_EQ(got.IngressIf, want.IngressIf);
  EXPECT_EQ(got.EgressIf, want.EgressIf);
  EXPECT_EQ(got.SrcAS, want.SrcAS);
  EXPECT_EQ(got.DstAS, want.DstAS);
  EXPECT_EQ(got.Packets, want.Packets);
  EXPECT_EQ(got.Octets, want.Octets);
  EXPECT_EQ(got.FlowStart, want.FlowStart);
  EXPECT_EQ(got.FlowEnd, want.FlowEnd);
}

// A collector driven without a socket: datagrams in, batches out.
struct Harness {
  // Start is not called, so no socket or dispatch task exists and everything runs on the test's
  // own thread. The handler captures `this`, so a Harness must stay where it was constructed;
  // copying or moving it would leave the handler writing to the old object.
  explicit Harness(config::IPFIXConfig cfg = {}) : collector(cfg, logging::Logger::Nop(), clock) {
    collector.SetHandler([this](FlowBatch b) { batches.emplace_back(b.begin(), b.end()); });
  }
  // HandleDatagram decodes and queues, and the handler runs only inside DispatchOne, which returns
  // false once the queue is empty. Draining before returning means `batches` is complete as soon
  // as feed returns, and no wait is needed.
  void feed(const Bytes& datagram) {
    collector.HandleDatagram(datagram);
    while (collector.DispatchOne()) {
    }
  }
  // Joins the batches in arrival order, so an index such as got[2] means the third record decoded
  // whatever message it came in. The result is a copy, and later feeds do not change it.
  std::vector<Flow> flows() const {
    std::vector<Flow> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  // Declared before the collector because members are initialized in declaration order and the
  // collector's constructor is given this clock.
  base::ManualClock clock;
  Collector collector;
  std::vector<std::vector<Flow>> batches;
};

// One row of the message table. The datagrams of a row go to the same collector in order, so a
// template cached from the first can decode data in the second; separate rows share nothing.
struct Case {
  std::string name;
  std::function<void(config::IPFIXConfig&)> configure;  // may be empty
  std::vector<Bytes> datagrams;
  // Datagrams that fail to decode count here as well: a message with the wrong version gives 1
  // packet and 1 error. A 15-byte datagram, shorter than the 16-byte message header, counts in
  // neither.
  uint64_t packets;                                     // PacketsReceived
  // Compared twice, with the FlowsDecoded counter and with the number of flows the handler
  // received, so a flow counted but not delivered would show.
  size_t flows;                                         // flows at the handler
  // The unit depends on what failed. A data set with no template and no fallback is one error
  // however many records it holds, a message that cannot be read is one, and a fallback record
  // size too small for the layout costs one per chunk, so two 84-byte chunks give 2.
  uint64_t errors;                                      // DecodeErrors
  // Runs after the flow count has been asserted, so a check may index `got` up to `flows` - 1
  // without testing its size.
  std::function<void(const std::vector<Flow>&)> check;  // may be empty
};

TEST(Decode, MessagesTable) {
  const Flow f = sampleFlow();
  const auto std18 = StandardTemplateFields();
  const Bytes rec = EncodeRecord(std18, f);
  const Bytes fb = EncodeFallbackRecord(f);
  Bytes withJunk = IPFIXMessage(9).Template(300, std18).Data(300, {rec}).Build();
  withJunk.insert(withJunk.end(), rec.begin(), rec.end());  // looks like a set, lies past the length

  // Sets with ids 3 (options template) and 4..255 are skipped silently.
  Bytes skipped = IPFIXMessage(1).Set(3, Bytes(10, 0)).Set(200, Bytes(8, 0)).Template(300, std18).Build();

  // The case with the computed DeclaredLength cuts the message inside its data set: 16 bytes of
  // message header, 4 of set header, 4 of template header and 18 specifiers of 4 bytes make 96,
  // and 10 more reach into the next set. The template set is therefore whole, but the data set
  // claims to end past 106 and is the one error. In the case with a 3-byte set length the walk
  // cannot go on, so the good set behind it yields no flow.
  std::vector<Case> cases = {
      {"template and data in one message",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec, rec}).Build()},
       1,
       2,
       0,
       [&](const std::vector<Flow>& got) { expectSameFields(got[0], f); }},
      {"template in one message, data in the next",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Build(), IPFIXMessage(9).Data(300, {rec}).Build()},
       2,
       1,
       0,
       nullptr},
      {"template of another domain is not used",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Build(), IPFIXMessage(10).Data(300, {rec}).Build()},
       2,
       0,
       1,
       nullptr},
      {"only templates and skipped sets yield no batch", nullptr, {skipped}, 1, 0, 0, nullptr},
      {"trailing bytes shorter than a record are ignored",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec, Bytes(68, 0xff)}).Build()},
       1,
       1,
       0,
       nullptr},
      {"bytes past the message length are ignored", nullptr, {withJunk}, 1, 1, 0, nullptr},

      // Fallback layout.
      {"fallback in the configured domain",
       nullptr,
       {IPFIXMessage(kFallbackDomain).Data(256, {fb, fb, fb}).Build()},
       1,
       3,
       0,
       [&](const std::vector<Flow>& got) { expectSameFields(got[2], f); }},
      {"fallback set in another domain is one error",
       nullptr,
       {IPFIXMessage(7).Data(256, {fb, fb}).Build()},
       1,
       0,
       1,
       nullptr},
      {"fallback domain 0 applies to every domain",
       [](config::IPFIXConfig& c) { c.FallbackDomainID = 0; },
       {IPFIXMessage(7).Data(256, {fb}).Build()},
       1,
       1,
       0,
       nullptr},
      {"fallback only for the configured set id",
       nullptr,
       {IPFIXMessage(kFallbackDomain).Data(257, {fb}).Build()},
       1,
       0,
       1,
       nullptr},
      {"fallback off with size 0",
       [](config::IPFIXConfig& c) { c.FallbackRecordSize = 0; },
       {IPFIXMessage(kFallbackDomain).Data(256, {fb}).Build()},
       1,
       0,
       1,
       nullptr},
      {"fallback size 84: every chunk is an error",
       [](config::IPFIXConfig& c) { c.FallbackRecordSize = 84; },
       {IPFIXMessage(kFallbackDomain).Data(256, {EncodeFallbackRecord(f, 84), EncodeFallbackRecord(f, 84)}).Build()},
       1,
       0,
       2,
       nullptr},
      {"fallback size 100: bytes after 85 ignored",
       [](config::IPFIXConfig& c) { c.FallbackRecordSize = 100; },
       {IPFIXMessage(kFallbackDomain).Data(256, {EncodeFallbackRecord(f, 100), EncodeFallbackRecord(f, 100)}).Build()},
       1,
       2,
       0,
       [&](const std::vector<Flow>& got) { expectSameFields(got[1], f); }},
      {"a template for the fallback id wins over the layout",
       nullptr,
       {IPFIXMessage(kFallbackDomain).Template(256, std18).Data(256, {rec}).Build()},
       1,
       1,
       0,
       [&](const std::vector<Flow>& got) { expectSameFields(got[0], f); }},

      // Template records.
      {"withdrawal keeps the cached template",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Build(), IPFIXMessage(9).TemplateSet({Bytes{0x01, 0x2c, 0, 0}}).Build(),
        IPFIXMessage(9).Data(300, {rec}).Build()},
       3,
       1,
       0,
       nullptr},
      {"zero-field template falls to the fallback rule",
       nullptr,
       {IPFIXMessage(kFallbackDomain)
            .TemplateSet({EncodeTemplateRecord(256, {}), EncodeTemplateRecord(301, std18)})
            .Data(256, {fb})
            .Data(301, {rec})
            .Build()},
       1,
       2,
       0,
       nullptr},
      {"zero-field template outside the fallback is an error",
       nullptr,
       {IPFIXMessage(9)
            .TemplateSet({EncodeTemplateRecord(400, {}), EncodeTemplateRecord(401, std18)})
            .Data(400, {rec})
            .Data(401, {rec})
            .Build()},
       1,
       1,
       1,
       nullptr},
      {"a later template with the same key replaces the earlier",
       nullptr,
       {IPFIXMessage(9).Template(300, {{8, 4}}).Template(300, {{12, 4}}).Data(300, {Bytes{10, 0, 0, 1}}).Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         EXPECT_EQ(got[0].SrcIPStr(), "0.0.0.0");
         EXPECT_EQ(got[0].DstIPStr(), "10.0.0.1");
       }},
      {"enterprise elements decode as the IANA element of the same number",
       nullptr,
       {IPFIXMessage(9)
            .Template(300, {{8, 4, 29305u}, {2, 4}, {12 | 0, 4, 1u}})
            .Data(300, {Bytes{10, 0, 0, 1, 0, 0, 0, 5, 10, 0, 0, 2}})
            .Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         // An enterprise number lengthens the specifier in the template by 4 bytes but adds
         // nothing to the record, which is still 4 + 4 + 4 bytes. If the number were not stepped
         // over, the fields behind it would be misread, and the packet count and destination below
         // would be wrong.
         EXPECT_EQ(got[0].SrcIPStr(), "10.0.0.1");
         EXPECT_EQ(got[0].Packets, 5u);
         EXPECT_EQ(got[0].DstIPStr(), "10.0.0.2");
       }},
      {"a variable-length field is skipped by its own length",
       nullptr,
       {IPFIXMessage(9)
            .Template(300, {{8, 4}, {82, 65535}, {12, 4}})
            .Data(300, {Bytes{10, 0, 0, 1, 3, 'e', 't', 'h', 10, 0, 0, 2}, Bytes{10, 0, 0, 3, 0, 10, 0, 0, 4}})
            .Build()},
       1,
       2,
       0,
       [](const std::vector<Flow>& got) {
         // The first record is 4 + (1 + 3) + 4 = 12 bytes and the second 4 + (1 + 0) + 4 = 9, the
         // zero being an empty value. The second record's addresses come out right only if the
         // first one's real length was used to find its start.
         EXPECT_EQ(got[0].SrcIPStr(), "10.0.0.1");
         EXPECT_EQ(got[0].DstIPStr(), "10.0.0.2");
         EXPECT_EQ(got[1].SrcIPStr(), "10.0.0.3");
         EXPECT_EQ(got[1].DstIPStr(), "10.0.0.4");
       }},
      {"template specifiers past the set end are refused; earlier records stay",
       nullptr,
       // the second record claims 3 fields but the set ends after one and a
       // half; the third record is never read
       {IPFIXMessage(9)
            .TemplateSet({EncodeTemplateRecord(300, {{8, 4}}), Bytes{0x01, 0x2d, 0x00, 0x03, 0x00, 0x08, 0x00, 0x04}})
            .Data(300, {Bytes{10, 0, 0, 1}})
            .Data(301, {Bytes{10, 0, 0, 1}})
            .Build()},
       1,
       1,
       2,
       nullptr},
      {"enterprise numbers that push a specifier past the set end refuse the record",
       nullptr,
       {IPFIXMessage(9)
            .TemplateSet({Bytes{0x01, 0x2c, 0x00, 0x02, 0x80, 0x08, 0x00, 0x04, 0, 0, 0, 9, 0x00, 0x0c}})
            .Data(300, {Bytes(8, 1)})
            .Build()},
       1,
       0,
       2,
       nullptr},

      // Element lengths.
      {"odd element lengths",
       nullptr,
       {IPFIXMessage(9)
            .Template(300, {{1, 2}, {2, 8}, {4, 2}, {6, 2}, {7, 3}, {152, 4}, {153, 9}, {8, 5}})
            .Data(300, {EncodeRecord({{1, 2}, {2, 8}, {4, 2}, {6, 2}, {7, 3}, {152, 4}, {153, 9}, {8, 5}}, f)})
            .Build()},
       1,
       1,
       0,
       [&](const std::vector<Flow>& got) {
         // A field whose length is not accepted leaves its member at the default but still takes
         // up its bytes, or the fields after it would shift.
         EXPECT_EQ(got[0].Octets, 0u);  // 2-byte counter not accepted
         EXPECT_EQ(got[0].Packets, 3u);
         EXPECT_EQ(got[0].Protocol, 17);               // first byte of two
         EXPECT_EQ(got[0].TCPFlags, 0x12);             // two-byte flags
         EXPECT_EQ(got[0].SrcPort, 53);                // first two of three
         EXPECT_TRUE(base::IsZero(got[0].FlowStart));  // 4 bytes: unset
         EXPECT_EQ(got[0].FlowEnd, f.FlowEnd);         // first eight of nine
         // This field sits behind 2 + 8 + 2 + 2 + 3 + 4 + 9 = 30 bytes of the odd-length ones, so
         // it is right only if all of them were passed by their announced length. The address is
         // the first four bytes of five.
         EXPECT_EQ(got[0].SrcIPStr(), "198.51.100.7");
       }},
      {"times of 0 stay unset, 123 is 123 ms after the epoch",
       nullptr,
       {IPFIXMessage(9)
            .Template(300, {{152, 8}, {153, 8}})
            .Data(300, {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 123}})
            .Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         // A zero in a millisecond element means that the exporter gave no time, not that the flow
         // began in 1970; the 123 in the other element shows that small nonzero values are still
         // taken as times.
         EXPECT_TRUE(base::IsZero(got[0].FlowStart));
         EXPECT_EQ(base::UnixMillis(got[0].FlowEnd), 123);
       }},
      {"a time beyond the representable range is held, not wrapped",
       nullptr,
       {IPFIXMessage(9).Template(300, {{152, 8}}).Data(300, {Bytes(8, 0xff)}).Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) { EXPECT_GT(base::UnixMillis(got[0].FlowStart), 0); }},
      {"a record without addresses has 0.0.0.0",
       nullptr,
       {IPFIXMessage(9).Template(300, {{2, 4}}).Data(300, {Bytes{0, 0, 0, 1}}).Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         // The template carries neither element 8 nor element 12, so both addresses keep their
         // default and the record still counts as a flow rather than an error.
         EXPECT_EQ(got[0].SrcIPStr(), "0.0.0.0");
         EXPECT_EQ(got[0].DstIPStr(), "0.0.0.0");
       }},

      // Malformed messages.
      {"a 15-byte datagram is not counted", nullptr, {Bytes(15, 0)}, 0, 0, 0, nullptr},
      // A datagram that cannot be decoded is one decode error.
      {"wrong version",
       nullptr,
       {IPFIXMessage(9).Version(9).Template(300, std18).Data(300, {rec}).Build()},
       1,
       0,
       1,
       nullptr},
      {"message length beyond the datagram",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec}).DeclaredLength(2000).Build()},
       1,
       0,
       1,
       nullptr},
      {"message length shorter than the sets stops the walk",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec}).DeclaredLength(16 + 4 + 4 + 18 * 4 + 10).Build()},
       1,
       0,
       1,
       nullptr},
      {"set length below 4 ends the walk; earlier flows kept",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec}).Set(300, rec, 3).Data(300, {rec}).Build()},
       1,
       1,
       1,
       nullptr},
      {"set running past the message ends the walk",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec}).Set(300, rec, 400).Build()},
       1,
       1,
       1,
       nullptr},
      {"a truncated set header is ignored",
       nullptr,
       {IPFIXMessage(9).Template(300, std18).Data(300, {rec}).Trailer(Bytes{1, 44}).Build()},
       1,
       1,
       0,
       nullptr},

      // Sampling.
      {"sampling rate 100",
       [](config::IPFIXConfig& c) { c.SamplingRate = 100; },
       {IPFIXMessage(kFallbackDomain).Data(256, {fb}).Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         // Both counters are scaled by the configured rate: 3 * 100 packets and 180 * 100 octets.
         // The next case shows that a rate of 0 is treated as no sampling; multiplying by it would
         // wipe the counts.
         EXPECT_EQ(got[0].Packets, 300u);
         EXPECT_EQ(got[0].Octets, 18000u);
       }},
      {"sampling rate 0 changes nothing",
       [](config::IPFIXConfig& c) { c.SamplingRate = 0; },
       {IPFIXMessage(kFallbackDomain).Data(256, {fb}).Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) { EXPECT_EQ(got[0].Packets, 3u); }},
      {"sampling wraps in 64 bits",
       [](config::IPFIXConfig& c) { c.SamplingRate = 4; },
       {IPFIXMessage(9)
            .Template(300, {{2, 8}, {1, 8}})
            .Data(300, {Bytes{0x40, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}})
            .Build()},
       1,
       1,
       0,
       [](const std::vector<Flow>& got) {
         EXPECT_EQ(got[0].Packets, 4u);  // (2^62 + 1) * 4 mod 2^64
         // The octet counter arrives as 2^64 - 1; times 4 that is 2^66 - 4, which modulo 2^64
         // leaves 2^64 - 4, the maximum minus 3.
         EXPECT_EQ(got[0].Octets, std::numeric_limits<uint64_t>::max() - 3);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::IPFIXConfig cfg;
    // The change has to be made before the Harness is built, since the collector takes its
    // configuration in its constructor. The test for emptiness is needed because calling an empty
    // std::function throws.
    if (c.configure) c.configure(cfg);
    Harness h(cfg);
    for (const auto& d : c.datagrams) h.feed(d);
    const StatsSnapshot s = h.collector.Stats();
    EXPECT_EQ(s.PacketsReceived, c.packets);
    EXPECT_EQ(s.FlowsDecoded, c.flows);
    EXPECT_EQ(s.DecodeErrors, c.errors);
    const auto got = h.flows();
    // Fatal because the checks index `got` directly. In a TEST body it also ends the whole table,
    // so a wrong flow count hides the results of the rows after it.
    ASSERT_EQ(got.size(), c.flows);
    if (c.check) c.check(got);
  }
}

// A batch follows the message and not the set: the first message has two data sets with 2 + 1
// records and must arrive as one batch of 3. The second message carries no template and relies on
// the one cached from the first.
TEST(Decode, OneBatchPerMessage) {
  Harness h;
  const auto std18 = StandardTemplateFields();
  const Bytes rec = EncodeRecord(std18, sampleFlow());
  h.feed(IPFIXMessage(9).Template(300, std18).Data(300, {rec, rec}).Data(300, {rec}).Build());
  h.feed(IPFIXMessage(9).Data(300, {rec}).Build());
  ASSERT_EQ(h.batches.size(), 2u);
  EXPECT_EQ(h.batches[0].size(), 3u);
  EXPECT_EQ(h.batches[1].size(), 1u);
}

TEST(Decode, LiveSettingsTakeEffectAtTheNextMessage) {
  Harness h;
  const Bytes msg = IPFIXMessage(7).Data(256, {EncodeFallbackRecord(sampleFlow())}).Build();
  // Under the default settings domain 7 has no fallback, so this first pass gives the one error
  // counted at the end of the test.
  h.feed(msg);
  config::IPFIXConfig cfg;
  cfg.FallbackDomainID = 7;
  cfg.SamplingRate = 10;
  // The same bytes now decode, with 3 packets scaled by 10 to 30. The error count is still 1
  // afterwards, which shows both that the second pass added none and that replacing the settings
  // does not reset the counters.
  h.collector.UpdateConfig(cfg);
  h.feed(msg);
  ASSERT_EQ(h.flows().size(), 1u);
  EXPECT_EQ(h.flows()[0].Packets, 30u);
  EXPECT_EQ(h.collector.Stats().DecodeErrors, 1u);
}

TEST(TemplateRecord, Errors) {
  struct ErrCase {
    Bytes data;
    std::string error;
  };
  // A template record needs 4 bytes of header and 4 per field, so two fields need 12. In the last
  // case 14 bytes pass that first test, but the top bit of 0x80 announces an enterprise number,
  // which raises the need by 4 to 16. The message reports the figure that applied when the check
  // failed.
  const std::vector<ErrCase> cases = {
      {Bytes{1, 44, 0}, "template record too short: 3 bytes"},
      {Bytes{1, 44, 0, 2, 0, 8, 0, 4}, "template data too short for 2 fields: have 8, need 12"},
      {Bytes{1, 44, 0, 2, 0x80, 8, 0, 4, 0, 0, 0, 1, 0, 12}, "template data too short for 2 fields: have 14, need 16"},
  };
  for (const auto& c : cases) {
    auto r = decodeTemplateRecord(c.data);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, c.error);
  }
  // A lone enterprise specifier whose number lies past the end still reads.
  auto r = decodeTemplateRecord(Bytes{1, 44, 0, 1, 0x80, 8, 0, 4, 0, 0});
  ASSERT_TRUE(r.ok()) << r.error;
  // 4 bytes of header plus one 4-byte specifier; the two bytes left over are not counted as
  // consumed. The element reads as 8 because the enterprise bit is taken off 0x8008.
  EXPECT_EQ(r.consumed, 8u);
  ASSERT_EQ(r.tmpl.Fields.size(), 1u);
  EXPECT_EQ(r.tmpl.Fields[0].ElementID, 8);
  EXPECT_EQ(r.tmpl.RecordLen, 4u);
}

// The cache holds two templates here. Decoding data counts as use: without the data set for 300,
// that template would be the oldest when 302 arrives and would be the one evicted. Data for an
// evicted template is then an error until the exporter announces it again.
TEST(TemplateCache, EvictsLeastRecentlyUsed) {
  Decoder d({}, 2);
  std::vector<Flow> out;
  const DecoderSettings s;
  auto tmpl = [](uint16_t id) { return IPFIXMessage(1).Template(id, {{8, 4}}).Build(); };
  auto data = [](uint16_t id) { return IPFIXMessage(1).Data(id, {Bytes{10, 0, 0, 1}}).Build(); };
  d.DecodeMessage(tmpl(300), s, out);
  d.DecodeMessage(tmpl(301), s, out);
  d.DecodeMessage(data(300), s, out);  // 300 is now the most recently used
  d.DecodeMessage(tmpl(302), s, out);  // evicts 301
  EXPECT_EQ(d.Templates().Size(), 2u);
  EXPECT_EQ(d.Templates().Evicted(), 1u);
  EXPECT_NE(d.Templates().Peek({1, 300}), nullptr);
  EXPECT_EQ(d.Templates().Peek({1, 301}), nullptr);
  EXPECT_NE(d.Templates().Peek({1, 302}), nullptr);
  out.clear();
  EXPECT_EQ(d.DecodeMessage(data(301), s, out).errors, 1u);
  // Re-announcing a cached key neither grows the cache nor evicts.
  d.DecodeMessage(tmpl(302), s, out);
  EXPECT_EQ(d.Templates().Evicted(), 1u);
}

// A storm of withdrawals from one exporter, in a domain another exporter
// uses and naming that exporter's template id among thousands of others,
// stores nothing and evicts nothing: the other exporter's records keep
// decoding. An exporter's own withdrawal drops its template.
TEST(TemplateCache, WithdrawalsStoreNothingAndTouchOnlyTheirExporter) {
  // Room for 4 templates against 340 ids per message: if withdrawals took up entries, the router's
  // template would be pushed out within the first message.
  Decoder d({}, 4);
  std::vector<Flow> out;
  const DecoderSettings s;
  const ExporterID router{0, 0xffffc0000201ull, 4739};  // ::ffff:192.0.2.1
  // This is ::ffff:198.51.100.1. The port and the domain are the same as the router's, so the
  // address alone separates the two exporters.
  const ExporterID stranger{0, 0xffffc6336401ull, 4739};
  d.DecodeMessage(IPFIXMessage(9).Template(300, {{8, 4}}).Build(), s, out, router);
  std::vector<Bytes> withdrawals;
  // Ids 256 to 595 include the router's 300. At 4 bytes a withdrawal, the message is about 1,380
  // bytes, and the loop below sends 34,000 withdrawals in 100 such messages.
  for (uint32_t id = 256; id < 256 + 340; ++id)
    withdrawals.push_back(EncodeTemplateRecord(static_cast<uint16_t>(id), {}));
  const Bytes storm = IPFIXMessage(9).TemplateSet(withdrawals).Build();
  for (int i = 0; i < 100; ++i) {
    const MessageResult r = d.DecodeMessage(storm, s, out, stranger);
    ASSERT_EQ(r.errors, 0u);
  }
  EXPECT_EQ(d.Templates().Size(), 1u);
  EXPECT_EQ(d.Templates().Evicted(), 0u);
  out.clear();
  EXPECT_EQ(d.DecodeMessage(IPFIXMessage(9).Data(300, {Bytes{10, 0, 0, 1}}).Build(), s, out, router).flows, 1u);
  EXPECT_EQ(out.at(0).SrcIPStr(), "10.0.0.1");

  d.DecodeMessage(storm, s, out, router);
  EXPECT_EQ(d.Templates().Size(), 0u);
  EXPECT_EQ(d.Templates().Peek(TemplateKey{9, 300, router}), nullptr);
  EXPECT_EQ(d.DecodeMessage(IPFIXMessage(9).Data(300, {Bytes{10, 0, 0, 1}}).Build(), s, out, router).errors, 1u);
}

// Four messages of 2,000 one-field templates cover ids 256 to 8255 without a repeat, so each
// record is a new key and none merely replaces an earlier one. The counts below depend on that:
// what was stored equals what is still held plus what was evicted.
TEST(TemplateCache, ManyTemplatesStayBounded) {
  Harness h;
  // Thousands of tiny template records in a handful of datagrams: one
  // sender holds its quota at most.
  std::vector<Bytes> storm;
  for (int msg = 0; msg < 4; ++msg) {
    std::vector<Bytes> records;
    for (int i = 0; i < 2000; ++i)
      records.push_back(EncodeTemplateRecord(static_cast<uint16_t>(256 + msg * 2000 + i), {{8, 4}}));
    storm.push_back(IPFIXMessage(3).TemplateSet(records).Build());
  }
  for (const Bytes& d : storm) h.feed(d);
  EXPECT_EQ(h.collector.Stats().TemplatesCached, static_cast<int64_t>(kMaxTemplatesPerExporter));
  EXPECT_EQ(h.collector.TemplatesEvicted(), 8000u - kMaxTemplatesPerExporter);
  // Senders enough to fill the cache hold it all at most.
  for (uint32_t host = 1; host <= 6; ++host) {
    for (const Bytes& d : storm) h.collector.HandleDatagram(d, netutil::Addr::FromV4(IPv4("127.0.0.1") + host), 4739);
  }
  EXPECT_EQ(h.collector.Stats().TemplatesCached, static_cast<int64_t>(kMaxTemplates));
  // Seven exporters stored 8,000 templates each. No data was decoded, so no template was protected
  // and no store was refused; everything beyond the cache's bound shows up as an eviction.
  EXPECT_EQ(h.collector.TemplatesEvicted(), 7u * 8000u - kMaxTemplates);
}

// Under pressure on the whole cache, templates that decoded data within
// their lifetime stay whoever fills it; those that did not, or whose data
// is older than the lifetime, give way, from the exporters holding the
// most first. Each case fills a cache of 8 (4 per exporter) and then
// stores one more template from `newcomer`.
TEST(TemplateCache, PressureSparesTemplatesInUse) {
  const ExporterID a{0, 0xffff7f000002ull, 4739}, b{0, 0xffff7f000003ull, 4739}, c{0, 0xffff7f000004ull, 4739};
  struct Case {
    std::string name;
    // Which templates are in use is set per exporter. With 4 and 0, A's are protected and B's are
    // free to go.
    int usedOfA, usedOfB;     // of the first 4 templates of each, how many decoded data
    base::Duration sinceUse;  // from that data to the newcomer's store
    ExporterID newcomer;
    size_t a, b, c;  // templates each holds afterwards
    bool stored;
  };
  const base::Duration life = kTemplateLifetime;
  // In the first row B loses one unused template, 4 to 3, to make room for C. In the second
  // nothing may go, so C's store fails. In the third A is at its quota of 4 and swaps one of its
  // own, which changes no count. In the last the data is one second too old, both hold 4
  // templates, and A gives one up.
  const std::vector<Case> cases = {
      {"unused templates give way, from the exporter holding the most", 4, 0, {}, c, 4, 3, 1, true},
      {"all in use: a stranger's template is refused", 4, 4, {}, c, 4, 4, 0, false},
      {"all in use: an exporter pushes out its own", 4, 4, {}, a, 4, 4, 0, true},
      {"use older than the lifetime no longer protects", 4, 4, life + std::chrono::seconds(1), c, 3, 4, 1, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    base::ManualClock clock;
    TemplateCache cache(8, kMaxTemplateCacheBytes, 4);
    // The cache takes its time from SetNow, so advancing the clock alone has no effect on it. It
    // has to be set here, before the first use, and again after the advance below.
    cache.SetNow(clock.SteadyNow());
    auto store = [&](const ExporterID& e, uint16_t id) {
      Template tmpl;
      tmpl.Key = TemplateKey{1, id, e};
      tmpl.Fields = {{8, 4}};
      // The template is built by hand and bypasses decodeTemplateRecord, so its record length must
      // be filled in to match the single 4-byte field.
      tmpl.RecordLen = 4;
      return cache.Store(std::move(tmpl));
    };
    // Storing alternately for A and B fills the cache to 8 with neither exporter's templates older
    // as a group, so the outcome depends on use and on how many each holds.
    for (uint16_t id = 300; id < 304; ++id) {
      ASSERT_TRUE(store(a, id));
      ASSERT_TRUE(store(b, id));
    }
    // Find is the lookup that marks a template as used at the cache's current time; this stands in
    // for decoded data.
    for (uint16_t id = 300; id < 300 + t.usedOfA; ++id) ASSERT_NE(cache.Find({1, id, a}), nullptr);
    for (uint16_t id = 300; id < 300 + t.usedOfB; ++id) ASSERT_NE(cache.Find({1, id, b}), nullptr);
    clock.Advance(t.sinceUse);
    cache.SetNow(clock.SteadyNow());
    EXPECT_EQ(store(t.newcomer, 400), t.stored);
    EXPECT_EQ(cache.ExporterSize(a), t.a);
    EXPECT_EQ(cache.ExporterSize(b), t.b);
    EXPECT_EQ(cache.ExporterSize(c), t.c);
    EXPECT_EQ(cache.Size(), t.a + t.b + t.c);
    EXPECT_EQ(cache.Refused(), t.stored ? 0u : 1u);
  }
}

// Options templates are kept per exporter so that their data (the
// exporter's own statistics, as softflowd sends them) are skipped, not
// counted as errors, while flows around them decode.
TEST(Decode, OptionsTemplatesAndTheirDataAreSkippedNotErrors) {
  struct OptCase {
    std::string name;
    std::vector<Bytes> datagrams;
    size_t flows;
    uint64_t errors;
  };
  const Flow f = sampleFlow();
  const Bytes flowSet = IPFIXMessage(9).Data(300, {EncodeRecord(StandardTemplateFields(), f)}).Build();
  const Bytes flowTemplate = IPFIXMessage(9).Template(300, StandardTemplateFields()).Build();
  const Bytes options = testing::SoftflowdOptionsTemplate(9);
  const Bytes optionsData = testing::SoftflowdOptionsData(9);
  // The third row has no datagrams because its two need different sources, which feed cannot give;
  // the loop sends them itself. In the last row the refused options template is one error and the
  // data set it leaves without a template is the second.
  const std::vector<OptCase> cases = {
      {"options template, options data and flows", {options, flowTemplate, optionsData, flowSet, optionsData}, 1, 0},
      {"options data without its options template is an error", {flowTemplate, optionsData, flowSet}, 1, 1},
      {"another exporter's options template does not cover them", {}, 0, 1},
      {"a scope field count of 0 is refused", {testing::SoftflowdOptionsTemplate(9, 0), optionsData}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Selects the row by the start of its name, so renaming it would send nothing and its expected
    // error would be missing. One exporter announces the options template and a different one
    // sends the data.
    if (c.name.rfind("another exporter", 0) == 0) {
      h.collector.HandleDatagram(options, *netutil::Addr::Parse("127.0.0.2"), 4739);
      h.collector.HandleDatagram(optionsData, *netutil::Addr::Parse("127.0.0.3"), 4739);
    }
    for (const Bytes& d : c.datagrams) h.feed(d);
    const StatsSnapshot s = h.collector.Stats();
    EXPECT_EQ(s.FlowsDecoded, c.flows);
    EXPECT_EQ(s.DecodeErrors, c.errors);
    EXPECT_EQ(h.flows().size(), c.flows);
  }
}

// Templates with variable-length fields (announced length 65535): each
// record carries the value's length, in 1 byte or as 255 and 2 bytes.
TEST(Decode, VariableLengthRecords) {
  struct VarCase {
    std::string name;
    std::vector<IPFIXField> fields;
    // Sent as raw bytes through Set, not as a list of records: finding where one record ends and
    // the next begins is the decoder's task here.
    Bytes body;  // the data set's records as sent
    size_t flows;
    uint64_t errors;
    std::vector<std::pair<std::string, std::string>> addrs;  // src, dst per flow
  };
  Bytes longValue(300, 'x');
  // 255 announces that the length follows in two bytes, and 0x012c is 300, the size of the value
  // inserted next. The destination comes after it, so it reads correctly only if all 303 bytes
  // were passed.
  Bytes threeByteForm = {10, 0, 0, 1, 255, 0x01, 0x2c};
  threeByteForm.insert(threeByteForm.end(), longValue.begin(), longValue.end());
  threeByteForm.insert(threeByteForm.end(), {10, 0, 0, 2});
  // In the case with variable fields at both ends, the first record takes 3 + 4 + 4 + 1 = 12 bytes
  // and the second 1 + 4 + 4 + 2 = 11. In the padding case the shortest record is 4 + 1 = 5 bytes,
  // so the 3 zeros after the first record cannot be another one and are no error. In the overrun
  // case the second record is long enough to be tried, but claims 9 bytes where 1 is left, so it
  // fails.
  const std::vector<VarCase> cases = {
      {"three-byte length form", {{8, 4}, {96, 65535}, {12, 4}}, threeByteForm, 1, 0, {{"10.0.0.1", "10.0.0.2"}}},
      {"255 with a 2-byte length of 0",
       {{8, 4}, {96, 65535}, {12, 4}},
       Bytes{10, 0, 0, 1, 255, 0, 0, 10, 0, 0, 2},
       1,
       0,
       {{"10.0.0.1", "10.0.0.2"}}},
      {"variable field first and last",
       {{96, 65535}, {8, 4}, {12, 4}, {82, 65535}},
       Bytes{2, 'a', 'b', 10, 0, 0, 1, 10, 0, 0, 2, 0, 0, 10, 0, 0, 3, 10, 0, 0, 4, 1, 'z'},
       2,
       0,
       {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.3", "10.0.0.4"}}},
      {"two variable fields in a row",
       {{8, 4}, {96, 65535}, {82, 65535}, {12, 4}},
       Bytes{10, 0, 0, 1, 1, 'a', 2, 'b', 'c', 10, 0, 0, 2},
       1,
       0,
       {{"10.0.0.1", "10.0.0.2"}}},
      {"padding shorter than the shortest record is ignored",
       {{8, 4}, {96, 65535}},
       Bytes{10, 0, 0, 1, 0, 0, 0, 0},
       1,
       0,
       {{"10.0.0.1", "0.0.0.0"}}},
      {"a value running past the set is one error; earlier records kept",
       {{8, 4}, {96, 65535}},
       Bytes{10, 0, 0, 1, 0, 10, 0, 0, 2, 9, 'a'},
       1,
       1,
       {{"10.0.0.1", "0.0.0.0"}}},
      {"a 2-byte length cut by the set end", {{8, 4}, {96, 65535}}, Bytes{10, 0, 0, 1, 255, 1}, 0, 1, {}},
      {"fixed fields after the value cut by the set end", {{96, 65535}, {8, 4}}, Bytes{1, 'a', 10, 0, 0}, 0, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.feed(IPFIXMessage(9).Template(300, c.fields).Set(300, c.body).Build());
    const StatsSnapshot s = h.collector.Stats();
    EXPECT_EQ(s.FlowsDecoded, c.flows);
    EXPECT_EQ(s.DecodeErrors, c.errors);
    const auto got = h.flows();
    ASSERT_EQ(got.size(), c.addrs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].SrcIPStr(), c.addrs[i].first);
      EXPECT_EQ(got[i].DstIPStr(), c.addrs[i].second);
    }
  }
}

// A variable field counts as one byte, the length prefix of an empty value. The result is a lower
// bound, not a stride: fewer bytes than this at the end of a set are padding. The compiled plan
// has to carry the same figures as its template.
TEST(TemplateRecord, VariableLengthTemplateRecordsItsShortestRecord) {
  const Bytes rec = EncodeTemplateRecord(300, {{8, 4}, {96, 65535}, {12, 4}, {82, 65535}});
  auto r = decodeTemplateRecord(rec);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(r.tmpl.Variable);
  EXPECT_EQ(r.tmpl.RecordLen, 10u);  // 4 + 1 + 4 + 1
  const DecodePlan plan = DecodePlan::Compile(r.tmpl);
  EXPECT_TRUE(plan.Variable());
  EXPECT_EQ(plan.RecordLen(), 10u);
}

TEST(TemplateRecord, FieldCountIsBounded) {
  std::vector<IPFIXField> fields(kMaxTemplateFields, IPFIXField{8, 4});
  EXPECT_TRUE(decodeTemplateRecord(EncodeTemplateRecord(300, fields)).ok());
  fields.push_back({12, 4});
  auto r = decodeTemplateRecord(EncodeTemplateRecord(300, fields));
  EXPECT_EQ(r.error, "template has 513 fields, more than 512");

  // Refused in a message: counted, nothing cached, the data set has no template.
  Harness h;
  // The body is 4 * 513 bytes, a full record under the refused template, so the second error comes
  // from the missing template and not from short data.
  h.feed(IPFIXMessage(9).Template(300, fields).Data(300, {Bytes(4 * fields.size(), 1)}).Build());
  EXPECT_EQ(h.collector.Stats().TemplatesCached, 0);
  EXPECT_EQ(h.collector.Stats().DecodeErrors, 2u);
}

TEST(TemplateCache, BoundedInBytes) {
  // Templates of the largest accepted field count fill the byte bound long
  // before the count bound.
  Decoder d;
  std::vector<Flow> out;
  const std::vector<IPFIXField> wide(kMaxTemplateFields, IPFIXField{8, 4});
  const Bytes tmpl = EncodeTemplateRecord(0, wide);
  std::vector<Bytes> records;
  // 31 is the most that fit in one message: a record of 512 fields is 4 + 2048 = 2,052 bytes, so
  // 31 take 63,612 and a 32nd would pass the 65,535 that the 16-bit message length can express.
  for (uint16_t id = 256; id < 256 + 31; ++id) {
    Bytes r = tmpl;
    // The record was encoded once with id 0; its first two bytes are the template id, high byte
    // first, and are overwritten for each copy.
    r[0] = static_cast<uint8_t>(id >> 8);
    r[1] = static_cast<uint8_t>(id);
    records.push_back(std::move(r));
  }
  Bytes msg = IPFIXMessage(0).TemplateSet(records).Build();
  for (uint32_t domain = 0; domain < 64; ++domain) {
    // Patching the header gives each round its own keys without encoding the templates again. One
    // byte is enough as long as the loop stays below 256 domains.
    msg[15] = static_cast<uint8_t>(domain);  // the observation domain's low byte
    out.clear();
    d.DecodeMessage(msg, DecoderSettings{}, out);
  }
  const TemplateCache& cache = d.Templates();
  EXPECT_LE(cache.Bytes(), cache.MaxBytes());
  EXPECT_LT(cache.Size(), kMaxTemplates);
  EXPECT_GT(cache.Evicted(), 0u);
  EXPECT_EQ(cache.Evicted() + cache.Size(), 64u * 31u);  // fewer than kMaxTemplates: bytes bite
}

TEST(TemplateCache, ByteBoundEvictsTheOldest) {
  const std::vector<IPFIXField> wide(100, IPFIXField{8, 4});
  Template t;
  t.Fields.assign(100, TemplateField{8, 4});
  // The size of an entry is measured on a real one rather than written as a number, so the limit
  // below stays at two wide templates if the entry's layout changes.
  TemplateCache::Entry probe{t, DecodePlan::Compile(t)};
  const size_t one = TemplateCache::EntryBytes(probe);
  // The count limit of 100 is far from reached by the few templates here, so an eviction can come
  // from the byte limit alone.
  Decoder d({}, 100, 2 * one);  // room for two wide templates
  std::vector<Flow> out;
  for (uint16_t id : {300, 301, 302})
    d.DecodeMessage(IPFIXMessage(1).Template(id, wide).Build(), DecoderSettings{}, out);
  EXPECT_EQ(d.Templates().Size(), 2u);
  EXPECT_EQ(d.Templates().Evicted(), 1u);
  EXPECT_EQ(d.Templates().Peek({1, 300}), nullptr);
  EXPECT_NE(d.Templates().Peek({1, 302}), nullptr);
  EXPECT_LE(d.Templates().Bytes(), 2 * one);
  // Small templates fit where the wide one was.
  for (uint16_t id : {303, 304})
    d.DecodeMessage(IPFIXMessage(1).Template(id, {{8, 4}}).Build(), DecoderSettings{}, out);
  // Two wide templates fill the limit, so 303 pushes out 301, and 304 then fits into the space
  // that left. What remains is 302, 303 and 304.
  EXPECT_EQ(d.Templates().Size(), 3u);
  // Replacing a template with a smaller one gives its bytes back.
  d.DecodeMessage(IPFIXMessage(1).Template(302, {{8, 4}}).Build(), DecoderSettings{}, out);
  EXPECT_EQ(d.Templates().Size(), 3u);
  // Only three one-field templates are left. If replacing 302 added the new size without taking
  // off the old one, the total would still be above one wide entry.
  EXPECT_LT(d.Templates().Bytes(), one);
}

TEST(Decode, FlowsPerMessageAreBounded) {
  struct BoundCase {
    std::string name;
    Bytes msg;
    uint64_t flows;
    uint64_t errors;
  };
  // 1,000 records over the bound. Each record dropped for the bound is one error, so the excess
  // can be read directly from the error count.
  const size_t many = kMaxFlowsPerMessage + 1000;
  std::vector<Bytes> ones(many, Bytes{6});
  // Either set alone stays under the bound; together they exceed it by 2 * 10 = 20, which fails if
  // the count starts again with each set.
  std::vector<Bytes> half(kMaxFlowsPerMessage / 2 + 10, Bytes{6});
  // One protocol byte and a zero length, so each record is 2 bytes. This is the largest form per
  // flow among the one-template cases, and it must still fit in one message.
  std::vector<Bytes> varOnes(many, Bytes{6, 0});
  // These arrive when the message is already full, so all 20 are dropped and added to the 1,000
  // before them, giving 1,020.
  std::vector<Bytes> fallback(20, EncodeFallbackRecord(sampleFlow()));
  const std::vector<BoundCase> cases = {
      {"one set of 1-byte records", IPFIXMessage(9).Template(300, {{4, 1}}).Data(300, ones).Build(),
       kMaxFlowsPerMessage, 1000},
      {"the bound holds across the sets of a message",
       IPFIXMessage(9).Template(300, {{4, 1}}).Data(300, half).Data(300, half).Build(), kMaxFlowsPerMessage, 20},
      {"variable-length records", IPFIXMessage(9).Template(300, {{4, 1}, {82, 65535}}).Data(300, varOnes).Build(),
       kMaxFlowsPerMessage, 1000},
      {"fallback records after a full message",
       IPFIXMessage(kFallbackDomain).Template(300, {{4, 1}}).Data(300, ones).Data(256, fallback).Build(),
       kMaxFlowsPerMessage, 1020},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.msg.size(), 65535u);
    Harness h;
    h.feed(c.msg);
    EXPECT_EQ(h.collector.Stats().FlowsDecoded, c.flows);
    EXPECT_EQ(h.collector.Stats().DecodeErrors, c.errors);
    // Reaching the bound does not discard the message: the flows decoded up to it are still
    // delivered, as a single batch.
    ASSERT_EQ(h.batches.size(), 1u);
    EXPECT_EQ(h.batches[0].size(), c.flows);
  }
}

TEST(Decode, EveryTimeFormExportersSend) {
  // Each record ends at the export time E and starts 60 s earlier, told in
  // one of the forms exporters use; elements in record order.
  constexpr int64_t E = 1767225600;  // 2026-01-01T00:00:00Z
  constexpr int64_t kSec = 1'000'000'000;
  constexpr uint64_t kNTP = 2'208'988'800;  // 1900 to 1970
  // Uptime elements are 32-bit millisecond counters, so they start again at 0 after 2^32 ms, about
  // 49.7 days.
  constexpr uint64_t kWrap = uint64_t{1} << 32;
  struct Element {
    uint16_t id;
    uint16_t length;
    uint64_t value;
  };
  struct TimeCase {
    const char* name;
    std::vector<Element> times;
    int64_t start;  // nanoseconds since 1970; 0 = unset
    int64_t end;
  };
  // The fraction 0x80000100 is half a second plus 256 / 2^32 s, about 59.6 ns: the nanosecond form
  // keeps 59 of it, and the microsecond form drops it with the low 11 bits. For the wrap, a start
  // 10,000 ms before 2^32 and an end at 50,000 ms are 60,000 ms apart, although the end is the
  // smaller number. Without the exporter's start time, the end is placed at E and the start at E
  // minus that difference, 61,000 - 1,000 in the plain case.
  const TimeCase cases[] = {
      {"milliseconds", {{152, 8, (E - 60) * 1000 + 123}, {153, 8, E * 1000}}, (E - 60) * kSec + 123'000'000, E * kSec},
      {"seconds", {{150, 4, E - 60}, {151, 4, E}}, (E - 60) * kSec, E * kSec},
      {"microseconds (the fraction's low 11 bits dropped)",
       {{154, 8, ((E - 60 + kNTP) << 32) | 0x80000100}, {155, 8, (E + kNTP) << 32}},
       (E - 60) * kSec + 500'000'000,
       E * kSec},
      {"nanoseconds",
       {{156, 8, ((E - 60 + kNTP) << 32) | 0x80000100}, {157, 8, (E + kNTP) << 32}},
       (E - 60) * kSec + 500'000'059,
       E * kSec},
      {"uptime on the exporter's start, given after the times",
       {{21, 4, 3'600'000}, {22, 4, 3'540'000}, {160, 8, E * 1000 - 3'600'000}},
       (E - 60) * kSec,
       E * kSec},
      {"uptime across its wrap, on the exporter's start",
       {{22, 4, kWrap - 10'000}, {21, 4, 50'000}, {160, 8, E * 1000 - (kWrap + 50'000)}},
       (E - 60) * kSec,
       E * kSec},
      {"uptime without the start: ends at the export time",
       {{22, 4, 1'000}, {21, 4, 61'000}},
       (E - 60) * kSec,
       E * kSec},
      {"uptime across its wrap, without the start",
       {{22, 4, kWrap - 10'000}, {21, 4, 50'000}},
       (E - 60) * kSec,
       E * kSec},
      {"deltas before the export time", {{158, 4, 60'000'000}, {159, 4, 0}}, (E - 60) * kSec, E * kSec},
      {"milliseconds of 0 are not exported", {{152, 8, 0}, {153, 8, 0}}, 0, 0},
      {"no times", {}, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IPFIXField> fields = {{8, 4}, {12, 4}, {2, 4}};
    // The values of the three fixed fields, in the order of `fields`: source, destination and 5
    // packets. Both lists grow together in the loop, and a mismatch would shift the times.
    Bytes rec = {198, 51, 100, 7, 203, 0, 113, 9, 0, 0, 0, 5};
    for (const Element& e : c.times) {
      fields.push_back({e.id, e.length});
      // Writes the value in network byte order, highest byte first, using as many bytes as the
      // template announces.
      for (int b = e.length - 1; b >= 0; --b) rec.push_back(static_cast<uint8_t>(e.value >> (8 * b)));
    }
    Harness h;
    // The export time matters to the forms that carry no absolute time: deltas, and uptime without
    // the exporter's start, are counted back from it.
    h.feed(IPFIXMessage(1).ExportTime(static_cast<uint32_t>(E)).Template(300, fields).Data(300, {rec}).Build());
    const auto flows = h.flows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].Packets, 5u);
    EXPECT_EQ(flows[0].FlowStart.time_since_epoch().count(), c.start);
    EXPECT_EQ(flows[0].FlowEnd.time_since_epoch().count(), c.end);
  }
}

TEST(DecodeField, SetsAtMostOneField) {
  Flow f;
  const uint8_t v[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
  decodeField(f, 1, std::span<const uint8_t>(v, 8));
  EXPECT_EQ(f.Octets, 0x0102u);
  // The first three bytes of `v` are zero, so if this length were accepted the counter would drop
  // to 0 instead of staying at 0x0102.
  decodeField(f, 1, std::span<const uint8_t>(v, 3));  // unaccepted length: unchanged
  EXPECT_EQ(f.Octets, 0x0102u);
  decodeField(f, 99, std::span<const uint8_t>(v, 8));  // unknown element
  Flow want;
  want.Octets = 0x0102;
  // Comparing with a flow that has nothing but Octets set shows that neither the refused length
  // nor the unknown element touched another of the compared fields.
  expectSameFields(f, want);
}

}  // namespace
}  // namespace torvane::ipfix
