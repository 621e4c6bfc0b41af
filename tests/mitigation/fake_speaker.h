// A BGP speaker that books paths in memory and fails on request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "mitigation/bgp_speaker.h"

namespace torvane::mitigation::testing {

class FakeSpeaker final : public BGPSpeaker {
 public:
  std::string AddBlackhole(const std::string& ip) override {
    std::lock_guard lock(mu);
    std::string name = BlackholeRuleName(ip);
    adds.push_back(name);
    if (failAll || failAdd.contains(name)) throw base::Error("announce refused: " + name);
    book[name] = models::ScrubRule{};
    return name;
  }
  std::string AddFlowSpec(const models::ScrubRule& rule) override {
    if (onAddFlowSpec) onAddFlowSpec(rule.RuleName);
    std::lock_guard lock(mu);
    adds.push_back(rule.RuleName);
    if (failAll || failAdd.contains(rule.RuleName)) throw base::Error("announce refused: " + rule.RuleName);
    book[rule.RuleName] = rule;
    return rule.RuleName;
  }
  void RemovePath(const std::string& name) override {
    std::lock_guard lock(mu);
    removes.push_back(name);
    auto it = book.find(name);
    if (it == book.end()) return;
    book.erase(it);  // no longer booked, even when the withdrawal fails
    if (failRemove.contains(name)) throw base::Error("withdraw refused: " + name);
  }

  bool IsEstablished() const override { return established; }

  size_t Booked() {
    std::lock_guard lock(mu);
    return book.size();
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu);
    return book.contains(name);
  }
  void ClearCalls() {
    std::lock_guard lock(mu);
    adds.clear();
    removes.clear();
  }

  std::atomic<bool> established{true};
  std::mutex mu;
  std::map<std::string, models::ScrubRule> book;
  std::vector<std::string> adds;     // every announcement asked, in order
  std::vector<std::string> removes;  // every withdrawal asked, in order
  std::set<std::string> failAdd;
  std::set<std::string> failRemove;
  bool failAll = false;
  // Runs before an AddFlowSpec is booked, outside the fake's lock.
  std::function<void(const std::string&)> onAddFlowSpec;
};

}  // namespace torvane::mitigation::testing
