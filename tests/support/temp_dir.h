// A temporary directory removed with its contents when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace torvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A TCP or UDP port on 127.0.0.1 that was free a moment ago, drawn below
// the ephemeral range so that no port-0 bind elsewhere can take it, and
// handed to no other draw of any test process while this process lives.
int FreeTcpPort();
int FreeUdpPort();

}  // namespace torvane::testing
