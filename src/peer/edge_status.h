// This node's own edge status, read anew from the configuration in force
// and the running components. The orchestrator's status provider (what the
// peer links send every status period) and the console (its edge list and
// the statistics of every page) both read it here, so what an edge shows of
// itself and what its peers receive cannot drift apart.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "models/mitigation.h"
#include "peer/message.h"

namespace torvane::config {
struct Config;
}
namespace torvane::mitigation {
class Engine;
}
namespace torvane::storage {
class MitigationStorer;
class ProtectedStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class Engine;
}
namespace torvane::ipfix {
struct StatsSnapshot;
struct TopFlowsSnapshot;
}  // namespace torvane::ipfix

namespace torvane::peer {

// What the status is read from; every collaborator may be null and then
// leaves its figures at 0.
struct EdgeStatusSources {
  const config::Config* config = nullptr;  // the configuration in force; required
  std::string_view version;
  int64_t uptimeSeconds = 0;
  mitigation::Engine* mitigator = nullptr;
  storage::MitigationStorer* mitigationStore = nullptr;
  storage::ProtectedStorer* protectedStore = nullptr;
  detection::Engine* detector = nullptr;
  // The collector's statistics, for the flow rate.
  const ipfix::StatsSnapshot* collectorStats = nullptr;
  // The flow tracker's snapshot of the current window, for the rates.
  const ipfix::TopFlowsSnapshot* traffic = nullptr;
  // When set, receives the mitigations in force that ActiveMitigations
  // counts, for a caller that shows more of them.
  std::vector<models::MitigationAction>* activeMitigations = nullptr;
};

// A store that fails counts none and says so in the log (warning): the
// status goes out on every period whatever the stores do. The router counts
// stay 0.
EdgeStatusData GatherEdgeStatus(const EdgeStatusSources& src, const logging::Logger& logger);

}  // namespace torvane::peer
