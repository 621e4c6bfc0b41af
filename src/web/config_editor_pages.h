// The configuration page and its save (admin only): the form's keys are
// merged into the file, checked by the loader's rules, written and
// published as one edit.
#pragma once

#include "http/router.h"
#include "web/page_core.h"

namespace torvane::web {

struct ConfigFileSlot;

class ConfigEditorPages {
 public:
  ConfigEditorPages(const PageCore& core, ConfigFileSlot& file) : core_(core), file_(file) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Config(http::Context& c) const;
  void SaveConfig(http::Context& c) const;

 private:
  const PageCore& core_;
  ConfigFileSlot& file_;
};

}  // namespace torvane::web
