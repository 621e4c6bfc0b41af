// Restarting the node in place: the running image is replaced by the
// executable it was started from, with the same arguments and environment,
// after the orderly stop.
//
// RecordProcess runs first thing in main: the executable's path is fixed
// then, since after an install renames a new file over it the kernel's
// link would name the replaced file. RequestRestart asks the node to stop
// as a stop signal does; main calls ExecSelf once the stop is done. When
// the stop takes longer than the limit, the image is replaced anyway.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace torvane::update {

void RecordProcess(int argc, char** argv);
// The path recorded at start; empty when it could not be found.
std::string ExecutablePath();

// Starts the orderly stop (SIGTERM to this process) with the time limit on
// a task of its own; returns at once.
void RequestRestart(std::chrono::seconds limit = std::chrono::seconds(30));
bool RestartRequested();
// Marks every descriptor close-on-exec and replaces the process image;
// only returns by exiting with status 1 when that fails.
[[noreturn]] void ExecSelf();

}  // namespace torvane::update
