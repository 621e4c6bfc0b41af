// Error values of the whole code base.
//
// A failure is thrown as base::Error. Its text is each context, ": ", cause:
// "failed to open database: unable to open database file" is the context
// "failed to open database" around the cause "unable to open database file".
// The first errno of the chain is kept so callers can test for conditions
// such as EROFS without parsing text.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error : public std::exception {
 public:
  explicit Error(std::string message, int errnum = 0);

  // `context: cause` where cause is any exception; keeps the cause's errno.
  static Error Wrap(std::string_view context, const std::exception& cause);
  // `context: <lower-case strerror>` with the errno kept.
  static Error FromErrno(std::string_view context, int errnum);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const noexcept { return text_; }
  // The context of this level alone, without the cause.
  const std::string& Message() const noexcept { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const noexcept { return cause_.get(); }
  // The first errno anywhere in the chain, or 0.
  int Errno() const noexcept;
  bool Is(int errnum) const noexcept { return errnum != 0 && Errno() == errnum; }

 private:
  std::string message_;
  std::string text_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// Lower-case strerror text ("no such file or directory"), to follow a context.
std::string ErrnoText(int errnum);

// The errno carried by any exception (0 when it is not a base::Error).
int ErrnoOf(const std::exception& e) noexcept;

}  // namespace base
