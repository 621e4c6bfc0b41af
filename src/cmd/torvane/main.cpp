// Process entry: command line, configuration, logger, orchestrator.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/loader.h"
#include "config/store.h"
#include "entry.h"
#include "orchestrator/orchestrator.h"
#include "torvane_version.h"
#include "update/restart.h"
#include "update/signature.h"

namespace {

// Signs an executable for self-update: the signature goes beside it as
// PATH.sig, and the public key to put in update.public_key is printed.
int signRelease(const torvane::cmd::Flags& flags) {
  using namespace torvane;
  // A missing key counts as a usage mistake and ends with 2, like a flag error; a failure while
  // signing ends with 1.
  if (flags.signKey.empty()) {
    std::fprintf(stderr, "-sign needs -sign-key\n");
    return 2;
  }
  try {
    const std::string version = flags.signVersion.empty() ? kVersion : flags.signVersion;
    // One digest feeds the signature and the printed lines, so both describe the same bytes.
    auto digest = update::DigestFile(flags.sign);
    update::WriteSignatureFile(flags.sign, update::SignRelease(flags.signKey, version, digest.sha256, digest.size),
                               version, digest.size);
    std::printf("Signed %s\nversion: %s\nsha256: %s\nsize: %lld\npublic_key: %s\n", flags.sign.c_str(), version.c_str(),
                digest.sha256.c_str(), static_cast<long long>(digest.size), update::PublicKeyOf(flags.signKey).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to sign: %s\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvane;
  update::RecordProcess(argc, argv);

  // With argc 0 there is no program name to skip, and argv + 1 would put the start of the range
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "torvane";
  cmd::Flags flags;
  auto parsed = cmd::ParseFlags(args, flags);
  if (parsed.status == cmd::ParseStatus::Help) {
    std::fputs(cmd::Usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.status == cmd::ParseStatus::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cmd::Usage(program).c_str());
    return 2;
  }

  if (flags.version) {
    std::printf("Varnholt Torvane version %s (built %s)\n", kVersion, kBuildTime);
    return 0;
  }

  // Signing comes before the configuration is loaded, so it works on a machine that has none.
  if (!flags.sign.empty()) return signRelease(flags);

  config::Config cfg;
  try {
    cfg = config::Load(flags.config);
  } catch (const std::exception& e) {
    // Defaults stand in only when none of the search paths exists. A file that is there but does
    // not load ends the start with 1 instead of being silently replaced.
    if (!cmd::isConfigMissing(flags.config)) {
      std::fprintf(stderr, "Failed to load config: %s\n", e.what());
      return 1;
    }
    cfg = config::Defaults();
    std::printf("\nNo configuration file found. Starting with defaults...\n");
    std::printf("Please visit http://localhost:%lld to complete setup.\n\n", static_cast<long long>(cfg.API.Port));
    // Piped stdout is fully buffered: without the flush the setup address could stay unseen while
    // the node runs.
    std::fflush(stdout);
  }

  // The logger and the mode are taken from cfg here because it is moved into the store below.
  logging::Logger logger = cmd::initLogger(cfg.Logging);
  std::string configPath = cmd::resolveConfigPath(flags.config);
  std::string mode = cmd::ResolveMode(flags.mode, cfg.Mode);
  // The running configuration: published as snapshots that editors replace.
  auto store = std::make_shared<config::Store>(std::move(cfg), logger.Component("config"));

  {
    // The block destroys the orchestrator before the logger is synced and before ExecSelf, so its
    // destructor has run by then.
    orchestrator::Orchestrator orch(mode, store, logger, kVersion, configPath);
    orch.SetDryRun(flags.dryRun);
    orch.Run();
  }
  logger.Sync();
  std::fflush(stdout);
  // The console's restart: the orderly stop is done, the executable runs anew.
  if (update::RestartRequested()) update::ExecSelf();
  return 0;
}
