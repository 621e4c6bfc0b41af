// The configuration routes: the running configuration as JSON (secrets
// masked), and its replacement, which merges the posted members onto the
// running record, checks it as the loader and every writer do
// (config/check.h: unknown members, ranges, the mode, list caps, and the
// settings that only the configuration file changes), writes the file, then
// publishes the new record as a whole.
//
// The replacement is one save of the node's configuration file
// (config/save_path.h), shared with the console's writers: the merge runs
// on the record in force and every setting is set in the file's own
// mapping, so a concurrent save is neither lost nor written over; a
// refusal at any step publishes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers/common.h"
#include "config/config.h"
#include "config/store.h"
#include "config/save_path.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::api::handlers {

// The record as the REST configuration JSON: sections as objects, members
// under the record's field names.
base::Json ConfigToJSON(const config::Config& cfg);
// Reads the members of body onto cfg (names matched without regard to
// case) and returns the members that name no setting ("Bogus",
// "Redis.Prot"). Throws base::Error ("validation errors: api.port: \"80\"
// is not an integer from 1 to 65535") naming every member of the wrong type
// or one its field cannot hold, with what it takes.
std::vector<std::string> MergeConfigJSON(const base::Json& body, config::Config& cfg);

// The answer to a save: whether it needs a restart and, when it does, the
// settings (file keys) that wait for it.
base::Json SaveAnswer(const std::vector<std::string>& restart);

class ConfigHandler {
 public:
  ConfigHandler(logging::Logger logger, config::ConfigSource config, std::shared_ptr<config::SavePath> file);
  void Get(http::Context& c) const;
  void Update(http::Context& c) const;
  // Registers the family's routes on the "/api/v1" group, in table order.
  void RegisterRoutes(http::RouterGroup& v1) const;

 private:
  logging::Logger logger_;
  config::ConfigSource config_;
  std::shared_ptr<config::SavePath> file_;
};

}  // namespace torvane::api::handlers
