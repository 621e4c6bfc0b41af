// A blocking TCP connection with one deadline for the whole exchange, for
// the gossip layer's stream messages (push/pull, reliable user messages).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace gossip {

class StreamConn {
 public:
  // Connects within `timeout`; the same span bounds all later reads and
  // writes. Throws base::Error.
  static StreamConn Dial(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);
  // Takes ownership of a connected socket; its reads and writes end at
  // `timeout` from now, or at `deadline`.
  StreamConn(int fd, std::chrono::milliseconds timeout);
  StreamConn(int fd, std::chrono::steady_clock::time_point deadline);
  StreamConn(StreamConn&& o) noexcept;
  StreamConn& operator=(StreamConn&&) = delete;
  ~StreamConn();

  int Fd() const { return fd_; }
  // Reads until at least `n` bytes are buffered; throws on EOF or deadline.
  void Fill(size_t n);
  // Reads whatever arrives next (at least one byte).
  void FillMore();
  std::string_view Buffer() const { return buf_; }
  void Consume(size_t n) { buf_.erase(0, n); }
  void WriteAll(std::string_view data);

 private:
  void wait(short events);
  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::string buf_;
};

}  // namespace gossip
