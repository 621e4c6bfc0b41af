// Feeds arbitrary bytes to the message decoder. It must never read outside
// the datagram, must keep the template cache within its bounds (count and
// bytes), and must report exactly the flows it appended, never more than the
// per-message bound. Seeds: fuzz/seeds/fuzz_ipfix_decode (templates with
// variable-length and enterprise fields, the fallback layout, wide templates,
// tiny records).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ipfix/decoder.h"

namespace {

using torvane::ipfix::Decoder;
using torvane::ipfix::DecoderSettings;
using torvane::ipfix::Flow;
using torvane::ipfix::MessageResult;

struct State {
  // A small cache so that eviction runs often; a second decoder with the
  // default bound keeps templates across inputs.
  Decoder small{{}, 8, 16 * 1024};
  Decoder large;
  std::vector<Flow> out;
};

void run(Decoder& d, std::span<const uint8_t> msg, const DecoderSettings& s, std::vector<Flow>& out) {
  out.clear();
  const MessageResult r = d.DecodeMessage(msg, s, out);
  if (r.flows != out.size()) std::abort();
  if (r.flows > torvane::ipfix::kMaxFlowsPerMessage) std::abort();
  if (d.Templates().Size() > d.Templates().Capacity()) std::abort();
  if (d.Templates().Bytes() > d.Templates().MaxBytes()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State state;
  // An exactly sized copy, so the sanitizer sees any read past the end.
  std::vector<uint8_t> buf(data, data + size);
  const std::span<const uint8_t> msg(buf.data(), buf.size());

  DecoderSettings s;
  s.FallbackDomainID = 0;
  s.SamplingRate = size > 0 ? data[size - 1] : 1;
  s.FallbackRecordSize = size > 1 && (data[size - 2] & 1) ? 85 + data[size - 2] : 85;
  run(state.small, msg, s, state.out);
  run(state.large, msg, s, state.out);
  return 0;
}
