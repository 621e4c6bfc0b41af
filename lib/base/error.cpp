#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(std::string message, int errnum) : message_(std::move(message)), errno_(errnum) { text_ = message_; }

Error Error::Wrap(std::string_view context, const std::exception& cause) {
  Error e{std::string(context)};
  if (const auto* be = dynamic_cast<const Error*>(&cause)) {
    e.cause_ = std::make_shared<const Error>(*be);
  } else {
    e.cause_ = std::make_shared<const Error>(std::string(cause.what()));
  }
  e.text_ = e.message_.empty() ? e.cause_->text_ : e.message_ + ": " + e.cause_->text_;
  return e;
}

Error Error::FromErrno(std::string_view context, int errnum) {
  Error cause{ErrnoText(errnum), errnum};
  return Wrap(context, cause);
}

int Error::Errno() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

int ErrnoOf(const std::exception& e) noexcept {
  if (const auto* be = dynamic_cast<const Error*>(&e)) return be->Errno();
  return 0;
}

}  // namespace base
