#include "api/handlers/signature_handler.h"

#include <charconv>

#include "api/handlers/common.h"
#include "detection/signatures.h"
#include "detection/traffic_classifier.h"
#include "storage/traffic_observations_db.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::api::handlers {

namespace {

// "limit" of the observation list: 1 to 1000, anything else 100.
int observationLimit(const http::Context& c) {
  constexpr int kDefault = 100;
  auto v = c.GetQuery("limit");
  if (!v) return kDefault;
  int n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 1 || n > 1000) return kDefault;
  return n;
}

}  // namespace

SignatureHandler::SignatureHandler(detection::TrafficClassifier* classifier, storage::TrafficSignatureStorer* sigStore,
                                   storage::TrafficObservationStorer* obsStore)
    : classifier_(classifier), sigStore_(sigStore), obsStore_(obsStore) {}

void SignatureHandler::ListSignatures(http::Context& c) const {
  base::Json list = base::Json::array();
  std::map<std::string, size_t> byName;
  for (const auto& sig : detection::BuiltInSignatures()) {
    base::Json e = base::Json::object();
    e["name"] = sig.Name;
    e["service_type"] = sig.ServiceType;
    e["source"] = "builtin";
    e["min_confidence"] = base::RealOrZero(sig.MinConfidence);
    e["port_count"] = static_cast<int64_t>(sig.Ports.size());
    byName.emplace(sig.Name, list.size());
    list.push_back(std::move(e));
  }
  if (sigStore_) {
    std::vector<models::TrafficSignatureRecord> stored;
    try {
      stored = sigStore_->List();
    } catch (const std::exception& e) {
      // The built-ins alone still answer.
      c.AddError(e.what());
    }
    for (const auto& s : stored) {
      if (auto it = byName.find(s.Name); it != byName.end()) {
        list[it->second]["source"] = s.Source;
        continue;
      }
      base::Json e = base::Json::object();
      e["name"] = s.Name;
      e["service_type"] = s.ServiceType;
      e["source"] = s.Source;
      e["min_confidence"] = 0;
      e["port_count"] = 0;
      byName.emplace(s.Name, list.size());
      list.push_back(std::move(e));
    }
  }
  c.JSON(200, list);
}

void SignatureHandler::ListObservations(http::Context& c) const {
  base::Json out = base::Json::array();
  if (obsStore_) {
    std::vector<models::TrafficObservation> recent;
    try {
      recent = obsStore_->ListRecent(observationLimit(c));
    } catch (const std::exception& e) {
      return fail(c, 500, e.what());
    }
    for (const auto& o : recent) out.push_back(o.ToJson());
  }
  c.JSON(200, out);
}

void SignatureHandler::ListClassifications(http::Context& c) const {
  base::Json list = base::Json::array();
  for (const auto& v : classifier_->ClassifyAll()) list.push_back(v.ToJson());
  auto stats = classifier_->Stats();
  base::Json out = base::Json::object();
  out["classifications"] = std::move(list);
  out["total_fingerprints"] = stats.Fingerprints;
  out["mature_fingerprints"] = stats.Mature;
  out["signature_count"] = stats.Signatures;
  c.JSON(200, out);
}

void SignatureHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/signatures", &SignatureHandler::ListSignatures},
                     {"GET", "/signatures/observations", &SignatureHandler::ListObservations},
                     {"GET", "/traffic/classifications", &SignatureHandler::ListClassifications},
                 });
}

}  // namespace torvane::api::handlers
