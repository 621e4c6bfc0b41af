#include "gossip/suspicion.h"

#include <algorithm>
#include <cmath>

namespace gossip {

using std::chrono::milliseconds;

SuspicionBounds ComputeSuspicionBounds(int knownNodes, int suspicionMult, int suspicionMaxTimeoutMult,
                                       milliseconds probeInterval) {
  SuspicionBounds b;
  double scale = std::max(1.0, std::log10(std::max(1.0, static_cast<double>(knownNodes))));
  b.min = milliseconds(
      static_cast<int64_t>(static_cast<double>(suspicionMult) * scale * static_cast<double>(probeInterval.count())));
  b.k = std::max(0, suspicionMult - 2);
  // Too few other members to supply the confirmations: the short timeout
  // from the start.
  if (knownNodes - 2 < b.k) b.k = 0;
  b.max = b.k == 0 ? b.min : b.min * std::max(1, suspicionMaxTimeoutMult);
  return b;
}

Suspicion::Suspicion(std::string accuser, const SuspicionBounds& bounds, base::SteadyTime start)
    : accuser_(std::move(accuser)), bounds_(bounds), start_(start) {}

bool Suspicion::Confirm(const std::string& from) {
  if (from == accuser_ || Confirmations() >= bounds_.k) return false;
  return confirmations_.insert(from).second;
}

milliseconds Suspicion::Timeout() const {
  if (bounds_.k <= 0) return bounds_.min;
  double frac = std::log(Confirmations() + 1.0) / std::log(bounds_.k + 1.0);
  double span = static_cast<double>((bounds_.max - bounds_.min).count());
  auto t = milliseconds(static_cast<int64_t>(std::floor(static_cast<double>(bounds_.max.count()) - frac * span)));
  return std::max(t, bounds_.min);
}

milliseconds Suspicion::Remaining(base::SteadyTime now) const {
  auto left = std::chrono::ceil<milliseconds>(Deadline() - now);
  return std::max(left, milliseconds(0));
}

}  // namespace gossip
