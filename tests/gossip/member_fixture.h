// A gossip member for tests: records user messages and membership events,
// and gossips application broadcasts from its own queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gossip/broadcast_queue.h"
#include "gossip/memberlist.h"

namespace gossip::testing {

class Recorder : public Delegate, public EventDelegate {
 public:
  std::string meta;
  std::unique_ptr<BroadcastQueue> queue;
  std::function<int()> numNodes = [] { return 1; };

  Recorder() : queue(std::make_unique<BroadcastQueue>(3, [this] { return numNodes(); })) {}

  std::string NodeMeta(size_t limit) override { return meta.substr(0, limit); }
  void NotifyMsg(std::string_view payload) override {
    std::lock_guard lk(mu);
    messages.emplace_back(payload);
  }
  std::vector<std::string> GetBroadcasts(size_t overhead, size_t limit) override { return queue->Get(overhead, limit); }
  void NotifyJoin(const NodeInfo& n) override { add("join:" + n.name); }
  void NotifyLeave(const NodeInfo& n) override { add("leave:" + n.name + ":" + std::string(NodeStateName(n.state))); }
  void NotifyUpdate(const NodeInfo& n) override { add("update:" + n.name); }

  bool HasMessage(const std::string& needle) {
    std::lock_guard lk(mu);
    for (auto& m : messages)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
  bool HasEvent(const std::string& e) {
    std::lock_guard lk(mu);
    for (auto& x : events)
      if (x == e) return true;
    return false;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  void Log(std::string_view line) {
    std::lock_guard lk(mu);
    log.append(line);
    log.push_back('\n');
  }
  std::string LogText() {
    std::lock_guard lk(mu);
    return log;
  }

 private:
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> events;
  std::string log;
};

struct TestMember {
  Recorder rec;
  std::unique_ptr<Memberlist> list;

  explicit TestMember(const std::string& name, std::vector<std::string> keys = {},
                      std::function<void(Config&)> tweak = nullptr) {
    Config c = Config::DefaultLocal();
    c.name = name;
    c.bindAddr = "127.0.0.1";
    c.bindPort = 0;
    c.keys = std::move(keys);
    c.delegate = &rec;
    c.events = &rec;
    c.logOutput = [this](std::string_view l) { rec.Log(l); };
    if (tweak) tweak(c);
    list = Memberlist::Create(c);
    rec.numNodes = [this] { return list ? list->NumMembers() : 1; };
  }
  ~TestMember() {
    if (list) list->Shutdown();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(list->Port()); }

  NodeState StateOf(const std::string& name) const {
    for (auto& n : list->AllNodes())
      if (n.name == name) return n.state;
    return static_cast<NodeState>(255);
  }
  bool Sees(const std::string& name) const {
    for (auto& n : list->Members())
      if (n.name == name && n.state == NodeState::Alive) return true;
    return false;
  }
};

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace gossip::testing
