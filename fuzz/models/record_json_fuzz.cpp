// Records read from outside JSON (peer and mesh payloads, REST bodies):
// reading never throws, and a record read once writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "models/protection.h"
#include "models/rule.h"
#include "models/service_profile.h"
#include "models/webhook.h"

namespace {
template <typename T>
void check(const base::Json& j) {
  T once = T::FromJson(j);
  T twice = T::FromJson(base::Parse(base::Dump(once.ToJson())));
  if (!(twice.ToJson() == once.ToJson())) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = base::TryParse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  using namespace torvane::models;
  check<Attack>(*j);
  check<MitigationAction>(*j);
  check<ScrubRule>(*j);
  check<ProtectedPrefix>(*j);
  check<Rule>(*j);
  check<ServiceProfile>(*j);
  check<ServiceDefaults>(*j);
  check<WebhookPayload>(*j);
  return 0;
}
