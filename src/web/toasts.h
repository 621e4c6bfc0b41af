// The toasts of the console's form actions, by code.
//
// An action answers with a redirect to its page that names its outcome in
// "?error=" or "?success="; the page shows it as a toast. A link anyone can
// write must not put words in the node's mouth ("Failed to create
// mitigation: your session ended, call ..."), so a link carries a code and
// the text lives on the node: a fixed message of the console is its own
// code (the table below, so such links read as before), and any other
// message (one that names an address, a count or a cause) gets an opaque
// code made for the session that caused it and kept here. A page shows the
// text of a code it knows for its session and nothing for any other code.
//
// Actions keep writing their texts; the console's groups pass every
// redirect through CodeLocation, so no action handles codes itself. At most
// kMaxMessages opaque codes are kept (the oldest go first), each text cut
// to kMaxMessageBytes; they do not outlive the process. Thread-safe (one
// lock, no I/O).
#pragma once
#include "base/mutex.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace torvane::web {

class Toasts {
 public:
  static constexpr size_t kMaxMessages = 4096;
  static constexpr size_t kMaxMessageBytes = 512;

  // key signs the opaque codes (the console's session key).
  explicit Toasts(std::string key) : key_(std::move(key)) {}

  // Whether the text is one of the console's fixed messages.
  static bool IsFixed(std::string_view text);

  // The location with the texts of its "error" and "success" parameters
  // replaced by their codes for that session; any other location as given.
  std::string CodeLocation(std::string_view location, std::string_view sessionToken) ABSL_LOCKS_EXCLUDED(mu_);
  // The text of a code of that kind ("error" or "success") for that
  // session; none for a code the node did not make for it.
  std::optional<std::string> TextOf(std::string_view kind, std::string_view code, std::string_view sessionToken)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Message {
    std::string kind;
    std::string text;
  };
  std::string sign(std::string_view kind, std::string_view text, std::string_view sessionToken) const;

  std::string key_;
  base::Mutex mu_;
  std::unordered_map<std::string, Message> messages_ ABSL_GUARDED_BY(mu_);  // by code
  std::deque<std::string> order_ ABSL_GUARDED_BY(mu_);                      // oldest first
};

}  // namespace torvane::web
