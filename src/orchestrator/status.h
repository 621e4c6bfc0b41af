// The figures an edge reports about itself to its peers: filled anew by the
// orchestrator's status provider on every call, from the live configuration,
// the stores and the running components. A figure whose source is absent
// or fails stays 0. They are the peer links' edge status record itself, so
// what the status probe shows and what the peers receive cannot drift apart.
#pragma once

#include "base/json.h"
#include "peer/message.h"

namespace torvane::orchestrator {

using EdgeStatusFigures = peer::EdgeStatusData;

// Members under the peer links' JSON keys, in this order.
inline base::Json ToJson(const EdgeStatusFigures& s) { return peer::EdgeStatusToJson(s); }

}  // namespace torvane::orchestrator
