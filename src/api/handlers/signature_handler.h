// The traffic classifier's signatures, the stored observations and the
// current verdicts.
#pragma once

#include "http/router.h"

namespace torvane::storage {
class TrafficSignatureStorer;
class TrafficObservationStorer;
}  // namespace torvane::storage
namespace torvane::detection {
class TrafficClassifier;
}

namespace torvane::api::handlers {

class SignatureHandler {
 public:
  // The stores may be null.
  SignatureHandler(detection::TrafficClassifier* classifier, storage::TrafficSignatureStorer* sigStore,
                   storage::TrafficObservationStorer* obsStore);
  void ListSignatures(http::Context& c) const;
  void ListObservations(http::Context& c) const;
  void ListClassifications(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  detection::TrafficClassifier* classifier_;
  storage::TrafficSignatureStorer* sigStore_;
  storage::TrafficObservationStorer* obsStore_;
};

}  // namespace torvane::api::handlers
