// The mesh members and, on a controller, its sensors, the mitigation orders
// sent to them and the global attacks merged from their reports. A 202
// answer only says that the message left this node.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "config/config.h"
#include "config/store.h"
#include "http/router.h"

namespace torvane::mesh {
class Node;
class AttackCorrelator;
}  // namespace torvane::mesh

namespace torvane::api::handlers {

class MeshHandler {
 public:
  // correlator may be null (the global-attack route is then not served).
  MeshHandler(config::ConfigSource config, mesh::Node* node, mesh::AttackCorrelator* correlator, base::Clock& clock);
  void ListMembers(http::Context& c) const;
  void ListSensors(http::Context& c) const;
  void GetSensor(http::Context& c) const;
  void SensorMitigate(http::Context& c) const;
  void ListGlobalAttacks(http::Context& c) const;
  // Registers the routes whose collaborator is present; the sensor and
  // global-attack routes only on a controller.
  void RegisterRoutes(http::RouterGroup& v1, bool controller) const;

 private:
  config::ConfigSource config_;
  mesh::Node* node_;
  mesh::AttackCorrelator* correlator_;
  base::Clock& clock_;
};

}  // namespace torvane::api::handlers
