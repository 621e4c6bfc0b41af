// What a page shows where GeoIP answers would stand when the node found no
// database for them: that there is none, and the paths the node reads one
// from (the lists the GeoIP unit looks in at start).
#pragma once

#include "base/json.h"

namespace torvane::web {

// No city database: no countries, no traffic map.
base::Json NoCityDatabaseView();
// No ASN database: no AS numbers or names beyond what the exporter sends.
base::Json NoASNDatabaseView();

}  // namespace torvane::web
