// The console's files compiled into the executable: the templates (layout,
// pages, partials) and the static tree served under "/static" (style
// sheet, script, vendored browser libraries, API description).
#pragma once

#include "http/embed.h"

namespace torvane::web {

const http::EmbeddedFS& Templates();
const http::EmbeddedFS& Static();

}  // namespace torvane::web
