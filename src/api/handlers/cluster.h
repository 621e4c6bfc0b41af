// Handler families that look beyond this node's stores: the traffic
// classifier's signatures, observations and verdicts; the edges known over
// the peer links, with a way to hand one a REST request; the mesh members;
// and, on a controller, its sensors, the mitigation orders sent to them and
// the global attacks merged from their reports.
//
// Sends to other nodes are best effort: a 202 answer only says that the
// message left this node.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class TrafficSignatureStorer;
class TrafficObservationStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class TrafficClassifier;
}
namespace torvane::peer {
class Manager;
}
namespace torvane::mesh {
class Node;
class AttackCorrelator;
}  // namespace torvane::mesh

namespace torvane::api::handlers {

class SignatureHandler {
 public:
  // The stores may be null.
  SignatureHandler(detection::TrafficClassifier* classifier, storage::TrafficSignatureStorer* sigStore,
                   storage::TrafficObservationStorer* obsStore);
  void ListSignatures(http::Context& c) const;
  void ListObservations(http::Context& c) const;
  void ListClassifications(http::Context& c) const;

 private:
  detection::TrafficClassifier* classifier_;
  storage::TrafficSignatureStorer* sigStore_;
  storage::TrafficObservationStorer* obsStore_;
};

class EdgeHandler {
 public:
  using Snapshot = std::function<std::shared_ptr<const config::Config>()>;
  EdgeHandler(Snapshot config, peer::Manager* peers, base::Clock& clock);
  void ListEdges(http::Context& c) const;
  void GetEdge(http::Context& c) const;
  void Proxy(http::Context& c) const;

 private:
  Snapshot config_;
  peer::Manager* peers_;
  base::Clock& clock_;
};

class MeshHandler {
 public:
  using Snapshot = std::function<std::shared_ptr<const config::Config>()>;
  // correlator may be null (the global-attack route is then not served).
  MeshHandler(Snapshot config, mesh::Node* node, mesh::AttackCorrelator* correlator, base::Clock& clock);
  void ListMembers(http::Context& c) const;
  void ListSensors(http::Context& c) const;
  void GetSensor(http::Context& c) const;
  void SensorMitigate(http::Context& c) const;
  void ListGlobalAttacks(http::Context& c) const;

 private:
  Snapshot config_;
  mesh::Node* node_;
  mesh::AttackCorrelator* correlator_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
