// The configuration page's executable update and restart actions (admin
// only).
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::web {

class UpdateActions {
 public:
  explicit UpdateActions(const PageCore& core) : core_(core) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void RestartService(http::Context& c) const;
  void UpdateBinary(http::Context& c) const;

 private:
  const PageCore& core_;
};

}  // namespace torvane::web
