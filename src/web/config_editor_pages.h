// The configuration page and its save (admin only): the form's keys are
// merged into the file, checked by the loader's rules, written and
// published as one edit.
#pragma once

#include <memory>

#include "config/save_path.h"
#include "http/router.h"
#include "web/page_core.h"

namespace torvane::web {

class ConfigEditorPages {
 public:
  ConfigEditorPages(const PageCore& core, std::shared_ptr<config::SavePath> configFile)
      : core_(core), configFile_(std::move(configFile)) {}

  void RegisterRoutes(PageRoutes& routes) const;

  void Config(http::Context& c) const;
  void SaveConfig(http::Context& c) const;

 private:
  const PageCore& core_;
  std::shared_ptr<config::SavePath> configFile_;
};

}  // namespace torvane::web
