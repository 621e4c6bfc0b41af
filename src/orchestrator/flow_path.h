// The node's flow handler: every decoded batch goes to detection, then the
// flow tracker, then the GeoIP tracker, each taking the whole batch. The
// node and the end-to-end ingest benchmark both run this class, so the
// benchmark measures the node's own code.
//
// The flow tracker's ASN resolver is the GeoIP tracker's batch AS lookup
// (integer addresses, names interned by the GeoIP tracker), installed when
// both exist; it shares the GeoIP tracker's address cache, so no address is
// looked up twice for one batch.
//
// Shards: the collector's read task splits every decoded message by local
// address (ipfix::ShardOf) over K shard tasks (`ipfix.handler_shards`, 0 =
// half the cores, at most 8), and each shard runs Handle for its parts of
// the messages of one receive call at once (with the messages' ends, so the
// fast path still judges each message on its own). A local address, and
// with it every detection key, lives in one shard.
// Each component keeps per-shard state behind a per-shard lock taken once a
// batch: detection's window tables and fast-path folds, the flow tracker's
// and the GeoIP tracker's current windows.
// Window flushes, tracker rotations and every reader merge the shards'
// tables, so what they see is what one shard would have given: the same
// keys, totals, top lists and attacks. Per-window bounds (detection keys,
// tracker tables) hold over all shards together.
//
// A missing component (not built in this mode, disabled, failed to start)
// is skipped. The components must outlive the flow path.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "ipfix/types.h"

namespace torvane::detection {
class Engine;
}
namespace torvane::geoip {
class Tracker;
}
namespace torvane::ipfix {
class FlowTracker;
}

namespace torvane::orchestrator {

class FlowPath {
 public:
  // Installs the ASN resolver on the flow tracker when both trackers exist.
  FlowPath(detection::Engine* detection, ipfix::FlowTracker* flows, geoip::Tracker* geo);

  // One decoded batch (or a shard's part of one), in the order detection,
  // flow tracker, GeoIP. Shards below ipfix::kMaxHandlerShards (and below
  // the flow tracker's shard count) may call at once.
  // `messageEnds` (empty: one message) marks where each message's flows end.
  void Handle(ipfix::FlowBatch flows, size_t shard = 0, std::span<const uint32_t> messageEnds = {});

  // The AS number and organisation of an address given as text (0 and ""
  // without GeoIP), for callers that hold text.
  std::pair<uint32_t, std::string> ResolveASN(const std::string& ip) const;

 private:
  detection::Engine* detection_;
  ipfix::FlowTracker* flows_;
  geoip::Tracker* geo_;
};

}  // namespace torvane::orchestrator
