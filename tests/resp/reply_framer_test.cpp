// The framer between the socket and hiredis: whole replies within the
// budget pass, larger ones are skipped unheld or refused at their header,
// broken framing stops it.
#include "resp/reply_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace resp {
namespace {

using Status = ReplyFramer::Status;
using Policy = ReplyFramer::Oversized;

// The length prefix counts the bytes of s, so bulk("{}") gives "$2\r\n{}\r\n". Declared and actual
// length agree here; cases that need a length without its payload spell out the header by hand.
std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

TEST(ReplyFramer, Cases) {
  // This message takes 62 bytes on the wire, far below the 1024 budget of the skip case, while the
  // 5000-byte payload of the next one exceeds that budget by itself.
  const std::string message = "*3\r\n" + bulk("message") + bulk("edge:commands") + bulk("{\"action\":\"block\"}");
  const std::string big = "*3\r\n" + bulk("message") + bulk("edge:commands") + bulk(std::string(5000, 'x'));
  struct Case {
    std::string name;
    size_t budget;
    Policy policy;
    std::string input;
    Status status;
    std::string ready;  // what hiredis gets
    uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {"every reply type, whole", 4096, Policy::Skip,
       "+OK\r\n-ERR no\r\n:42\r\n$-1\r\n*-1\r\n*0\r\n$0\r\n\r\n" + message, Status::Ok,
       "+OK\r\n-ERR no\r\n:42\r\n$-1\r\n*-1\r\n*0\r\n$0\r\n\r\n" + message, 0},
      {"a bare LF belongs to a status line's text", 4096, Policy::Skip, "+a\nb\r\n:1\r\n", Status::Ok,
       "+a\nb\r\n:1\r\n", 0},
      {"a message over the budget is skipped; its neighbours pass", 1024, Policy::Skip, message + big + message,
       Status::Ok, message + message, 1},
      {"a declared length over the budget is refused at its header", 1024, Policy::Refuse, "$209715200\r\nxx",
       Status::Refused, "", 0},
      {"a declared element count is charged before any element arrives", 1 << 20, Policy::Refuse, "*2147483647\r\n",
       Status::Refused, "", 0},
      {"tiny elements cost what hiredis allocates for them", 64 * 200, Policy::Skip,
       "*300\r\n" +
           [] {
             // The 300 elements come to 1200 bytes on the wire against a budget of 12800, so the
             // array is skipped only if an element is charged for more than its own four bytes.
             std::string s;
             for (int i = 0; i < 300; ++i) s += ":1\r\n";
             return s;
           }() +
           ":7\r\n",
       Status::Ok, ":7\r\n", 1},
      {"an unknown type byte", 4096, Policy::Skip, "!x\r\n", Status::ProtocolError, "", 0},
      {"a bad bulk length", 4096, Policy::Skip, "$-5\r\n", Status::ProtocolError, "", 0},
      {"a number that is not one", 4096, Policy::Skip, ":12a\r\n", Status::ProtocolError, "", 0},
      {"a number as hiredis would not read it", 4096, Policy::Skip, "$-0\r\n*2\r\n", Status::ProtocolError, "", 0},
      {"an endless header line", 1 << 20, Policy::Skip, "$" + std::string(100, '1'), Status::ProtocolError, "", 0},
      {"arrays nested deeper than hiredis reads", 4096, Policy::Skip,
       [] {
         // Eight array headers put the integer at the ninth level. Since Ready must stay empty,
         // none of the outer headers may be handed over before the nesting is rejected.
         std::string s;
         for (int i = 0; i < 8; ++i) s += "*1\r\n";
         return s + ":1\r\n";
       }(),
       Status::ProtocolError, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: framing never depends on how reads cut it.
    for (const bool bytewise : {false, true}) {
      // Each pass needs its own framer: Skipped accumulates, so a shared one would report 2 in the
      // second pass where the case expects 1.
      ReplyFramer f(c.budget, c.policy);
      Status s = Status::Ok;
      std::string ready;
      if (bytewise) {
        for (char ch : c.input) {
          s = f.Feed(std::string_view(&ch, 1));
          // The ready bytes are copied before TakeReady drops them; without that call the next
          // round would append the same bytes again.
          ready += f.Ready();
          f.TakeReady();
          // Leaving at the first stop keeps its status in s, so the bytes left in the input cannot
          // replace it.
          if (s != Status::Ok) break;
        }
      } else {
        s = f.Feed(c.input);
        ready = f.Ready();
      }
      EXPECT_EQ(s, c.status) << f.Error();
      EXPECT_EQ(ready, c.ready);
      EXPECT_EQ(f.Skipped(), c.skipped);
    }
  }
}

// A 200 MiB message streams past in reads of 16 KiB: nothing of it is held,
// and the next message is whole.
TEST(ReplyFramer, AHugeMessageIsSkippedWithoutBeingHeld) {
  constexpr size_t kBudget = 16 * 1024;
  constexpr size_t kPayload = 200u * 1024 * 1024;
  ReplyFramer f(kBudget, Policy::Skip);
  // The declared 209715200 bytes exceed the budget of 16384, yet under Skip the header still
  // returns Ok.
  ASSERT_EQ(f.Feed("*3\r\n" + bulk("message") + bulk("edge:commands") + "$" + std::to_string(kPayload) + "\r\n"),
            Status::Ok);
  const std::string chunk(16 * 1024, 'x');
  size_t maxHeld = 0;
  // The payload is exactly 12800 chunks, so the loop ends on its last byte. A chunk size that did
  // not divide it would overshoot and break the framing of what follows.
  for (size_t sent = 0; sent < kPayload; sent += chunk.size()) {
    ASSERT_EQ(f.Feed(chunk), Status::Ok);
    maxHeld = std::max(maxHeld, f.Held());
  }
  const std::string next = "*3\r\n" + bulk("message") + bulk("edge:commands") + bulk("{}");
  // The leading CRLF terminates the skipped bulk string, and only then can the next message begin.
  ASSERT_EQ(f.Feed("\r\n" + next), Status::Ok);
  EXPECT_EQ(maxHeld, 0u);
  EXPECT_EQ(f.Skipped(), 1u);
  EXPECT_EQ(f.Ready(), next);
  EXPECT_FALSE(f.InReply());
}

}  // namespace
}  // namespace resp
