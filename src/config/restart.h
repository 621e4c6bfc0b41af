// Which settings a running node takes on at once and which wait for its
// next start.
//
// A saved setting reaches the running node in one of two ways: a component
// reads the record in force at each use, or is handed the new section by
// the orchestrator (the IPFIX decoder's fallbacks and sampling rate, the
// detection thresholds, the webhook retries and header, the scrubbing
// limits), or the component copied the value when it was built at start
// (listeners, the database, the Redis client, the BGP speaker, the mesh,
// the peer links, the logger, the edge's name as registries and records
// carry it) and keeps the old state until the node restarts. Whether a
// component exists at all is decided at start, so every switch that turns
// one on or off waits for a restart as well.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace torvane::config {

// The settings that `after` changes from `before` and that the running
// node only takes on at its next start, as file keys ("bgp.enabled",
// "mode"), in the order of the configuration table.
std::vector<std::string> RestartSettings(const Config& before, const Config& after);

}  // namespace torvane::config
