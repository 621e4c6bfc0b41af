#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/error.h"

namespace base {

FileWriter::FileWriter(std::string path, mode_t perm, Open how) : path_(std::move(path)) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (how == Open::Exclusive ? O_EXCL : O_TRUNC);
  fd_ = ::open(path_.c_str(), flags, perm);
  if (fd_ < 0) throw Error::FromErrno("open " + path_, errno);
}

FileWriter::~FileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::FromErrno("write " + path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void FileWriter::CopyFrom(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error::FromErrno("open " + src, errno);
  char buf[1 << 16];
  try {
    while (true) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error::FromErrno("read " + src, errno);
      if (n == 0) break;
      Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
}

void FileWriter::Chmod(mode_t perm) {
  if (::fchmod(fd_, perm) != 0) throw Error::FromErrno("chmod " + path_, errno);
}

void FileWriter::Commit() {
  if (::fsync(fd_) != 0) throw Error::FromErrno("sync " + path_, errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path_.c_str());
    throw Error::FromErrno("close " + path_, e);
  }
}

ScratchDir::ScratchDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw Error::FromErrno("mkdtemp " + parent, errno);
  path_ = std::move(tmpl);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Error::FromErrno("open " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) throw Error::FromErrno("sync " + dir, e);
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  // Replacing the link itself would cut it from the file it names.
  std::string target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved.string();
  }
  std::filesystem::path p(target);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  // Appended piece by piece: gcc 12 warns (-Wrestrict, falsely) about the
  // insert at the front that "." + name compiles to.
  std::string name = ".";
  name += p.filename().string();
  name += ".tmp-";
  name += HexEncode(RandomBytes(6));
  const std::string tmp = (std::filesystem::path(dir) / name).string();
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  {
    FileWriter w(tmp, perm);
    if (exists) {
      w.Chmod(existing.st_mode & 07777);
      if (::fchown(w.fd(), existing.st_uid, existing.st_gid) != 0) {
        // Only root may give a file away; the mode still holds.
      }
    }
    w.Write(data);
    w.Commit();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error::FromErrno("rename " + path, e);
  }
  SyncDir(dir);
}

}  // namespace base
