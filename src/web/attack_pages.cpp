// Attack pages and actions: placeholders until their pages are built. A page shows the
// layout with an empty content block, a fragment is empty, a JSON feed
// answers its empty form, and a form post changes nothing and goes back.
#include "web/handler.h"

namespace torvane::web {

void Handler::Attacks(http::Context& c) { placeholderPage(c, "attacks.html", "attacks"); }
void Handler::AttackDetail(http::Context& c) { placeholderPage(c, "attacks.html", "attacks"); }
void Handler::MitigateAttack(http::Context& c) { backTo(c, "/ui/attacks"); }
void Handler::DismissAttack(http::Context& c) { backTo(c, "/ui/attacks"); }
void Handler::BlockSources(http::Context& c) { backTo(c, "/ui/attacks"); }
void Handler::HTMXAttacks(http::Context& c) { emptyFragment(c); }
void Handler::GlobalAttacks(http::Context& c) { placeholderPage(c, "controller_attacks.html", "attacks"); }

}  // namespace torvane::web
