// Read-only handler families: node status, attacks, mitigations and the
// BGP speaker's state.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class AttackStorer;
class MitigationStorer;
}  // namespace torvane::storage
namespace torvane::mitigation {
class Engine;
}
namespace torvane::bgp {
class Speaker;
}

namespace torvane::api::handlers {

class StatusHandler {
 public:
  // Edge name, region, version and start time are copied once, here.
  StatusHandler(logging::Logger logger, std::string edgeName, std::string region, std::string version,
                base::Time startTime, mitigation::Engine* mitigator, bgp::Speaker* speaker, base::Clock& clock);
  void Status(http::Context& c) const;

 private:
  logging::Logger logger_;
  std::string edgeName_, region_, version_;
  base::Time startTime_;
  mitigation::Engine* mitigator_;
  bgp::Speaker* bgpSpeaker_;
  base::Clock& clock_;
};

class AttackHandler {
 public:
  AttackHandler(logging::Logger logger, storage::AttackStorer* store);
  void List(http::Context& c) const;
  void ListActive(http::Context& c) const;
  void Get(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::AttackStorer* store_;
};

class MitigationHandler {
 public:
  MitigationHandler(logging::Logger logger, storage::MitigationStorer* store, mitigation::Engine* mitigator,
                    base::Clock& clock);
  void ListActive(http::Context& c) const;
  void Get(http::Context& c) const;

 private:
  logging::Logger logger_;
  storage::MitigationStorer* mitigationStore_;
  mitigation::Engine* mitigator_;
  base::Clock& clock_;
};

class BGPHandler {
 public:
  BGPHandler(logging::Logger logger, bgp::Speaker* speaker);
  void GetStatus(http::Context& c) const;
  void ListPeers(http::Context& c) const;
  void ListPaths(http::Context& c) const;
  void ListBlackholes(http::Context& c) const;
  void ListFlowSpec(http::Context& c) const;

 private:
  void listOfType(http::Context& c, const std::string& type) const;
  logging::Logger logger_;
  bgp::Speaker* bgpSpeaker_;
};

// The most records one list answer carries.
inline constexpr int kMaxListLimit = 1000;

// The "limit" query of attack lists: decimal digits only; anything else,
// 0 or empty gives the default.
int ParseListLimit(const std::string& text, int def);

}  // namespace torvane::api::handlers
