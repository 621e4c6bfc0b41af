// Running a helper program: an executable (looked up on PATH when the name
// has no "/") with its arguments, never through a shell, with a time-out
// and its standard output and standard error collected together. The child
// keeps no descriptor of the node but those three.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace torvane::update {

struct CommandResult {
  // "" when it ran and exited 0; otherwise why not: "exec: ...", "exit
  // status N", "signal: killed", "context deadline exceeded",
  // "context canceled".
  std::string error;
  std::string output;  // at most 64 KiB are kept
};

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, std::stop_token stop = {});

}  // namespace torvane::update
