// The mitigation list with its create and remove actions, and the BGP page
// (peers, announced paths, blackhole and FlowSpec announcements, withdraw).
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::storage {
class MitigationStorer;
}
namespace torvane::mitigation {
class Engine;
}
namespace torvane::bgp {
class Speaker;
}
namespace torvane::peer {
class Manager;
}

namespace torvane::web {

class MitigationPages {
 public:
  // Each may be null.
  struct Deps {
    storage::MitigationStorer* mitigationStore = nullptr;
    mitigation::Engine* mitigator = nullptr;
    bgp::Speaker* bgpSpeaker = nullptr;
    peer::Manager* peerMgr = nullptr;
  };

  MitigationPages(const PageCore& core, Deps deps) : core_(core), deps_(deps) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Mitigations(http::Context& c) const;
  void CreateMitigation(http::Context& c) const;
  void RemoveMitigation(http::Context& c) const;
  void HTMXMitigations(http::Context& c) const;
  void BGP(http::Context& c) const;
  void BGPAddBlackhole(http::Context& c) const;
  void BGPAddFlowSpec(http::Context& c) const;
  void BGPWithdrawPath(http::Context& c) const;
  void HTMXBGPPeers(http::Context& c) const;
  void HTMXBGPPaths(http::Context& c) const;

 private:
  // A console mitigation's broadcast to the peers when asked to be global:
  // the edges that have not taken it yet, joined; empty when all have.
  std::string broadcastBlock(const std::string& target, const std::string& type,
                             const std::vector<std::string>& sources, const std::string& requestID) const;
  const PageCore& core_;
  Deps deps_;
};

}  // namespace torvane::web
