// Cuts the byte stream of a Redis connection into whole replies before
// hiredis sees them, so that no reply beyond a budget is ever buffered or
// parsed.
//
// hiredis 0.14 buffers a bulk string until all of it has arrived and
// allocates an array's element table as soon as its header is read, with no
// limit on either: a server (or anyone who can write to a key or channel the
// node reads) can make it hold any amount. The framer reads only the RESP
// framing: headers, element counts and bulk lengths. It charges each reply
// its bytes plus kElementCost per element, which is about what hiredis and
// our Reply hold for it once parsed, and learns the cost of a bulk string or
// an array from its header, before a byte of its body arrives.
//
// A reply within the budget is handed on whole (Ready). One beyond it is,
// by the policy chosen, either skipped as its bytes stream past, never held,
// and counted (a subscription goes on with the next message), or refused at
// once (a command's caller closes the connection instead of reading the
// rest). Malformed framing, a header line longer than kMaxHeaderLine or
// nesting deeper than hiredis supports is a protocol error: the connection
// cannot be trusted further.
//
// One framer per connection and reader thread; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace resp {

class ReplyFramer {
 public:
  enum class Oversized { Skip, Refuse };
  enum class Status { Ok, Refused, ProtocolError };

  static constexpr size_t kElementCost = 64;
  static constexpr size_t kMaxHeaderLine = 64;
  static constexpr size_t kMaxDepth = 7;

  ReplyFramer(size_t budget, Oversized policy) : budget_(budget), policy_(policy) {}

  // Takes the next bytes read from the connection. After Refused or
  // ProtocolError the framer takes nothing more.
  Status Feed(std::string_view bytes);

  // Whole replies within the budget, back to back, not yet taken.
  const std::string& Ready() const { return ready_; }
  size_t ReadyReplies() const { return readyReplies_; }
  // Empties Ready().
  void TakeReady() {
    ready_.clear();
    readyReplies_ = 0;
  }

  // Bytes of a reply still in progress are held (budget at most); a
  // skipped one holds none.
  size_t Held() const { return current_.size(); }
  // A reply has begun and not yet ended.
  bool InReply() const { return inReply_; }
  // Replies skipped for their size so far.
  uint64_t Skipped() const { return skipped_; }
  const std::string& Error() const { return error_; }

 private:
  enum class State { Type, Line, Bulk };

  // Adds to the cost of the current reply; false when the reply is refused.
  bool charge(uint64_t cost);
  // An element is complete: count it off its array, end the reply at the top.
  void elementDone();
  Status header(char type, std::string_view line);
  Status fail(std::string text);
  void keep(std::string_view bytes) {
    if (!skipping_) current_.append(bytes);
  }

  const size_t budget_;
  const Oversized policy_;
  State state_ = State::Type;
  char type_ = 0;
  std::string line_;              // the header line being read (numeric types)
  bool lineCR_ = false;           // the line's last byte so far was '\r'
  uint64_t bulkLeft_ = 0;         // body bytes of the current bulk string still to come
  std::vector<int64_t> pending_;  // elements each open array still awaits
  uint64_t cost_ = 0;
  bool inReply_ = false;
  bool skipping_ = false;
  std::string current_;
  std::string ready_;
  size_t readyReplies_ = 0;
  uint64_t skipped_ = 0;
  Status stopped_ = Status::Ok;  // Refused or ProtocolError: takes nothing more
  std::string error_;
};

}  // namespace resp
