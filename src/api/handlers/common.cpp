#include "api/handlers/common.h"

namespace torvane::api::handlers {

void StoreFailure::Answer(http::Context& c, const std::exception& e) const {
  if (!answer_) return fail(c, 500, e.what());
  if (logger_ && message_) {
    logger_->Error(*message_, {logging::Err(e)});
  } else {
    c.AddError(e.what());
  }
  fail(c, 500, *answer_);
}

}  // namespace torvane::api::handlers
