// The fixed 85-byte record layout decoded for data sets that arrive under
// the configured fallback template id before any template for it is known.
//
//   0 SrcIP(4)   4 DstIP(4)   8 ToS(1)   9 Protocol(1)  10 SrcPort(2)
//  12 DstPort(2) 16 IngressIf(4)  24 SrcAS(4)  28 DstAS(4)  36 TCPFlags(1)
//  37 EgressIf(4) 41 Octets(8)  49 Packets(8)  59 FlowStart ms(8)
//  67 FlowEnd ms(8); bytes 14, 20, 32, 57 and 75-84 are not read.
#pragma once

#include <cstddef>
#include <span>

#include "ipfix/types.h"

namespace torvane::ipfix {

inline constexpr size_t kFallbackRecordLen = 85;

// Decodes one chunk into `flow`. A chunk shorter than 85 bytes fails and
// leaves `flow` untouched; bytes past the first 85 are ignored.
bool decodeFallback85(std::span<const uint8_t> chunk, Flow& flow);

}  // namespace torvane::ipfix
