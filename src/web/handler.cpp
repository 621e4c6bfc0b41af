#include "web/handler.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "base/encoding.h"
#include "base/error.h"
#include "models/user.h"
#include "peer/manager.h"
#include "web/assets.h"

namespace torvane::web {

namespace {

constexpr char kHTMLType[] = "text/html; charset=utf-8";
constexpr char kCSRFField[] = "csrf_token";
constexpr char kCSRFHeader[] = "X-CSRF-Token";

}  // namespace

ConfigSource ConfigSource::Of(config::Store& store) {
  return {[&store] { return store.Current(); },
          [&store](const std::function<void(config::Config&)>& edit) { store.Update(edit); }};
}

Handler::Handler(logging::Logger logger, ConfigSource config, Settings settings, Collaborators deps)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      settings_(std::move(settings)),
      deps_(std::move(deps)),
      clock_(settings_.clock ? *settings_.clock : base::SystemClock::Instance()),
      sessions_(settings_.sessionSecret, clock_, deps_.userStore),
      templates_(Templates()),
      throttle_(clock_),
      configFile_(settings_.configFile
                      ? settings_.configFile
                      : std::make_shared<config::SavePath>(settings_.configPath, config_.Update, logger_)) {
  trafficHistory_.reserve(60);
}

const SessionUser* Handler::sessionUser(const http::Context& c) { return c.GetAs<SessionUser>("user"); }

// ---- rendering ---------------------------------------------------------------------

base::Json Handler::layoutKeys(const http::Context& c) {
  base::Json k = base::Json::object();
  k["Version"] = settings_.version;
  if (const SessionUser* u = sessionUser(c)) {
    k["User"] = {{"ID", u->ID}, {"Username", u->Username}, {"Role", u->Role}};
  } else {
    k["User"] = nullptr;
  }
  if (const auto* token = c.GetAs<std::string>("session_token")) {
    k["CSRFToken"] = CSRFToken(*token);
  } else {
    k["CSRFToken"] = "";
  }
  const auto& d = deps_;
  bool hasPeers = false;
  if (d.peerMgr) {
    try {
      hasPeers = !d.peerMgr->ConnectedPeers().empty();
    } catch (const std::exception& e) {
      // The flag stays off; the page still renders.
      logger_.Debug("Failed to list connected peers", {logging::Err(e)});
    }
  }
  k["HasAttacks"] = d.attackStore != nullptr;
  k["HasRules"] = d.ruleStore != nullptr;
  k["HasWebhooks"] = d.webhookStore != nullptr;
  k["HasFlows"] = d.collector != nullptr || d.detector != nullptr;
  k["HasGeo"] = d.geoTracker != nullptr;
  k["HasIPSearch"] = d.flowTracker != nullptr;
  k["HasBandwidth"] = d.ipBWStore != nullptr;
  k["HasPeers"] = hasPeers;
  k["HasAPIKeys"] = d.apiKeyStore != nullptr;
  k["HasNetworks"] = d.networkPrefixStore != nullptr;
  k["HasServices"] = d.serviceProfileStore != nullptr;
  k["HasWhitelist"] = d.whitelistStore != nullptr;
  k["HasBGP"] = d.bgpSpeaker != nullptr;
  k["HasClassifications"] = d.trafficClassifier != nullptr;
  k["HasMesh"] = d.meshNode != nullptr;
  k["HasTraffic"] = k["HasFlows"].get<bool>() || k["HasIPSearch"].get<bool>() || k["HasGeo"].get<bool>() ||
                    k["HasBandwidth"].get<bool>();
  k["IsController"] = settings_.mode == "controller";
  k["Mode"] = settings_.mode;
  k["TopBarStats"] = gatherStats().View();
  return k;
}

void Handler::render(http::Context& c, const std::string& page, base::Json data) {
  if (!data.is_object()) data = base::Json::object();
  base::Json layout = layoutKeys(c);
  for (auto& [key, value] : layout.items()) data[key] = value;
  // The navigation marks the link of "Page" active and opens its section.
  base::Json nav = base::Json::object();
  if (data.contains("Page") && data["Page"].is_string()) nav[data["Page"].get<std::string>()] = true;
  data["Nav"] = nav;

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

void Handler::renderPartial(http::Context& c, const std::string& name, const base::Json& data) {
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

void Handler::Swagger(http::Context& c) {
  if (!templates_.HasPage("swagger.html")) {
    c.String(500, "Swagger template not found");
    return;
  }
  try {
    c.Data(200, kHTMLType, templates_.RenderPage("swagger.html", base::Json::object()));
  } catch (const std::exception& e) {
    logger_.Error("Template render error", {logging::String("template", "swagger.html"), logging::Err(e)});
    c.String(500, "Template error");
  }
}

// ---- gates ---------------------------------------------------------------------------

void Handler::RoleGate(http::Context& c) {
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

bool Handler::isHTMX(const http::Context& c) { return c.GetHeader("HX-Request") == "true"; }

void Handler::redirectTo(http::Context& c, const std::string& location) {
  if (isHTMX(c)) {
    c.Header("HX-Redirect", location);
    c.Data(200, kHTMLType, "");
    return;
  }
  c.Redirect(302, location);
}

std::string Handler::CSRFToken(std::string_view sessionToken) const {
  std::string payload = "csrf|" + std::string(sessionToken);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string& key = settings_.sessionSecret;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len)) {
    throw base::Error("failed to compute HMAC-SHA256");
  }
  return base::HexEncode(std::span<const uint8_t>(mac, len));
}

bool Handler::validCSRF(const http::Context& c, std::string_view sessionToken) const {
  std::string presented = c.GetHeader(kCSRFHeader);
  if (presented.empty()) presented = c.PostForm(kCSRFField);
  if (presented.empty() || sessionToken.empty()) return false;
  std::string expected = CSRFToken(sessionToken);
  return presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

void Handler::CSRFCheck(http::Context& c) {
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

bool Handler::SameOrigin(const http::Context& c) {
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

// ---- placeholders ----------------------------------------------------------------------

void Handler::placeholderPage(http::Context& c, const std::string& page, const std::string& navKey) {
  render(c, page, {{"Page", navKey}});
}

void Handler::emptyFragment(http::Context& c) { c.Data(200, kHTMLType, ""); }

void Handler::emptyFeed(http::Context& c) { c.JSON(200, nullptr); }

void Handler::backTo(http::Context& c, const std::string& page) { c.Redirect(302, page); }

}  // namespace torvane::web
