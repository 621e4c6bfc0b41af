// Network prefix pages and import: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Networks(http::Context& c) { placeholderPage(c, "networks.html", "networks"); }
void Handler::CreateNetwork(http::Context& c) { backTo(c, "/ui/networks"); }
void Handler::ImportPrefixes(http::Context& c) { backTo(c, "/ui/networks"); }
void Handler::UpdateNetwork(http::Context& c) { backTo(c, "/ui/networks"); }
void Handler::DeleteNetwork(http::Context& c) { backTo(c, "/ui/networks"); }

}  // namespace torvane::web
