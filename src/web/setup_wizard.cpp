// The first-run setup wizard and its gate.
#include "web/handler.h"

namespace torvane::web {

bool Handler::isSetupRequired() const {
  auto cfg = config_.Current();
  const std::string& name = cfg->Edge.Name;
  return !cfg->SetupComplete && (name.empty() || name == "edge-1" || name == "edge-default");
}

http::HandlerFunc Handler::SetupMiddleware() {
  return [this](http::Context& c) {
    if (!isSetupRequired()) {
      c.Next();
      return;
    }
    const std::string& p = c.Path();
    if (p == "/setup" || p.rfind("/setup/", 0) == 0 || p.rfind("/static/", 0) == 0 || p == "/health" ||
        p.rfind("/api/v1/setup/", 0) == 0) {
      c.Next();
      return;
    }
    c.Redirect(302, "/setup");
    c.Abort();
  };
}

void Handler::SetupPage(http::Context& c) {
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  render(c, "setup.html");
}

void Handler::SetupSave(http::Context& c) {
  if (!SameOrigin(c)) {
    c.String(403, "Forbidden: cross-site request");
    return;
  }
  if (!isSetupRequired()) {
    c.Redirect(302, "/ui/dashboard");
    return;
  }
  c.String(501, "Setup is not available yet");
}

}  // namespace torvane::web
