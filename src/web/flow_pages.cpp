// Flow and IP search pages: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Flows(http::Context& c) { placeholderPage(c, "flows.html", "flows"); }
void Handler::IPSearch(http::Context& c) { placeholderPage(c, "ipsearch.html", "ipsearch"); }
void Handler::HTMXFlowStats(http::Context& c) { emptyFragment(c); }
void Handler::HTMXTopTalkers(http::Context& c) { emptyFragment(c); }
void Handler::HTMXTopFlows(http::Context& c) { emptyFeed(c); }
void Handler::HTMXIPSearch(http::Context& c) { emptyFragment(c); }
void Handler::HTMXIPDetail(http::Context& c) { emptyFragment(c); }
void Handler::HTMXIPLive(http::Context& c) { emptyFragment(c); }
void Handler::HTMXTopBarIPSearch(http::Context& c) { emptyFragment(c); }

}  // namespace torvane::web
