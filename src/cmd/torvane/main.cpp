// Process entry. Filled in by the foundation work: flags, configuration,
// logger, orchestrator.
#include <cstdio>
#include <cstring>

#include "torvane_version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("Varnholt Torvane version %s (built %s)\n", torvane::kVersion, torvane::kBuildTime);
      return 0;
    }
  }
  return 0;
}
