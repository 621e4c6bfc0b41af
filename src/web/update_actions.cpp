// Executable update and restart actions: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::RestartService(http::Context& c) { c.JSON(501, {{"error", "Not available on this node yet"}}); }
void Handler::UpdateBinary(http::Context& c) { c.JSON(501, {{"error", "Not available on this node yet"}}); }

}  // namespace torvane::web
