// Bytes from a Redis server, cut into reads where the input says: the
// framer never holds more than its budget, and whatever it hands on hiredis
// parses into exactly the replies it counted. Seeds: fuzz/seeds/fuzz_resp_reply.
#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resp/reply_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the read size, the second the policy.
  const size_t step = 1 + data[0] % 64;
  const auto policy = data[1] % 2 ? resp::ReplyFramer::Oversized::Skip : resp::ReplyFramer::Oversized::Refuse;
  constexpr size_t kBudget = 2048;
  resp::ReplyFramer framer(kBudget, policy);
  redisReader* reader = redisReaderCreate();
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (size_t pos = 0; pos < in.size(); pos += step) {
    if (framer.Feed(in.substr(pos, step)) != resp::ReplyFramer::Status::Ok) break;
    if (framer.Held() > kBudget) std::abort();
    const std::string& ready = framer.Ready();
    const size_t replies = framer.ReadyReplies();
    if (replies > 0 && redisReaderFeed(reader, ready.data(), ready.size()) != REDIS_OK) std::abort();
    for (size_t i = 0; i < replies; ++i) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader, &reply) != REDIS_OK || reply == nullptr) std::abort();
      freeReplyObject(reply);
    }
    void* extra = nullptr;
    if (redisReaderGetReply(reader, &extra) != REDIS_OK || extra != nullptr) std::abort();
    framer.TakeReady();
  }
  redisReaderFree(reader);
  return 0;
}
