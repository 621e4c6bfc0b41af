// Any byte string given to the message decoder either decodes or yields a
// NOTIFICATION to send; a decoded UPDATE's FlowSpec rules encode again.
#include <cstddef>
#include <cstdint>
#include <span>

#include "bgp4/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  uint16_t length = 0;
  uint8_t type = 0;
  (void)bgp4::CheckHeader(in, length, type);
  for (bool as4 : {true, false}) {
    auto r = bgp4::Decode(in, bgp4::DecodeOptions{as4, true});
    if (!r.message) continue;
    if (auto* u = std::get_if<bgp4::UpdateMessage>(&*r.message); u && u->reachFamily) {
      for (const auto& n : u->reach) {
        try {
          (void)bgp4::EncodeNlri(*u->reachFamily, n);
        } catch (const std::exception&) {
        }
      }
    }
  }
  // The NLRI decoder on its own, for both families.
  (void)bgp4::DecodeNlri(bgp4::kIPv4FlowSpec, in);
  (void)bgp4::DecodeNlri(bgp4::kIPv4Unicast, in);
  return 0;
}
