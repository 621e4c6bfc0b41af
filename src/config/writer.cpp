/*
 * Turns a Config into YAML text and saves text to disk through replaceable file operations. A save
 * tries the configured path first and turns to the fallback directory only when the error carries
 * EROFS; the caller learns from the returned path which of the two was written.
 */
#include "config/writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/error.h"
#include "base/file.h"
#include "config/file_mapping.h"
#include "config/schema.h"
#include "crypto/crypto.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;

void realMkdirAll(const std::string& dir, uint32_t perm) {
  std::string path;
  fs::path p(dir);
  for (const auto& part : p) {
    // Builds each prefix in turn: "/a/b" gives "/", "/a", "/a/b". The root is skipped and existing
    // prefixes are accepted.
    path = path.empty() ? part.string() : (fs::path(path) / part).string();
    if (path == "/" || path.empty()) continue;
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      throw base::Error::FromErrno("mkdir " + path, errno);
    }
  }
  // mkdir reports EEXIST for a plain file too, so the final path must still prove to be a
  // directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw base::Error::FromErrno("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) throw base::Error::FromErrno("mkdir " + dir, ENOTDIR);
}

}  // namespace

std::string MarshalYAML(const Config& cfg) {
  YAML::Node doc(YAML::NodeType::Map);
  FileKeys all;
  all.SetAll();
  all.ApplyTo(doc, cfg);
  return DumpConfigMapping(doc);
}

WriteSeams RealWriteSeams() {
  WriteSeams s;
  s.writeFile = [](const std::string& path, std::string_view data, uint32_t perm) {
    base::WriteFileAtomic(path, data, static_cast<mode_t>(perm));
  };
  s.mkdirAll = realMkdirAll;
  return s;
}

bool isReadOnlyErr(const std::exception& e) { return base::ErrnoOf(e) == EROFS; }

std::string WriteConfigFile(const std::string& configPath, std::string_view data, uint32_t perm,
                            const WriteSeams& seams) {
  if (configPath.empty()) throw base::Error("no config file path configured");
  try {
    seams.writeFile(configPath, data, perm);
    return configPath;
  } catch (const base::Error& first) {
    if (!isReadOnlyErr(first)) throw;
    // Only the file name is kept: "/etc/x/node.yaml" becomes "node.yaml" inside fallbackDir.
    std::string fallback = (fs::path(seams.fallbackDir) / fs::path(configPath).filename()).string();
    try {
      seams.mkdirAll(seams.fallbackDir, 0750);
    } catch (const std::exception& e) {
      // The text carries both failures, while the errno is that of the second one.
      throw base::Error("primary path read-only and fallback dir creation failed: " + std::string(e.what()) +
                            " (original: " + first.Text() + ")",
                        base::ErrnoOf(e));
    }
    try {
      seams.writeFile(fallback, data, perm);
    } catch (const std::exception& e) {
      throw base::Error("primary path read-only and fallback write failed: " + std::string(e.what()) +
                            " (original: " + first.Text() + ")",
                        base::ErrnoOf(e));
    }
    return fallback;
  }
}

}  // namespace torvane::config
