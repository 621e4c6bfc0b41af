// Bandwidth and classification pages: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Bandwidth(http::Context& c) { placeholderPage(c, "bandwidth.html", "bandwidth"); }
void Handler::BandwidthDetail(http::Context& c) { placeholderPage(c, "bandwidth.html", "bandwidth"); }
void Handler::Classifications(http::Context& c) { placeholderPage(c, "classifications.html", "classifications"); }
void Handler::HTMXClassifications(http::Context& c) { emptyFragment(c); }
void Handler::HTMXServiceDistribution(http::Context& c) { emptyFeed(c); }

}  // namespace torvane::web
