#include "config/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/error.h"
#include "base/file.h"
#include "config/file_mapping.h"
#include "config/schema.h"
#include "crypto/crypto.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;

std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

void realMkdirAll(const std::string& dir, uint32_t perm) {
  std::string path;
  fs::path p(dir);
  for (const auto& part : p) {
    path = path.empty() ? part.string() : (fs::path(path) / part).string();
    if (path == "/" || path.empty()) continue;
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      throw base::Error::FromErrno("mkdir " + path, errno);
    }
  }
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

void AtomicWriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  // Write through a symbolic link to the file it names.
  std::string target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  fs::path tp(target);
  std::string dir = tp.has_parent_path() ? tp.parent_path().string() : ".";
  std::string tmp =
      (fs::path(dir) /
       std::string(".").append(tp.filename().string()).append(".tmp-").append(base::HexEncode(base::RandomBytes(6))))
          .string();

  struct stat existing {};
  bool exists = ::stat(target.c_str(), &existing) == 0;
  {
    base::FileWriter w(tmp, static_cast<mode_t>(perm));
    if (exists) {
      // An existing file keeps its permissions and, where allowed, its owner.
      w.Chmod(existing.st_mode & 07777);
      if (::fchown(w.fd(), existing.st_uid, existing.st_gid) != 0) {
        // Only root may give a file away; the mode still holds.
      }
    }
    w.Write(data);
    w.Commit();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw base::Error::FromErrno("rename " + path, err);
  }
  base::SyncDir(dir);
}

WriteSeams RealWriteSeams() {
  WriteSeams s;
  s.writeFile = AtomicWriteFile;
  s.mkdirAll = realMkdirAll;
  return s;
}

bool isReadOnlyErr(const std::exception& e) { return base::ErrnoOf(e) == EROFS; }

std::string WriteConfigFile(const std::string& configPath, std::string_view data, uint32_t perm,
                            const WriteSeams& seams) {
  if (configPath.empty()) throw base::Error("no config file path configured");
  std::lock_guard lock(saveMutex());
  try {
    seams.writeFile(configPath, data, perm);
    return configPath;
  } catch (const base::Error& first) {
    if (!isReadOnlyErr(first)) throw;
    std::string fallback = (fs::path(seams.fallbackDir) / fs::path(configPath).filename()).string();
    try {
      seams.mkdirAll(seams.fallbackDir, 0750);
    } catch (const std::exception& e) {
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
