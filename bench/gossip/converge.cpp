// N gossip members in one process on 127.0.0.1 (each with its own sockets
// and I/O thread): every member joins the first one; the time until every
// member lists all N alive, then the time until every survivor marks a
// member that stopped without leaving as dead.
//
//   gossip_converge [--members N] [--profile lan|local] [--encrypt]
//
// Bounded: each phase gives up after 120 s.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gossip/memberlist.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class Fn>
bool waitUntil(Fn cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace

int main(int argc, char** argv) {
  int n = 50;
  std::string profile = "lan";
  bool encrypt = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--members") && i + 1 < argc)
      n = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--profile") && i + 1 < argc)
      profile = argv[++i];
    else if (!std::strcmp(argv[i], "--encrypt"))
      encrypt = true;
  }
  std::vector<std::unique_ptr<gossip::Memberlist>> members;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    gossip::Config c = profile == "local" ? gossip::Config::DefaultLocal() : gossip::Config::DefaultLAN();
    c.name = "m" + std::to_string(i);
    c.bindAddr = "127.0.0.1";
    c.bindPort = 0;
    if (encrypt) c.keys = {std::string(32, 'k')};
    members.push_back(gossip::Memberlist::Create(c));
    if (i > 0) members.back()->Join({"127.0.0.1:" + std::to_string(members[0]->Port())});
  }
  double joined = secondsSince(start);
  bool ok = waitUntil(
      [&] {
        for (auto& m : members)
          if (m->NumMembers() != n) return false;
        return true;
      },
      std::chrono::seconds(120));
  double converged = secondsSince(start);
  std::printf("members=%d profile=%s encrypt=%d joins_done_s=%.3f all_see_all_s=%.3f converged=%d\n", n,
              profile.c_str(), encrypt, joined, converged, ok);

  // One member stops without a word.
  auto victim = std::move(members.back());
  members.pop_back();
  std::string victimName = victim->LocalNode().name;
  auto killed = Clock::now();
  victim->Shutdown();
  auto deadEverywhere = [&] {
    for (auto& m : members) {
      bool dead = false;
      for (auto& node : m->AllNodes())
        if (node.name == victimName && node.state == gossip::NodeState::Dead) dead = true;
      if (!dead) return false;
    }
    return true;
  };
  bool anyFirst = false;
  double firstSuspect = -1;
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && !deadEverywhere()) {
    if (!anyFirst) {
      for (auto& m : members)
        for (auto& node : m->AllNodes())
          if (node.name == victimName && node.state != gossip::NodeState::Alive) anyFirst = true;
      if (anyFirst) firstSuspect = secondsSince(killed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool dead = deadEverywhere();
  std::printf("killed=%s first_suspect_s=%.3f all_see_dead_s=%.3f detected=%d\n", victimName.c_str(), firstSuspect,
              secondsSince(killed), dead);
  for (auto& m : members) m->Shutdown();
  return ok && dead ? 0 : 1;
}
