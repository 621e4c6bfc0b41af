// What every page family of the console answers with in the same way:
// rendering into the layout, the session user, the CSRF and role gates,
// the answers of form actions (a redirect that carries its toast), and the
// logged "read or show empty" of a store read.
//
// Output is safe by construction: families build a view model (JSON) with
// every text already formatted, and logic-less Mustache templates escape
// each value for HTML. Templates never use triple braces, never place data
// inside <script> or on* attributes (scripts read data-* attributes), and
// links that carry data are built and percent-encoded by the families (http
// and https only). A page is rendered into a buffer first, so a template
// error answers a clean 500 instead of a 200 with half a page.
//
// Forged requests: every console POST carries the session's CSRF token,
// as the form field "csrf_token" or the header "X-CSRF-Token" (HTMX sends
// it from the page's meta tag); one without it answers 403 and changes
// nothing (an HTMX action of a page also gets HX-Redirect back to its page
// with the refusal, as the role gate's refusals do). POST /login and
// POST /setup have no session yet and refuse a cross-site Origin instead.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "config/save_path.h"
#include "config/store.h"
#include "http/router.h"
#include "log/logger.h"
#include "node/components.h"
#include "web/session.h"
#include "web/templates.h"
#include "web/toasts.h"

namespace torvane::web {

// Where the console reads the running configuration and edits it, and how
// the node runs: the node's one access type and one settings record.
using config::ConfigSource;
using node::Settings;

// What the layout shows beside the page: which sections the node has (fixed
// once the console is built), whether peers are connected, and the top
// bar's statistics. Unset functions leave their keys off or empty.
struct LayoutSource {
  base::Json sections = base::Json::object();  // "Has..." flags
  std::function<bool()> hasPeers;
  std::function<base::Json()> topBarStats;
  // The saved settings that wait for the node's next start.
  std::function<std::vector<std::string>()> pendingRestart;
};

// A store read whose failure the page survives: the failure is logged with
// `what` (at warning level unless the caller names one) and the page shows
// the empty value (or, for a step that returns nothing, skips it and gets
// false).
template <class F>
auto readOrEmpty(const logging::Logger& logger, logging::Level level, logging::Msg what, F&& read,
                 std::initializer_list<logging::Field> fields = {}) {
  using T = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<T>) {
    return logging::CarryOn(logger, level, what, std::forward<F>(read), fields);
  } else {
    return logging::CarryOnOr(logger, level, what, T{}, std::forward<F>(read), fields);
  }
}
template <class F>
auto readOrEmpty(const logging::Logger& logger, logging::Msg what, F&& read,
                 std::initializer_list<logging::Field> fields = {}) {
  return readOrEmpty(logger, logging::Level::Warn, what, std::forward<F>(read), fields);
}

class PageCore {
 public:
  PageCore(logging::Logger logger, ConfigSource config, Settings settings);
  PageCore(const PageCore&) = delete;
  PageCore& operator=(const PageCore&) = delete;

  // Set once by the console before its routes are registered.
  void SetLayout(LayoutSource layout) { layout_ = std::move(layout); }

  const logging::Logger& logger() const { return logger_; }
  const ConfigSource& configSource() const { return config_; }
  const Settings& Options() const { return settings_; }
  base::Clock& clock() const { return clock_; }
  bool HasPage(const std::string& page) const { return templates_.HasPage(page); }

  // Answers with a page: the layout keys are set into `data`; a page whose
  // file is a whole document is answered without the layout.
  void render(http::Context& c, const std::string& page, base::Json data = base::Json::object()) const;
  // Answers with the page's file run on `data` as given, without the
  // layout keys.
  void renderDocument(http::Context& c, const std::string& page, const base::Json& data) const;
  // Answers with a fragment of the partial set run on `data` as given.
  void renderPartial(http::Context& c, const std::string& name, const base::Json& data) const;
  // The layout keys of a page for this request.
  base::Json layoutKeys(const http::Context& c) const;

  // The role rule of the "/ui" POST routes: admin and operator pass.
  static void RoleGate(http::Context& c);
  // Refuses a state-changing request whose CSRF token does not belong to
  // the request's session.
  void CSRFCheck(http::Context& c) const;
  // The CSRF token of a session token.
  std::string CSRFToken(std::string_view sessionToken) const;
  // The CSRF token of the request's session; empty without one.
  std::string requestCSRFToken(const http::Context& c) const;
  // Whether the request carries the CSRF token of that session token.
  bool validCSRF(const http::Context& c, std::string_view sessionToken) const;
  // False when the request carries an Origin (or Referer) of another site.
  static bool SameOrigin(const http::Context& c);

  // The session user the session check stored, or nullptr.
  static const SessionUser* sessionUser(const http::Context& c);
  // Answers of form actions that HTMX may send: an HTMX request is answered
  // 200 with HX-Redirect to the location (with its "?error=" or
  // "?success=" toast), so the page loads it whole; any other request gets
  // a 302 to it.
  static bool isHTMX(const http::Context& c);
  static void redirectTo(http::Context& c, const std::string& location);
  // A 302 to the page with its toast: "?<kind>=<text>", kind "error" or
  // "success", the text query-escaped.
  static void redirectWithToast(http::Context& c, std::string_view page, std::string_view kind, std::string_view text);
  static void emptyFragment(http::Context& c);
  // After the rest of the chain: the texts of a redirect's toast become
  // their codes (web/toasts.h). The console's groups run it.
  void CodeToasts(http::Context& c) const;

 private:
  logging::Logger logger_;
  ConfigSource config_;
  Settings settings_;
  base::Clock& clock_;
  TemplateSet templates_;
  LayoutSource layout_;
  mutable Toasts toasts_;
};

// How a route of a page family is reached: a page ("/ui" GET), a form action
// ("/ui" POST, behind the CSRF check and the role gate), or a fragment or
// feed ("/htmx" GET).
enum class RouteKind { Page, Form, Fragment };

template <class H>
struct PageRoute {
  RouteKind Kind;
  std::string_view Path;
  void (H::*Op)(http::Context&) const;
};

// The console's "/ui" and "/htmx" groups (both behind the session check),
// where each family registers its route table.
class PageRoutes {
 public:
  PageRoutes(const PageCore& core, http::RouterGroup ui, http::RouterGroup htmx)
      : core_(core), ui_(std::move(ui)), htmx_(std::move(htmx)) {}

  // Registers the rows in table order; the family outlives the router.
  template <class H>
  void Add(const H& family, std::initializer_list<PageRoute<H>> table) {
    for (const auto& r : table) {
      http::HandlerFunc op = [&family, op = r.Op](http::Context& c) { (family.*op)(c); };
      add(r.Kind, r.Path, std::move(op));
    }
  }

 private:
  void add(RouteKind kind, std::string_view path, http::HandlerFunc op);

  const PageCore& core_;
  http::RouterGroup ui_;
  http::RouterGroup htmx_;
};

}  // namespace torvane::web
