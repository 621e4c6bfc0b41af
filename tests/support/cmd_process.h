// Runs a program as a child process for tests that need its exit status,
// its output or its reaction to a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::testing {

struct ProcessSpec {
  std::string binary;
  std::vector<std::string> args;
  std::string cwd;  // empty: the test's own
  // Variables set (or, with an empty optional, removed) on top of the test's
  // environment. Every EDGE_* variable of the test's environment is removed.
  std::map<std::string, std::optional<std::string>> env;
  // When set and the test runs as root, the child runs as this user id
  // (so it cannot write outside the places every user may write).
  std::optional<uid_t> uid;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when ended by a signal
  int termSignal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ProcessSpec& spec);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads standard output and standard error until `text` has appeared on
  // either; false when the child closed both first or `limit` passed (a
  // guard against a hung child, not a timing assertion).
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // The same, until `text` has appeared `count` times on the two together.
  bool WaitForCount(const std::string& text, size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
  void Signal(int sig);
  // Drains what the child has written so far and tells whether it is still
  // running; a child that ended is reaped here and Wait reports its status.
  bool Running();
  // Reads the rest of the output and reaps the child; a child still running
  // after `limit` is killed.
  ProcessResult Wait(std::chrono::seconds limit = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }

 private:
  bool pump(int timeoutMs);
  pid_t pid_ = -1;
  std::optional<int> waitStatus_;  // set once reaped by Running
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs the program to its end.
ProcessResult RunProcess(const ProcessSpec& spec, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace torvane::testing
