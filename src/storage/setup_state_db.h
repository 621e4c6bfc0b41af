// The first-run setup's completion mark in `setup_state` (one row at most).
#pragma once

#include "storage/database.h"
#include "storage/interfaces.h"

namespace torvane::storage {

class SetupStateDBStore final : public SetupStateStorer {
 public:
  explicit SetupStateDBStore(Database& db) : db_(db) {}

  bool IsSetupComplete() override;
  void MarkSetupComplete(base::Time at) override;

 private:
  Database& db_;
};

}  // namespace torvane::storage
