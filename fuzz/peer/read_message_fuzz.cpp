// Bytes on a peer link come from outside: reading frames (keyless, or keyed
// under a receiver's challenge) and reading a challenge give a message or a
// failed status, never an exception; a decoded message encodes again and
// reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "peer/message.h"

namespace {

class BytesStream : public torvane::peer::Stream {
 public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void ReadExact(char* out, size_t n) override {
    if (size_ - pos_ < n) throw base::Error("EOF");
    std::memcpy(out, data_ + pos_, n);
    pos_ += n;
  }
  void WriteAll(const char*, size_t) override { std::abort(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    BytesStream challenge(data, size);
    (void)torvane::peer::readChallenge(challenge, "fuzz key");
    // Keyed frames: the tag fails almost always, but the header, the
    // bounds and the length checks before it run on every input.
    torvane::peer::FrameBinding b;
    b.key = "fuzz key";
    b.challenge = std::string(torvane::peer::kChallengeSize, 'c');
    b.receiver = "edge-a";
    BytesStream keyed(data, size);
    uint64_t last = 0;
    for (int i = 0; i < 4; ++i) {
      const torvane::peer::FrameResult r = torvane::peer::readMessage(keyed, b, last, 16384);
      if (!r.ok()) break;
      last = r.seq;
    }
  }
  BytesStream in(data, size);
  for (int i = 0; i < 4; ++i) {
    const torvane::peer::FrameResult read = torvane::peer::readMessage(in);
    if (!read.ok()) return 0;  // a bad frame ends the connection
    const torvane::peer::Message& m = read.message;
    std::string frame;
    try {
      frame = torvane::peer::EncodeFrame(m);
    } catch (const base::Error&) {
      continue;  // e.g. a re-encoding that grows past the limit
    }
    BytesStream again(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    torvane::peer::Message back = torvane::peer::readMessage(again).message;
    if (!(back.Type == m.Type && back.Origin == m.Origin && back.Timestamp == m.Timestamp)) std::abort();
  }
  return 0;
}
