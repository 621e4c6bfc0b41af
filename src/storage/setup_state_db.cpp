#include "storage/setup_state_db.h"

namespace torvane::storage {

bool SetupStateDBStore::IsSetupComplete() {
  return db_.QueryInt64("SELECT COUNT(*) FROM setup_state WHERE id = 1") > 0;
}

void SetupStateDBStore::MarkSetupComplete(base::Time at) {
  db_.Execute("INSERT OR IGNORE INTO setup_state (id, completed_at) VALUES (1, ?)", at);
}

}  // namespace torvane::storage
