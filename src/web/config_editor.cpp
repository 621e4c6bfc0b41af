// The configuration editor.
#include "web/handler.h"

namespace torvane::web {

void Handler::Config(http::Context& c) { placeholderPage(c, "config.html", "config"); }

void Handler::SaveConfig(http::Context& c) { backTo(c, "/ui/config"); }

}  // namespace torvane::web
