// Feeds arbitrary bytes to the message decoder and the collector's
// per-datagram step. The decoder must never read outside the datagram and
// must keep its counters consistent with what it hands on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "config/config.h"
#include "ipfix/collector.h"
#include "ipfix/decoder.h"

namespace {

using torvane::ipfix::Collector;
using torvane::ipfix::Decoder;
using torvane::ipfix::DecoderSettings;
using torvane::ipfix::Flow;
using torvane::ipfix::FlowBatch;
using torvane::ipfix::MessageResult;

struct State {
  State() {
    torvane::config::IPFIXConfig cfg;
    cfg.FallbackDomainID = 0;
    collector = std::make_unique<Collector>(cfg, logging::Logger::Nop());
    auto matcher = std::make_shared<torvane::ipfix::NetworkMatcher>();
    matcher->UpdatePrefixes({"10.0.0.0/8", "192.0.2.0/24"});
    collector->SetNetworkMatcher(matcher);
    collector->SetHandler([](FlowBatch b) {
      if (b.empty()) std::abort();  // an empty message is never pushed
    });
  }
  // A small cache so that eviction runs often.
  Decoder decoder{logging::Logger::Nop(), 8};
  std::unique_ptr<Collector> collector;
  std::vector<Flow> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  // Copy into an exactly sized buffer so the sanitizer sees every overread.
  std::vector<uint8_t> buf(data, data + size);
  const std::span<const uint8_t> msg(buf.data(), buf.size());

  DecoderSettings s;
  s.FallbackDomainID = 0;
  s.SamplingRate = size > 0 ? data[0] : 1;
  state.out.clear();
  const MessageResult r = state.decoder.DecodeMessage(msg, s, state.out);
  if (r.flows != state.out.size()) std::abort();
  if (state.decoder.Templates().Size() > state.decoder.Templates().Capacity()) std::abort();

  state.collector->HandleDatagram(msg);
  while (state.collector->DispatchOne()) {
  }
  return 0;
}
