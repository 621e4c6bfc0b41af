// Pieces every handler family answers with in the same way: its route
// table, the failure answer, store lists, query and address checks, and the
// steps of a create (save the new record, read back what the store now
// holds).
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/masking.h"
#include "http/router.h"
#include "log/logger.h"
#include "records/checks.h"

namespace torvane::api::handlers {

// What configuration views and webhook lists show in place of a set secret.
using config::kSecretMask;

// The most records one list answer carries.
inline constexpr int kMaxListLimit = 1000;

// One row of a handler family's route table: method, path relative to the
// group, and the operation that answers it.
template <class H>
struct Route {
  std::string_view Method;
  std::string_view Path;
  void (H::*Op)(http::Context&) const;
};

// Registers the rows on the group in table order; the handler outlives the
// router (the server owns both).
template <class H>
void registerRoutes(http::RouterGroup& group, const H& handler, std::initializer_list<Route<H>> table) {
  for (const auto& r : table) {
    group.Handle(r.Method, r.Path, {[&handler, op = r.Op](http::Context& c) { (handler.*op)(c); }});
  }
}

// {"error": msg}, for answers written with c.JSON.
inline base::Json errorBody(std::string_view msg) {
  base::Json j = base::Json::object();
  j["error"] = std::string(msg);
  return j;
}

// A store list as a JSON array, empty or not.
template <class T>
base::Json arrayOf(const std::vector<T>& items) {
  base::Json arr = base::Json::array();
  for (const auto& it : items) arr.push_back(it.ToJson());
  return arr;
}

// The "limit" query of lists: decimal digits only; anything else, 0 or
// empty gives the default.
int ParseListLimit(const std::string& text, int def);

// An RFC 3339 query parameter; absent or unreadable leaves the default.
base::Time timeQuery(const http::Context& c, std::string_view key, base::Time def);

// The record checks shared with the console (records/checks.h).
using records::IsAddress;
using records::IsAddressOrPrefix;
using records::IsPrefix;
using records::kMaxNameBytes;
using records::kMaxTextBytes;
using records::LabelLengthsError;
using records::LengthCap;
using records::LengthError;
using records::MoveServiceProfile;
using records::NetworkPrefixError;
using records::NetworkPrefixLengthsError;
using records::ProtectedLengthsError;
using records::ProtectedPrefixError;
using records::ProtectionModeError;
using records::RuleRequest;
using records::RuleRequestError;
using records::ServiceProfileError;
using records::WebhookError;
using records::WhitelistDescriptionError;
using records::WhitelistPrefixError;

// Whether a store failure is a second record for a key that must be unique.
bool isDuplicate(const std::exception& e);

// Aborts the request with {"error": msg}.
inline void fail(http::Context& c, int code, std::string_view msg) { c.AbortWithError(code, msg); }

// A store list that is written as null when empty.
template <class T>
base::Json arrayOrNull(const std::vector<T>& items) {
  if (items.empty()) return base::Json(nullptr);
  return arrayOf(items);
}

// {"<key>": the list or null when empty, "total": its length}.
template <class T>
base::Json listWithTotal(const char* key, const std::vector<T>& items) {
  base::Json out = base::Json::object();
  out[key] = arrayOrNull(items);
  out["total"] = static_cast<int64_t>(items.size());
  return out;
}

// A lookup of the one record a route names: a failed lookup is noted on the
// request and answers as a miss; a miss is answered 404 with `notFound`.
template <class Call>
auto findOr404(http::Context& c, Call&& call, std::string_view notFound) -> std::invoke_result_t<Call> {
  std::invoke_result_t<Call> found;
  try {
    found = std::forward<Call>(call)();
  } catch (const std::exception& e) {
    c.AddError(e.what());
  }
  if (!found) fail(c, 404, notFound);
  return found;
}

// How a failed store call is answered: always 500, with the error's own text
// (the default), or with a fixed text while the cause is noted on the
// request, or logged as an error.
class StoreFailure {
 public:
  StoreFailure() = default;
  static StoreFailure Noted(std::string_view answer) { return StoreFailure(nullptr, std::nullopt, answer); }
  // `message` keeps the place of the handler that logs.
  static StoreFailure Logged(const logging::Logger& logger, logging::Msg message, std::string_view answer) {
    return StoreFailure(&logger, message, answer);
  }

  // A duplicate key is answered 409 with `answer` instead, never with the
  // store's own text.
  StoreFailure OnDuplicate(std::string_view answer) const {
    StoreFailure f = *this;
    f.duplicate_ = answer;
    return f;
  }

  void Answer(http::Context& c, const std::exception& e) const;

 private:
  StoreFailure(const logging::Logger* logger, std::optional<logging::Msg> message, std::string_view answer)
      : logger_(logger), message_(message), answer_(answer) {}

  const logging::Logger* logger_ = nullptr;
  std::optional<logging::Msg> message_;
  std::optional<std::string_view> answer_;
  std::optional<std::string_view> duplicate_;
};

// Runs a store call that returns nothing; on failure the answer is sent and
// false returned.
template <class Call>
bool storeWrite(http::Context& c, Call&& call, const StoreFailure& failed = {}) {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& e) {
    failed.Answer(c, e);
    return false;
  }
  return true;
}

// Runs a store call that reads; on failure the answer is sent and nothing
// returned.
template <class Call>
auto storeRead(http::Context& c, Call&& call, const StoreFailure& failed = {})
    -> std::optional<std::invoke_result_t<Call>> {
  try {
    return std::forward<Call>(call)();
  } catch (const std::exception& e) {
    failed.Answer(c, e);
    return std::nullopt;
  }
}

// The store step of a create: `save` stores the new record (a failure is
// answered as `failed` says and gives false), runs `afterSave` (caches that follow the
// store), and replaces the record by what `readBack` finds, since a store may
// keep an older row for the same key whose id is the one to answer. A failed
// or empty read-back leaves the record as saved; the failure is noted.
template <class T, class Save, class ReadBack, class AfterSave>
bool saveNew(http::Context& c, T& rec, Save&& save, const StoreFailure& failed, AfterSave&& afterSave,
             ReadBack&& readBack) {
  if (!storeWrite(c, std::forward<Save>(save), failed)) return false;
  afterSave();
  try {
    if (auto stored = readBack()) rec = *stored;
  } catch (const std::exception& e) {
    c.AddError(e.what());
  }
  return true;
}

template <class T, class Save, class ReadBack>
bool saveNew(http::Context& c, T& rec, Save&& save, const StoreFailure& failed, ReadBack&& readBack) {
  return saveNew(
      c, rec, std::forward<Save>(save), failed, [] {}, std::forward<ReadBack>(readBack));
}

}  // namespace torvane::api::handlers
