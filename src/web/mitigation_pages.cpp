// Mitigation pages and the manual BGP page: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Mitigations(http::Context& c) { placeholderPage(c, "mitigations.html", "mitigations"); }
void Handler::CreateMitigation(http::Context& c) { backTo(c, "/ui/mitigations"); }
void Handler::RemoveMitigation(http::Context& c) { backTo(c, "/ui/mitigations"); }
void Handler::HTMXMitigations(http::Context& c) { emptyFragment(c); }
void Handler::BGP(http::Context& c) { placeholderPage(c, "bgp.html", "bgp"); }
void Handler::BGPAddBlackhole(http::Context& c) { backTo(c, "/ui/bgp"); }
void Handler::BGPAddFlowSpec(http::Context& c) { backTo(c, "/ui/bgp"); }
void Handler::BGPWithdrawPath(http::Context& c) { backTo(c, "/ui/bgp"); }
void Handler::HTMXBGPPeers(http::Context& c) { emptyFragment(c); }
void Handler::HTMXBGPPaths(http::Context& c) { emptyFragment(c); }

}  // namespace torvane::web
