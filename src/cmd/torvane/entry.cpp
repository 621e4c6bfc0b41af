#include "entry.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/strconv.h"

namespace torvane::cmd {
namespace {

struct FlagDef {
  const char* name;
  bool isBool;
  const char* help;
};

// Sorted by name, as the usage lists them.
const FlagDef kFlags[] = {
    {"config", false, "Path to config file"},
    {"dry-run", true, "Enable dry-run mode (log actions but don't execute)"},
    {"mode", false, "Operating mode: standalone, sensor, or controller (overrides config)"},
    {"sign", false, "Sign the executable at this path for self-update (writes PATH.sig) and exit"},
    {"sign-key", false, "Ed25519 private key (PEM) for -sign"},
    {"sign-version", false, "Version to sign the executable as (default: this build's version)"},
    {"version", true, "Show version information"},
};

const FlagDef* findFlag(const std::string& name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

void setFlag(Flags& flags, const std::string& name, const std::string& value, bool boolValue) {
  if (name == "config")
    flags.config = value;
  else if (name == "mode")
    flags.mode = value;
  else if (name == "version")
    flags.version = boolValue;
  else if (name == "dry-run")
    flags.dryRun = boolValue;
  else if (name == "sign")
    flags.sign = value;
  else if (name == "sign-key")
    flags.signKey = value;
  else if (name == "sign-version")
    flags.signVersion = value;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args, Flags& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::Error, "bad flag syntax: " + s};
    }
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = findFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") return {ParseStatus::Help, ""};
      return {ParseStatus::Error, "flag provided but not defined: -" + name};
    }
    if (def->isBool) {
      bool b = true;
      if (hasValue) {
        auto parsedBool = base::ParseBool(value);
        if (!parsedBool) {
          return {ParseStatus::Error, "invalid boolean value \"" + value + "\" for -" + name + ": parse error"};
        }
        b = *parsedBool;
      }
      setFlag(flags, name, "", b);
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {ParseStatus::Error, "flag needs an argument: -" + name};
      value = args[++i];
    }
    setFlag(flags, name, value, false);
  }
  return {};
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    out += "  -";
    out += f.name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    out += f.help;
    out += "\n";
  }
  return out;
}

std::vector<std::string> configSearchPaths(const std::string& explicitPath) {
  std::vector<std::string> out;
  if (!explicitPath.empty()) out.push_back(explicitPath);
  for (const char* p : {"/etc/varnholt-edge/config.yaml", "/etc/varnholt-edge/config.yml", "config.yaml", "config.yml",
                        "./configs/config.yaml", "/var/lib/varnholt-edge/config.yaml"}) {
    out.emplace_back(p);
  }
  return out;
}

std::string resolveConfigPath(const std::string& explicitPath) {
  if (!explicitPath.empty()) return explicitPath;
  for (const auto& p : configSearchPaths("")) {
    if (entryExists(p)) return p;
  }
  return "";
}

bool isConfigMissing(const std::string& explicitPath) {
  auto paths = configSearchPaths(explicitPath);
  return std::none_of(paths.begin(), paths.end(), entryExists);
}

std::string ResolveMode(const std::string& flagMode, const std::string& configMode) {
  if (!flagMode.empty()) return flagMode;
  if (!configMode.empty()) return configMode;
  return "standalone";
}

logging::Options LoggerOptions(const config::LoggingConfig& section) {
  logging::Options o;
  o.level = logging::ParseLevel(section.Level);
  o.format = section.Format;
  o.file = section.File;
  return o;
}

logging::Logger initLogger(const config::LoggingConfig& section) { return logging::Logger(LoggerOptions(section)); }

}  // namespace torvane::cmd
