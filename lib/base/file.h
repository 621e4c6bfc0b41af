// Writing files that must be whole on disk before anyone relies on them.
//
// FileWriter owns one descriptor of a file it creates (never through a
// symbolic link, closed on exec). Every write is whole (interrupted writes
// are resumed); Commit fsyncs and closes, and a failure of either is an
// error, not something to shrug off: a file whose sync failed may not hold
// what was written. A writer destroyed before Commit closes and removes its
// file, so a failed write leaves nothing half-made behind.
//
// Errors are base::Error "<step> <path>: <errno text>" with the errno kept
// (steps: open, write, chmod, sync, close, read, rename).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace base {

class FileWriter {
 public:
  enum class Open {
    Exclusive,  // the file must not exist yet
    Truncate,   // created, or emptied when it exists
  };

  FileWriter(std::string path, mode_t perm, Open how = Open::Exclusive);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void Write(std::string_view data);
  // Appends the whole content of the file at src.
  void CopyFrom(const std::string& src);
  void Chmod(mode_t perm);
  // fsync, then close. After it the file stays.
  void Commit();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A new private (0700) directory "<parent>/<prefix>XXXXXX", removed with
// everything in it when the object goes. Throws "mkdtemp <parent>: ...".
class ScratchDir {
 public:
  ScratchDir(const std::string& parent, const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// fsyncs a directory, so a rename or link in it is on disk.
void SyncDir(const std::string& dir);

// Replaces path with data: written to a new file beside it, synced, renamed
// over it, and the directory synced. A symbolic link is written through to
// the file it names; an existing file keeps its permissions and, where the
// process may give it away, its owner; a new one gets perm (less the umask).
void WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm);

}  // namespace base
