#include "web/page_core.h"

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "models/user.h"
#include "web/assets.h"
#include "web/format.h"

namespace torvane::web {

namespace {

constexpr char kHTMLType[] = "text/html; charset=utf-8";
constexpr char kCSRFField[] = "csrf_token";
constexpr char kCSRFHeader[] = "X-CSRF-Token";

}  // namespace

PageCore::PageCore(logging::Logger logger, ConfigSource config, Settings settings)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? *settings_.clock : base::SystemClock::Instance()),
      templates_(Templates()),
      toasts_(settings_.SessionSecret()) {}

const SessionUser* PageCore::sessionUser(const http::Context& c) { return c.GetAs<SessionUser>("user"); }

// ---- rendering ---------------------------------------------------------------------

base::Json PageCore::layoutKeys(const http::Context& c) const {
  base::Json k = layout_.sections.is_object() ? layout_.sections : base::Json::object();
  k["Version"] = settings_.version;
  if (const SessionUser* u = sessionUser(c)) {
    k["User"] = {{"ID", u->ID}, {"Username", u->Username}, {"Role", u->Role}};
  } else {
    k["User"] = nullptr;
  }
  k["CSRFToken"] = requestCSRFToken(c);
  k["HasPeers"] = layout_.hasPeers ? layout_.hasPeers() : false;
  k["IsController"] = settings_.mode == "controller";
  k["Mode"] = settings_.mode;
  k["TopBarStats"] = layout_.topBarStats ? layout_.topBarStats() : base::Json::object();
  const std::vector<std::string> restart =
      layout_.pendingRestart ? layout_.pendingRestart() : std::vector<std::string>{};
  k["RestartPending"] = !restart.empty();
  k["RestartSettings"] = base::Join(restart, ", ");
  // Only a message the node made for this session is shown.
  const auto* token = c.GetAs<std::string>("session_token");
  for (const char* kind : {"error", "success"}) {
    if (auto text = toasts_.TextOf(kind, c.Query(kind), token ? *token : std::string())) {
      k[std::string("Toast_") + kind] = *text;
    }
  }
  return k;
}

void PageCore::render(http::Context& c, const std::string& page, base::Json data) const {
  if (!data.is_object()) data = base::Json::object();
  base::Json layout = layoutKeys(c);
  for (auto& [key, value] : layout.items()) data[key] = value;
  // The navigation marks the link of "Page" active and opens its section.
  base::Json nav = base::Json::object();
  if (data.contains("Page") && data["Page"].is_string()) nav[data["Page"].get<std::string>()] = true;
  data["Nav"] = nav;
  // The configuration page shows its own banner with the restart button.
  data["ShowRestartNote"] = data["RestartPending"].get<bool>() && !nav.contains("config");
  renderDocument(c, page, data);
}

void PageCore::renderDocument(http::Context& c, const std::string& page, const base::Json& data) const {
  if (!templates_.HasPage(page)) {
    logger_.Error("Template not found", {logging::String("template", page)});
    c.String(500, "Template not found");
    return;
  }
  std::string out;
  try {
    out = templates_.RenderPage(page, data);
  } catch (const std::exception& e) {
    logger_.Error("Template render error", {logging::String("template", page), logging::Err(e)});
    c.String(500, "Template error");
    return;
  }
  c.Data(200, kHTMLType, std::move(out));
}

void PageCore::renderPartial(http::Context& c, const std::string& name, const base::Json& data) const {
  std::string out;
  try {
    out = templates_.RenderPartial(name, data);
  } catch (const std::exception& e) {
    logger_.Error("Partial render error", {logging::String("template", name), logging::Err(e)});
    c.String(500, "Template error");
    return;
  }
  c.Data(200, kHTMLType, std::move(out));
}

// ---- gates ---------------------------------------------------------------------------

void PageCore::RoleGate(http::Context& c) {
  const SessionUser* u = sessionUser(c);
  if (u && (u->Role == models::UserRoleAdmin || u->Role == models::UserRoleOperator)) {
    c.Next();
    return;
  }
  const std::string& path = c.Path();
  if (path == "/ui/config/restart" || path == "/ui/config/update") {
    c.AbortWithError(403, "Permission denied");
    return;
  }
  std::string_view rest = std::string_view(path).substr(std::min<size_t>(path.size(), 4));  // after "/ui/"
  std::string segment(rest.substr(0, rest.find('/')));
  redirectTo(c, "/ui/" + segment + "?error=Permission+denied");
  c.Abort();
}

bool PageCore::isHTMX(const http::Context& c) { return c.GetHeader("HX-Request") == "true"; }

void PageCore::redirectTo(http::Context& c, const std::string& location) {
  if (isHTMX(c)) {
    c.Header("HX-Redirect", location);
    c.Data(200, kHTMLType, "");
    return;
  }
  c.Redirect(302, location);
}

void PageCore::redirectWithToast(http::Context& c, std::string_view page, std::string_view kind,
                                 std::string_view text) {
  c.Redirect(302, std::string(page) + "?" + std::string(kind) + "=" + QueryEscape(text));
}

void PageCore::CodeToasts(http::Context& c) const {
  const auto* token = c.GetAs<std::string>("session_token");
  const std::string session = token ? *token : std::string();
  if (std::string to = c.ResponseHeader("HX-Redirect"); !to.empty()) {
    if (std::string coded = toasts_.CodeLocation(to, session); coded != to) c.Header("HX-Redirect", coded);
  }
  if (c.StatusCode() >= 300 && c.StatusCode() < 400) {
    std::string to = c.ResponseHeader("Location");
    if (std::string coded = toasts_.CodeLocation(to, session); !to.empty() && coded != to) {
      c.Redirect(c.StatusCode(), coded);
    }
  }
}

void PageCore::emptyFragment(http::Context& c) { c.Data(200, kHTMLType, ""); }

std::string PageCore::CSRFToken(std::string_view sessionToken) const {
  std::string payload = "csrf|" + std::string(sessionToken);
  return base::HexEncode(crypto::HMACSHA256(settings_.SessionSecret(), payload));
}

std::string PageCore::requestCSRFToken(const http::Context& c) const {
  const auto* token = c.GetAs<std::string>("session_token");
  return token ? CSRFToken(*token) : std::string();
}

bool PageCore::validCSRF(const http::Context& c, std::string_view sessionToken) const {
  std::string presented = c.GetHeader(kCSRFHeader);
  if (presented.empty()) presented = c.PostForm(kCSRFField);
  if (presented.empty() || sessionToken.empty()) return false;
  std::string expected = CSRFToken(sessionToken);
  return crypto::EqualBytes(presented, expected);
}

void PageCore::CSRFCheck(http::Context& c) const {
  const auto* token = c.GetAs<std::string>("session_token");
  if (token && validCSRF(c, *token)) {
    c.Next();
    return;
  }
  if (isHTMX(c) && c.Path().rfind("/ui/", 0) == 0) {
    // An HTMX action of a page: the page is loaded again with the refusal.
    std::string_view rest = std::string_view(c.Path()).substr(4);
    c.Header("HX-Redirect", "/ui/" + std::string(rest.substr(0, rest.find('/'))) + "?error=Invalid+CSRF+token");
    c.Data(403, kHTMLType, "");
    c.Abort();
    return;
  }
  c.String(403, "Forbidden: invalid or missing CSRF token");
  c.Abort();
}

bool PageCore::SameOrigin(const http::Context& c) {
  if (c.GetHeader("Sec-Fetch-Site") == "cross-site") return false;
  std::string origin = c.GetHeader("Origin");
  if (origin.empty()) {
    // Without Origin, a Referer still names the sending page.
    std::string referer = c.GetHeader("Referer");
    if (referer.empty()) return true;  // not a browser's cross-site form
    size_t scheme = referer.find("://");
    if (scheme == std::string::npos) return false;
    size_t end = referer.find('/', scheme + 3);
    origin = referer.substr(0, end);
  }
  std::string host = c.GetHeader("Host");
  if (host.empty()) return false;
  return origin == "http://" + host || origin == "https://" + host;
}

// ---- route tables ------------------------------------------------------------------------

void PageRoutes::add(RouteKind kind, std::string_view path, http::HandlerFunc op) {
  switch (kind) {
    case RouteKind::Page:
      ui_.Get(path, std::move(op));
      return;
    case RouteKind::Form:
      ui_.Handle("POST", path,
                 {[&core = core_](http::Context& c) { core.CSRFCheck(c); }, &PageCore::RoleGate, std::move(op)});
      return;
    case RouteKind::Fragment:
      htmx_.Get(path, std::move(op));
      return;
  }
}

}  // namespace torvane::web
