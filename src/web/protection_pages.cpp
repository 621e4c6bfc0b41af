// Protected prefix, rule and service pages: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Protected(http::Context& c) { placeholderPage(c, "protected.html", "protected"); }
void Handler::CreateProtected(http::Context& c) { backTo(c, "/ui/protected"); }
void Handler::UpdateProtected(http::Context& c) { backTo(c, "/ui/protected"); }
void Handler::DeleteProtected(http::Context& c) { backTo(c, "/ui/protected"); }
void Handler::HTMXProtected(http::Context& c) { emptyFragment(c); }
void Handler::Rules(http::Context& c) { placeholderPage(c, "rules.html", "rules"); }
void Handler::CreateRule(http::Context& c) { backTo(c, "/ui/rules"); }
void Handler::UpdateRule(http::Context& c) { backTo(c, "/ui/rules"); }
void Handler::DeleteRule(http::Context& c) { backTo(c, "/ui/rules"); }
void Handler::HTMXRules(http::Context& c) { emptyFragment(c); }
void Handler::Services(http::Context& c) { placeholderPage(c, "services.html", "services"); }
void Handler::CreateService(http::Context& c) { backTo(c, "/ui/services"); }
void Handler::UpdateService(http::Context& c) { backTo(c, "/ui/services"); }
void Handler::DeleteService(http::Context& c) { backTo(c, "/ui/services"); }

}  // namespace torvane::web
