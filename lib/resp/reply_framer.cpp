/*
 * Follows RESP framing across arbitrary chunk boundaries and gathers the bytes of each whole reply
 * that fits the budget. Feed is a state machine: a type byte, then its header line, then for bulk
 * strings a body; header decides what follows, and elementDone closes elements and, at the
 * outermost level, the reply. Bytes are kept before they are charged, so a charge that turns to
 * skipping also discards them. Once a failure or refusal is recorded in stopped_, each later Feed
 * returns it unchanged.
 */
#include "resp/reply_framer.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace resp {
namespace {

// Numbers as hiredis reads them: an optional minus, then 0 alone or digits
// without a leading zero ("-0", "01" and "+1" are refused).
bool parseInt(std::string_view text, int64_t& out) {
  const std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return false;
  // Compares the size of text, not of digits, so "0" passes while "-0" and "01" fail.
  if (digits[0] == '0' && text.size() != 1) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Overflow shows in ec, and trailing characters, as in "12x", leave ptr short of end.
  return ec == std::errc() && ptr == end;
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  // A wrapped product could make a huge array look cheap; the maximum keeps it over budget.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

ReplyFramer::Status ReplyFramer::fail(std::string text) {
  stopped_ = Status::ProtocolError;
  error_ = std::move(text);
  return stopped_;
}

// With a budget of 100, a reply starting "$50" costs 65 for its type byte and element, 4 for "50"
// and CRLF, and 50 for the announced body. That makes 119, so it is refused or skipped before any
// of the body is read.
bool ReplyFramer::charge(uint64_t cost) {
  cost_ = cost > std::numeric_limits<uint64_t>::max() - cost_ ? std::numeric_limits<uint64_t>::max() : cost_ + cost;
  // While skipping, the answer stays true: the framing must still be followed to find where the
  // reply ends.
  if (cost_ <= budget_ || skipping_) return true;
  if (policy_ == Oversized::Refuse) {
    stopped_ = Status::Refused;
    error_ = "reply larger than " + std::to_string(budget_) + " bytes";
    return false;
  }
  skipping_ = true;
  std::string().swap(current_);  // what was held of it goes back at once
  return true;
}

// Finishing the last element of an inner array also finishes one element of the array around it.
// With pending_ at {2, 1}, the 1 drops to 0 and is popped, the 2 becomes 1, and the reply goes on.
void ReplyFramer::elementDone() {
  while (!pending_.empty()) {
    if (--pending_.back() > 0) return;
    pending_.pop_back();
  }
  if (skipping_) {
    ++skipped_;
  } else {
    ready_.append(current_);
    ++readyReplies_;
  }
  current_.clear();
  inReply_ = false;
  skipping_ = false;
  cost_ = 0;
}

ReplyFramer::Status ReplyFramer::header(char type, std::string_view line) {
  // The next byte is a type byte unless a bulk body follows, which sets the state again below.
  state_ = State::Type;
  if (type == '+' || type == '-') {
    elementDone();
    return Status::Ok;
  }
  int64_t n = 0;
  if (!parseInt(line, n)) return fail(std::string("bad ") + type + " header");
  switch (type) {
    case ':':
      elementDone();
      return Status::Ok;
    case '$':
      if (n == -1) {
        elementDone();
        return Status::Ok;
      }
      if (n < 0) return fail("bad bulk length");
      if (!charge(static_cast<uint64_t>(n))) return Status::Refused;
      bulkLeft_ = static_cast<uint64_t>(n) + 2;  // and its CRLF
      state_ = State::Bulk;
      return Status::Ok;
    default:  // '*'
      // Nil and empty arrays have no elements to wait for, so each is complete at its header.
      if (n == -1 || n == 0) {
        elementDone();
        return Status::Ok;
      }
      if (n < 0) return fail("bad array length");
      if (pending_.size() >= kMaxDepth) return fail("arrays nested too deep");
      // hiredis allocates the table of element pointers at once.
      if (!charge(saturatingMul(static_cast<uint64_t>(n), sizeof(void*)))) return Status::Refused;
      pending_.push_back(n);
      return Status::Ok;
  }
}

ReplyFramer::Status ReplyFramer::Feed(std::string_view in) {
  if (stopped_ != Status::Ok) return stopped_;
  size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::Type: {
        const char t = in[i++];
        if (t != '+' && t != '-' && t != ':' && t != '$' && t != '*') return fail("unknown reply type");
        if (!inReply_) {
          inReply_ = true;
          skipping_ = false;
          cost_ = 0;
          current_.clear();
        }
        type_ = t;
        line_.clear();
        lineCR_ = false;
        keep(std::string_view(&t, 1));
        if (!charge(1 + kElementCost)) return Status::Refused;
        state_ = State::Line;
        break;
      }
      case State::Line: {
        const char* start = in.data() + i;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', in.size() - i));
        const size_t n = nl != nullptr ? static_cast<size_t>(nl - start) + 1 : in.size() - i;
        const std::string_view piece(start, n);
        i += n;
        keep(piece);
        if (!charge(n)) return Status::Refused;
        const bool simple = type_ == '+' || type_ == '-';
        if (!simple) {
          if (line_.size() + n > kMaxHeaderLine) return fail("header line too long");
          line_.append(piece);
        }
        // A line ends at CRLF; a bare LF is part of a simple line's text.
        const bool ended = nl != nullptr && (n >= 2 ? piece[n - 2] == '\r' : lineCR_);
        // Remembers a CR that ends this chunk, so a line whose LF opens the next one is still
        // recognised.
        lineCR_ = piece.back() == '\r';
        if (!ended) break;
        const std::string_view content =
            simple ? std::string_view() : std::string_view(line_).substr(0, line_.size() - 2);
        if (Status s = header(type_, content); s != Status::Ok) return s;
        break;
      }
      case State::Bulk: {
        // The body may span many reads; only the part belonging to it is taken, and the rest of
        // the input is parsed as the next element.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bulkLeft_, in.size() - i));
        keep(in.substr(i, n));
        i += n;
        bulkLeft_ -= n;
        if (bulkLeft_ == 0) {
          state_ = State::Type;
          elementDone();
        }
        break;
      }
    }
  }
  return Status::Ok;
}

}  // namespace resp
