#include "api/handlers/common.h"

#include <charconv>
#include <cstdint>

#include "netutil/cidr.h"
#include "storage/database.h"

namespace torvane::api::handlers {

int ParseListLimit(const std::string& text, int def) {
  if (text.empty()) return def;
  for (char ch : text)
    if (ch < '0' || ch > '9') return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v <= 0) return def;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int>(v);
}

base::Time timeQuery(const http::Context& c, std::string_view key, base::Time def) {
  if (auto v = c.GetQuery(key); v && !v->empty()) {
    if (auto t = base::ParseRFC3339(*v)) return *t;
  }
  return def;
}

bool isDuplicate(const std::exception& e) {
  const auto* db = dynamic_cast<const storage::DBError*>(&e);
  return db && db->IsUniqueConstraint();
}

void StoreFailure::Answer(http::Context& c, const std::exception& e) const {
  if (duplicate_ && isDuplicate(e)) {
    c.AddError(e.what());
    return fail(c, 409, *duplicate_);
  }
  if (!answer_) return fail(c, 500, e.what());
  if (logger_ && message_) {
    logger_->Error(*message_, {logging::Err(e)});
  } else {
    c.AddError(e.what());
  }
  fail(c, 500, *answer_);
}

}  // namespace torvane::api::handlers
