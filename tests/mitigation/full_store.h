// A mitigation store over a real one whose writes fail, while `full` is
// set, the way SQLite fails on a full disk.
#pragma once

#include <atomic>

#include "base/error.h"
#include "storage/interfaces.h"

namespace torvane::mitigation::testing {

class FullDiskStore final : public storage::MitigationStorer {
 public:
  explicit FullDiskStore(storage::MitigationStorer& real) : real_(real) {}

  std::atomic<bool> full{false};
  // Writes refused because the disk was full.
  std::atomic<int> refusedWrites{0};

  void SaveActive(const models::MitigationAction& m) override {
    check();
    real_.SaveActive(m);
  }
  void MoveToHistory(const models::MitigationAction& m) override {
    check();
    real_.MoveToHistory(m);
  }
  void DeleteActive(const std::string& id) override {
    check();
    real_.DeleteActive(id);
  }
  void UpdateStatus(const std::string& id, const std::string& status) override {
    check();
    real_.UpdateStatus(id, status);
  }
  std::optional<models::MitigationAction> GetActive(const std::string& id) override { return real_.GetActive(id); }
  std::vector<models::MitigationAction> GetActiveByTargetIP(const std::string& ip) override {
    return real_.GetActiveByTargetIP(ip);
  }
  std::vector<models::MitigationAction> GetActiveByAttackID(const std::string& id) override {
    return real_.GetActiveByAttackID(id);
  }
  std::vector<models::MitigationAction> ListActive() override { return real_.ListActive(); }
  std::vector<models::MitigationAction> GetHistory(base::Time start, base::Time end, int limit) override {
    return real_.GetHistory(start, end, limit);
  }
  int64_t CountActive() override { return real_.CountActive(); }
  std::vector<models::MitigationAction> GetExpired() override { return real_.GetExpired(); }
  void CleanupOldHistory(base::Duration age) override { real_.CleanupOldHistory(age); }

 private:
  void check() {
    if (!full) return;
    ++refusedWrites;
    throw base::Error("database or disk is full");
  }
  storage::MitigationStorer& real_;
};

}  // namespace torvane::mitigation::testing
