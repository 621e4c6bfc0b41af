// Edge, network-statistics and traffic-map pages: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Edges(http::Context& c) { placeholderPage(c, "edges.html", "edges"); }
void Handler::EdgeDetail(http::Context& c) { placeholderPage(c, "edges.html", "edges"); }
void Handler::NetStats(http::Context& c) { placeholderPage(c, "netstats.html", "netstats"); }
void Handler::TrafficMap(http::Context& c) { placeholderPage(c, "trafficmap.html", "trafficmap"); }
void Handler::HTMXEdges(http::Context& c) { emptyFragment(c); }
void Handler::HTMXEdgeMapData(http::Context& c) { emptyFeed(c); }

}  // namespace torvane::web
