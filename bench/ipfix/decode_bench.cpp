// Decoding speed in records per second on one core: a typical exporter's
// 18-field IPv4 template and the fixed 85-byte fallback layout, in
// MTU-sized datagrams; and the collector's whole per-datagram step
// (decode, direction by prefixes, ring hand-over). Then what hostile
// datagrams cost: sets of template withdrawals beside the same volume of
// data sets that name no template, and how many of a genuine exporter's
// records get through a withdrawal storm and through another sender's
// template storm.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../../tests/support/ipfix_builder.h"
#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/decoder.h"

namespace {

using namespace torvane;
using testing::Bytes;

constexpr size_t kDatagramBudget = 1400;

ipfix::Flow flowFor(uint32_t i) {
  ipfix::Flow f;
  f.SrcIP = 0xC6120000u + (i * 2654435761u >> 16);  // 198.18.x.x
  f.DstIP = 0xCB007100u + (i & 0xff);               // 203.0.113.x
  f.SrcPort = static_cast<uint16_t>(1024 + i);
  f.DstPort = 443;
  f.Protocol = 6;
  f.TCPFlags = 0x18;
  f.IngressIf = 1;
  f.EgressIf = 522;
  f.Packets = 1 + i % 7;
  f.Octets = 64 * f.Packets;
  f.FlowStart = base::FromUnixMillis(1767225600000 + i);
  f.FlowEnd = base::FromUnixMillis(1767225601000 + i);
  return f;
}

// Datagrams of as many records as fit in ~1400 bytes.
std::vector<Bytes> templatedDatagrams(size_t& recordsPerDatagram) {
  const auto fields = testing::StandardTemplateFields();
  recordsPerDatagram = (kDatagramBudget - 16 - 4) / testing::RecordLength(fields);
  std::vector<Bytes> out;
  for (uint32_t d = 0; d < 64; ++d) {
    std::vector<Bytes> recs;
    for (uint32_t r = 0; r < recordsPerDatagram; ++r)
      recs.push_back(testing::EncodeRecord(fields, flowFor(d * 100 + r)));
    out.push_back(testing::IPFIXMessage(1).Data(300, recs).Build());
  }
  return out;
}

std::vector<Bytes> fallbackDatagrams(size_t& recordsPerDatagram) {
  recordsPerDatagram = (kDatagramBudget - 16 - 4) / 85;
  std::vector<Bytes> out;
  for (uint32_t d = 0; d < 64; ++d) {
    std::vector<Bytes> recs;
    for (uint32_t r = 0; r < recordsPerDatagram; ++r)
      recs.push_back(testing::EncodeFallbackRecord(flowFor(d * 100 + r)));
    out.push_back(testing::IPFIXMessage(524288).Data(256, recs).Build());
  }
  return out;
}

void runDecoder(benchmark::State& state, const std::vector<Bytes>& datagrams, size_t perDatagram,
                ipfix::Decoder& decoder) {
  ipfix::DecoderSettings settings;
  std::vector<ipfix::Flow> out;
  out.reserve(256);
  size_t i = 0;
  uint64_t records = 0;
  for (auto _ : state) {
    out.clear();
    const auto r = decoder.DecodeMessage(datagrams[i++ & 63], settings, out);
    benchmark::DoNotOptimize(out.data());
    records += r.flows;
  }
  if (records != state.iterations() * perDatagram) state.SkipWithError("records lost");
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["records/datagram"] = static_cast<double>(perDatagram);
}

void BM_DecodeTemplate18(benchmark::State& state) {
  size_t per = 0;
  const auto datagrams = templatedDatagrams(per);
  ipfix::Decoder decoder;
  std::vector<ipfix::Flow> scratch;
  decoder.DecodeMessage(testing::IPFIXMessage(1).Template(300, testing::StandardTemplateFields()).Build(), {}, scratch);
  runDecoder(state, datagrams, per, decoder);
}
BENCHMARK(BM_DecodeTemplate18);

void BM_DecodeFallback85(benchmark::State& state) {
  size_t per = 0;
  const auto datagrams = fallbackDatagrams(per);
  ipfix::Decoder decoder;
  runDecoder(state, datagrams, per, decoder);
}
BENCHMARK(BM_DecodeFallback85);

// Decode, direction against 50 own prefixes, sampling, the records' length
// against the window, push and pop, for datagrams from one exporter as the
// read task hands them on.
void BM_CollectorDatagram(benchmark::State& state) {
  size_t per = 0;
  const auto datagrams = templatedDatagrams(per);
  config::IPFIXConfig cfg;
  cfg.SamplingRate = 10;
  ipfix::Collector col(cfg, logging::Logger::Nop());
  auto matcher = std::make_shared<ipfix::NetworkMatcher>();
  std::vector<std::string> prefixes;
  for (int i = 0; i < 50; ++i) prefixes.push_back("203.0." + std::to_string(64 + i) + ".0/24");
  matcher->UpdatePrefixes(prefixes);
  col.SetNetworkMatcher(matcher);
  col.SetFlowWindow(10);
  uint64_t handled = 0;
  col.SetHandler([&](ipfix::FlowBatch b) { handled += b.size(); });
  const netutil::Addr exporter = netutil::Addr::FromV4(0xC0000201u);  // 192.0.2.1
  col.HandleDatagram(testing::IPFIXMessage(1).Template(300, testing::StandardTemplateFields()).Build(), exporter, 4739);
  size_t i = 0;
  for (auto _ : state) {
    col.HandleDatagram(datagrams[i++ & 63], exporter, 4739);
    col.DispatchOne();
  }
  if (handled != state.iterations() * per) state.SkipWithError("records lost");
  state.SetItemsProcessed(static_cast<int64_t>(handled));
}
BENCHMARK(BM_CollectorDatagram);

// 1400-byte datagrams, each of one template set of 340 withdrawals (4 bytes
// each) in a domain of its own, so every record names a key not seen in the
// last 64 datagrams.
std::vector<Bytes> withdrawalDatagrams() {
  std::vector<Bytes> out;
  for (uint32_t d = 0; d < 64; ++d) {
    std::vector<Bytes> recs;
    for (uint32_t r = 0; r < 340; ++r)
      recs.push_back(testing::EncodeTemplateRecord(static_cast<uint16_t>(256 + r), {}));
    out.push_back(testing::IPFIXMessage(1000 + d).TemplateSet(recs).Build());
  }
  return out;
}

// The same volume of junk: 340 empty data sets of unknown templates, or one
// data set of 1,360 bytes.
std::vector<Bytes> refusedDataDatagrams(bool manySets) {
  std::vector<Bytes> out;
  for (uint32_t d = 0; d < 64; ++d) {
    testing::IPFIXMessage m(1000 + d);
    if (manySets) {
      for (uint32_t r = 0; r < 340; ++r) m.Data(static_cast<uint16_t>(256 + r), {});
    } else {
      m.Data(400, {Bytes(1360, 0x5a)});
    }
    out.push_back(m.Build());
  }
  return out;
}

void runHostile(benchmark::State& state, const std::vector<Bytes>& datagrams) {
  ipfix::Decoder decoder;
  std::vector<ipfix::Flow> out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(decoder.DecodeMessage(datagrams[i++ & 63], {}, out));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagrams[0].size()));
}

void BM_WithdrawalStorm(benchmark::State& state) { runHostile(state, withdrawalDatagrams()); }
BENCHMARK(BM_WithdrawalStorm);

void BM_RefusedDataSets340(benchmark::State& state) { runHostile(state, refusedDataDatagrams(true)); }
BENCHMARK(BM_RefusedDataSets340);

void BM_RefusedDataSet1(benchmark::State& state) { runHostile(state, refusedDataDatagrams(false)); }
BENCHMARK(BM_RefusedDataSet1);

// A genuine exporter's datagram (its template resent with every 20th, as
// exporters refresh templates over UDP) after every 13 storm datagrams, one
// storm datagram's work apart from the next. The share of its records that
// decode is reported; the time is per datagram of either kind.
void BM_GenuineThroughWithdrawalStorm(benchmark::State& state) {
  size_t per = 0;
  const auto genuine = templatedDatagrams(per);
  const Bytes refresh = testing::IPFIXMessage(1).Template(300, testing::StandardTemplateFields()).Build();
  const auto storm = withdrawalDatagrams();
  ipfix::Decoder decoder;
  std::vector<ipfix::Flow> out;
  decoder.DecodeMessage(refresh, {}, out);
  uint64_t sent = 0, decoded = 0, n = 0, g = 0;
  for (auto _ : state) {
    out.clear();
    if (++n % 14 == 0) {
      if (g % 20 == 0) decoder.DecodeMessage(refresh, {}, out);
      decoded += decoder.DecodeMessage(genuine[g++ & 63], {}, out).flows;
      sent += per;
    } else {
      benchmark::DoNotOptimize(decoder.DecodeMessage(storm[n & 63], {}, out));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["genuine_share"] = sent == 0 ? 0 : static_cast<double>(decoded) / static_cast<double>(sent);
}
BENCHMARK(BM_GenuineThroughWithdrawalStorm);

// A router that sent its template once, between datagrams of 8,000
// one-field templates from another sender (every id anew, the whole cache
// twice over per datagram). The time is per datagram of either kind; the
// share of the router's records that decode is reported.
void BM_GenuineThroughTemplateStorm(benchmark::State& state) {
  size_t per = 0;
  const auto genuine = templatedDatagrams(per);
  const ipfix::ExporterID router{0, 0xffffc0000201ull, 4739}, sender{0, 0xffffc6336401ull, 4739};
  std::vector<Bytes> storm;
  for (uint32_t d = 0; d < 8; ++d) {
    std::vector<Bytes> recs;
    for (uint32_t r = 0; r < 8000; ++r)
      recs.push_back(testing::EncodeTemplateRecord(static_cast<uint16_t>(256 + (d * 8000 + r) % 60000), {{8, 4}}));
    storm.push_back(testing::IPFIXMessage(1).TemplateSet(recs).Build());
  }
  ipfix::Decoder decoder;
  std::vector<ipfix::Flow> out;
  decoder.DecodeMessage(testing::IPFIXMessage(1).Template(300, testing::StandardTemplateFields()).Build(), {}, out,
                        router);
  uint64_t sent = 0, decoded = 0, n = 0;
  for (auto _ : state) {
    out.clear();
    if (++n % 2 == 0) {
      decoded += decoder.DecodeMessage(genuine[n & 63], {}, out, router).flows;
      sent += per;
    } else {
      benchmark::DoNotOptimize(decoder.DecodeMessage(storm[n & 7], {}, out, sender));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["genuine_share"] = sent == 0 ? 0 : static_cast<double>(decoded) / static_cast<double>(sent);
}
BENCHMARK(BM_GenuineThroughTemplateStorm);

}  // namespace

BENCHMARK_MAIN();
