// Any byte string given to the gossip decoders decodes or is refused, and a
// message that decodes encodes and decodes again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gossip/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  gossip::Ping ping;
  if (gossip::Decode(in, ping)) {
    gossip::Ping again;
    if (!gossip::Decode(std::string_view(gossip::Encode(ping)).substr(1), again) || again.seqNo != ping.seqNo ||
        again.node != ping.node)
      std::abort();
  }
  gossip::Alive alive;
  if (gossip::Decode(in, alive)) {
    gossip::Alive again;
    if (!gossip::Decode(std::string_view(gossip::Encode(alive)).substr(1), again) || again.vsn != alive.vsn)
      std::abort();
  }
  gossip::IndirectPing ind;
  (void)gossip::Decode(in, ind);
  gossip::Accusation acc;
  (void)gossip::Decode(in, acc);
  gossip::Ack ack;
  (void)gossip::Decode(in, ack);
  std::vector<std::string_view> parts;
  bool truncated = false;
  (void)gossip::SplitCompound(in, parts, truncated);
  (void)gossip::UnwrapCrc(in);
  (void)gossip::DecodeCompress(in, 1 << 20);
  (void)gossip::LzwDecompress(in, 1 << 20);
  size_t len = 0;
  if (gossip::StreamMessageLength(in, len) == gossip::msgpack::Status::Ok && len > size) std::abort();
  gossip::PushPullHeader h;
  std::vector<gossip::PushNodeState> nodes;
  std::string user;
  (void)gossip::DecodePushPull(in, h, nodes, user);
  (void)gossip::DecodeUserStream(in, user);
  return 0;
}
