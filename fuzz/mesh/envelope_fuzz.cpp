// Any bytes received from a member decode to an envelope or to nothing;
// the payload readers never throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto msg = torvane::mesh::DecodeMeshMessage(in);
  if (msg) {
    (void)torvane::mesh::MitigationCommandPayload::FromJson(msg->Payload);
    if (!torvane::mesh::DecodeMeshMessage(msg->Encode())) std::abort();
  }
  (void)torvane::mesh::NodeMeta::Decode(in);
  return 0;
}
