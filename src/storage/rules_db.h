// Operators' traffic rules with their running match totals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/rule.h"
#include "storage/database.h"

namespace torvane::storage {

class RuleStorer {
 public:
  virtual ~RuleStorer() = default;
  virtual void Delete(const std::string& id) = 0;
  virtual std::optional<models::Rule> Get(const std::string& id) = 0;
  virtual std::vector<models::Rule> List() = 0;
  virtual void Save(const models::Rule& rule) = 0;
  virtual void Update(const models::Rule& rule) = 0;
};

class RuleDBStore final : public RuleStorer {
 public:
  explicit RuleDBStore(Database& db) : db_(db) {}

  // Deletes the rule; an unknown id is no error.
  void Delete(const std::string& id) override;
  // The rule, or nullopt when no rule has the id.
  std::optional<models::Rule> Get(const std::string& id) override;
  // Every rule, highest priority first, then newest first; unreadable rows
  // are skipped.
  std::vector<models::Rule> List() override;
  // Inserts every column, totals included; an existing id fails with the
  // engine's constraint error.
  void Save(const models::Rule& rule) override;
  // Rewrites the definition (not created_at, the totals or last_match_at);
  // an unknown id changes nothing.
  void Update(const models::Rule& rule) override;

 private:
  Database& db_;
};

}  // namespace torvane::storage
