// Webhook and whitelist pages: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Webhooks(http::Context& c) { placeholderPage(c, "webhooks.html", "webhooks"); }
void Handler::CreateWebhook(http::Context& c) { backTo(c, "/ui/webhooks"); }
void Handler::UpdateWebhook(http::Context& c) { backTo(c, "/ui/webhooks"); }
void Handler::DeleteWebhook(http::Context& c) { backTo(c, "/ui/webhooks"); }
void Handler::TestWebhook(http::Context& c) { backTo(c, "/ui/webhooks"); }
void Handler::HTMXWebhooks(http::Context& c) { emptyFragment(c); }
void Handler::Whitelist(http::Context& c) { placeholderPage(c, "whitelist.html", "whitelist"); }
void Handler::CreateWhitelistEntry(http::Context& c) { backTo(c, "/ui/whitelist"); }
void Handler::DeleteWhitelistEntry(http::Context& c) { backTo(c, "/ui/whitelist"); }

}  // namespace torvane::web
