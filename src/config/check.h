// The rules a configuration must hold before it is used or written.
//
// Check is the loader's own rule set: every setting the schema bounds
// (config/schema.h: ranged integers, real numbers within what their formula
// takes, texts from their set) holds a value it takes, the mode one of its
// values, the BGP hold time one RFC 4271 allows, the router id an IPv4
// address a router takes as the next hop of the node's routes, every list
// within its cap and, once setup_complete is true, the setup rules of
// validate. The loader refuses a file that breaks it, so every writer runs
// it on the record it is about to write: a file the next start would
// refuse is never written, and no value is in force that nothing acts on.
//
// Every entry of network.prefixes must be a prefix the network prefix pages
// would store (netutil/cidr.h), with their message.
//
// CheckEdit is what an editor that runs inside the node (the REST API, the
// console) must also hold: settings that name files or programs on the
// machine stay as the configuration file has them, an AI base URL that
// changes is https, or http to a loopback address only, and a listener
// others reach the node on (api.port, peer.listen_port) is not changed to
// 0, which would pick a random port at the next start, and the mode is not
// cleared (a file without one starts as standalone).
//
// Both throw one base::Error "validation errors: a; b" that lists every
// broken rule, in the order of the fields.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/config.h"

namespace torvane::config {

// The most entries each list setting may hold.
inline constexpr size_t kMaxPeers = 256;
inline constexpr size_t kMaxSeedNodes = 256;
inline constexpr size_t kMaxNeighbors = 64;
inline constexpr size_t kMaxNetworkPrefixes = 4096;
inline constexpr size_t kMaxInterfaces = 1024;
inline constexpr size_t kMaxAllowedExporters = 1024;

// Every broken rule of Check, one message each; empty when the record holds.
std::vector<std::string> Problems(const Config& cfg);

void Check(const Config& cfg);

// The rules of CheckEdit on the change from `running` to `next`, then those
// of Check on `next`; one message each, empty when the change holds.
std::vector<std::string> EditProblems(const Config& running, const Config& next);
void CheckEdit(const Config& running, const Config& next);

// The secrets a writer kept from the record in force because they were
// posted masked or empty (an operator who types one in has given it for
// the endpoint the save names).
struct KeptSecrets {
  bool redisPassword = false;
  bool aiAPIKey = false;
};
// A kept secret was given for the endpoint it authenticates to and goes
// nowhere else: one message for each kept secret whose endpoint the change
// moves (the Redis password: host and port; the AI key: provider and base
// URL), asking for it again. Empty secrets are never a problem.
std::vector<std::string> MovedSecretProblems(const Config& running, const Config& next, KeptSecrets kept);

// "validation errors: a; b", the text every refusal of these rules carries.
std::string ValidationText(const std::vector<std::string>& problems);

}  // namespace torvane::config
