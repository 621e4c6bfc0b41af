// The learned detection state that edges hand each other: baselines,
// source reputations and attack patterns, each as the JSON value that its
// sync message carries. The peer sync reaches detection only through this
// interface; it never sees a tracker or its tables.
//
// Values: baselines are an object of Baseline by "<address>|inbound" or
// "<address>|outbound" (IPv4 addresses); reputations an object of
// IPReputation by address; patterns a list of AttackSignature.
//
// Export gives this node's value of one kind, or nullopt when it holds
// nothing of that kind or has no tracker for it. Import takes a value that
// another edge sent (outside input): every record is checked before it
// reaches a tracker (finite, non-negative values within range, known keys,
// no more records than the tracker holds), baselines arrive not under
// attack, and the counts of records imported and refused come back. A
// value of the wrong shape throws base::Error ("invalid value: expected a
// list of attack signatures, got object") and imports nothing. Both may be
// called from any task at once: the trackers lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"

namespace torvane::detection {

class BaselineTracker;
class ReputationTracker;
class PatternMatcher;

enum class StateKind { Baselines, Reputation, Patterns };

struct ImportCounts {
  int64_t Imported = 0;
  int64_t Refused = 0;
};

class StateExchange {
 public:
  virtual ~StateExchange() = default;
  // Whether this node has a tracker of that kind.
  virtual bool Holds(StateKind kind) const = 0;
  virtual std::optional<base::Json> Export(StateKind kind) const = 0;
  // Nothing is imported of a kind this node does not hold.
  virtual ImportCounts Import(StateKind kind, const base::Json& value) = 0;
};

// The exchange over the node's trackers; each may be null (a node without
// detection holds none). The trackers must outlive it.
std::unique_ptr<StateExchange> NewStateExchange(BaselineTracker* baselines, ReputationTracker* reputation,
                                                PatternMatcher* patterns);

}  // namespace torvane::detection
