// FlowSpec scrub rules in the `scrub_rules` table.
#pragma once

#include "base/clock.h"
#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class ScrubRuleDBStore final : public ScrubRuleStorer {
 public:
  explicit ScrubRuleDBStore(Database& db, base::Clock& clock = base::SystemClock::Instance())
      : db_(db), clock_(clock) {}

  void Save(const models::ScrubRule& rule) override;
  void Update(const models::ScrubRule& rule) override;
  std::vector<models::ScrubRule> ListActive() override;
  std::vector<models::ScrubRule> ListByAttack(const std::string& attackID) override;
  std::vector<models::ScrubRule> ListByTarget(const std::string& targetIP) override;
  std::vector<models::ScrubRule> GetExpired() override;
  void Delete(const std::string& id) override;

 private:
  // Unreadable rows are skipped, and once the query runs a failing step
  // ends the list with the rows read so far.
  template <class Bind>
  std::vector<models::ScrubRule> query(const std::string& tail, Bind&& bind);

  Database& db_;
  base::Clock& clock_;
};

}  // namespace torvane::storage
