#include "ipfix/fallback.h"

#include "ipfix/decoder.h"
#include "ipfix/wire.h"

namespace torvane::ipfix {

bool decodeFallback85(std::span<const uint8_t> chunk, Flow& flow) {
  if (chunk.size() < kFallbackRecordLen) return false;
  const uint8_t* p = chunk.data();
  flow.SrcIP = wire::Load32(p + 0);
  flow.DstIP = wire::Load32(p + 4);
  flow.ToS = p[8];
  flow.Protocol = p[9];
  flow.SrcPort = wire::Load16(p + 10);
  flow.DstPort = wire::Load16(p + 12);
  flow.IngressIf = wire::Load32(p + 16);
  flow.SrcAS = wire::Load32(p + 24);
  flow.DstAS = wire::Load32(p + 28);
  flow.TCPFlags = p[36];
  flow.EgressIf = wire::Load32(p + 37);
  flow.Octets = wire::Load64(p + 41);
  flow.Packets = wire::Load64(p + 49);
  flow.FlowStart = MillisToTime(wire::Load64(p + 59));
  flow.FlowEnd = MillisToTime(wire::Load64(p + 67));
  return true;
}

}  // namespace torvane::ipfix
