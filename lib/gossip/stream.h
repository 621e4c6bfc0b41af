// A blocking TCP connection with one deadline for the whole exchange, for
// the gossip layer's stream messages (push/pull, reliable user messages).
//
// What a connection buffers is bounded: at most `maxBuffered` bytes (see
// LimitReads), and on an inbound exchange every byte of buffer capacity is
// first taken from a ReadBudget shared by all inbound exchanges, so senders
// that have shown no key cannot make the node hold more than the budget's
// per-address and total bounds however many connections they open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace gossip {

// Bytes that inbound exchanges hold, bounded per remote address and in all.
// Thread-safe.
class ReadBudget {
 public:
  ReadBudget(size_t perAddr, size_t total) : perAddr_(perAddr), total_(total) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Takes `n` bytes for `addr`; false (nothing taken) when either bound
  // would be passed.
  bool Take(const std::string& addr, size_t n) ABSL_LOCKS_EXCLUDED(mu_);
  void Give(const std::string& addr, size_t n) ABSL_LOCKS_EXCLUDED(mu_);
  size_t InUse() const ABSL_LOCKS_EXCLUDED(mu_);
  // The most ever held at once.
  size_t Peak() const ABSL_LOCKS_EXCLUDED(mu_);
  // Takes refused so far.
  uint64_t Refused() const ABSL_LOCKS_EXCLUDED(mu_);

  // One exchange's share, given back when it ends.
  class Hold {
   public:
    Hold(ReadBudget& budget, std::string addr) : budget_(budget), addr_(std::move(addr)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { budget_.Give(addr_, held_); }
    // Takes `n` more bytes; throws base::Error when the budget refuses.
    void Take(size_t n);
    // Gives back `n` of the bytes held.
    void Give(size_t n);
    size_t Held() const { return held_; }

   private:
    ReadBudget& budget_;
    std::string addr_;
    size_t held_ = 0;
  };

 private:
  const size_t perAddr_, total_;
  mutable base::Mutex mu_;
  size_t inUse_ ABSL_GUARDED_BY(mu_) = 0;
  size_t peak_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t refused_ ABSL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> byAddr_ ABSL_GUARDED_BY(mu_);
};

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

  // Buffers at most `maxBuffered` bytes: a read that would need more throws
  // base::Error "stream message larger than limit". With a hold, buffer
  // capacity is taken from it before it is allocated (the hold must outlive
  // the connection's reads).
  void LimitReads(size_t maxBuffered, ReadBudget::Hold* hold = nullptr);

  int Fd() const { return fd_; }
  // Reads until at least `n` bytes are buffered; throws on EOF or deadline.
  void Fill(size_t n);
  // Reads whatever arrives next (at least one byte).
  void FillMore();
  std::string_view Buffer() const { return {buf_.data(), buf_.size()}; }
  void Consume(size_t n) { buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n)); }
  void WriteAll(std::string_view data);

 private:
  void wait(short events);
  // Makes room for `want` more bytes, growing geometrically within the limit.
  void reserveMore(size_t want);
  int fd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  // A vector: its reserve allocates exactly what the hold was charged.
  std::vector<char> buf_;
  size_t maxBuffered_ = SIZE_MAX;
  ReadBudget::Hold* hold_ = nullptr;
};

}  // namespace gossip
