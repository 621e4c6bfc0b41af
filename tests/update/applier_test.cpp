// Installation by rename with a kept backup, and rollback when the new
// executable or the restart fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/temp_dir.h"
#include "base/error.h"
#include "log/logger.h"
#include "update/applier.h"
#include "update/signature.h"

namespace {

using namespace torvane;

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

void script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(dir.file("stage"));
    script(installed(), "echo old");
    update::WriteSignatureFile(installed(), "old-signature");
    // The restart command is looked up on PATH: a stand-in sudo records
    // its arguments and answers as the test tells it.
    script(dir.file("bin/sudo"),
           "printf '%s\\n' \"$*\" > \"" + dir.file("sudo.args") + "\"\nexit $(cat \"" + dir.file("sudo.rc") + "\")");
    std::ofstream(dir.file("sudo.rc")) << "0";
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.file("bin") + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

  std::string installed() const { return dir.file("varnholt-torvane"); }
  std::string staged() const { return dir.file("stage/varnholt-torvane.staged"); }

  std::string applyError(update::Applier& a) {
    try {
      a.Apply(staged(), "new-signature");
    } catch (const base::Error& e) {
      return e.Text();
    }
    return "";
  }

  torvane::testing::TempDir dir;
  std::string oldPath;
};

TEST_F(ApplierTest, RenamesTheNewFileInAndKeepsTheBackup) {
  script(staged(), "echo new");
  const ino_t oldInode = inodeOf(installed());
  update::Applier a(installed(), "varnholt-edge@one", logging::Logger::Nop());
  EXPECT_EQ(applyError(a), "");

  EXPECT_EQ(read(installed()), "#!/bin/sh\necho new\n");
  EXPECT_NE(inodeOf(installed()), oldInode);  // a new file, not the old one rewritten
  EXPECT_EQ(inodeOf(a.BackupPath()), oldInode);
  EXPECT_EQ(std::filesystem::status(installed()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_EQ(update::ReadSignatureFile(installed()), "new-signature");
  EXPECT_FALSE(std::filesystem::exists(staged()));
  EXPECT_EQ(read(dir.file("sudo.args")), "-n systemctl restart varnholt-edge@one\n");
  // Nothing is left beside the installed file but it, its backup and signatures.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".torvane-update-"), std::string::npos);

  a.Confirm();
  EXPECT_FALSE(std::filesystem::exists(a.BackupPath()));
}

TEST_F(ApplierTest, ANewFileThatDoesNotRunIsRolledBack) {
  script(staged(), "echo broken; exit 1");
  const ino_t oldInode = inodeOf(installed());
  update::Applier a(installed(), "varnholt-edge", logging::Logger::Nop());
  EXPECT_EQ(applyError(a), "installed binary verification failed: exit status 1 (output: broken\n)");
  EXPECT_EQ(read(installed()), "#!/bin/sh\necho old\n");
  EXPECT_EQ(inodeOf(installed()), oldInode);
  EXPECT_FALSE(std::filesystem::exists(a.BackupPath()));
  EXPECT_EQ(update::ReadSignatureFile(installed()), "old-signature");
  EXPECT_FALSE(std::filesystem::exists(dir.file("sudo.args")));  // never restarted
}

TEST_F(ApplierTest, AFailedRestartRollsBackFirst) {
  script(staged(), "echo new");
  std::ofstream(dir.file("sudo.rc")) << "3";
  update::Applier a(installed(), "varnholt-edge", logging::Logger::Nop());
  EXPECT_EQ(applyError(a), "restart service: systemctl restart failed: exit status 3 (output: )");
  EXPECT_EQ(read(installed()), "#!/bin/sh\necho old\n");
  EXPECT_EQ(update::ReadSignatureFile(installed()), "old-signature");
}

// The service manager stops the node as the first half of the restart, and
// the restart command ends with it: that is the restart taking effect, so
// the new file and the backup stay. A stop that only ends this update (its
// time limit) is a failed restart and rolls back.
TEST_F(ApplierTest, ARestartCutShortByTheNodesStopKeepsTheNewExecutable) {
  script(dir.file("bin/sudo"), "printf '%s\\n' \"$*\" > \"" + dir.file("sudo.args") + "\"\nexec sleep 60");
  for (bool nodeStopping : {true, false}) {
    SCOPED_TRACE(nodeStopping);
    script(installed(), "echo old");
    script(staged(), "echo new");
    std::filesystem::remove(dir.file("sudo.args"));
    update::Applier a(installed(), "varnholt-edge", logging::Logger::Nop());
    std::stop_source updateStop, nodeStop;
    std::jthread stopper([&] {
      while (!std::filesystem::exists(dir.file("sudo.args"))) std::this_thread::yield();
      if (nodeStopping) nodeStop.request_stop();
      updateStop.request_stop();
    });
    std::string err;
    try {
      a.Apply(staged(), "new-signature", updateStop.get_token(), "", nodeStop.get_token());
    } catch (const base::Error& e) {
      err = e.Text();
    }
    stopper.join();
    if (nodeStopping) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(read(installed()), "#!/bin/sh\necho new\n");
      EXPECT_TRUE(std::filesystem::exists(a.BackupPath()));
      a.Confirm();
    } else {
      EXPECT_EQ(err, "restart service: systemctl restart failed: context canceled (output: )");
      EXPECT_EQ(read(installed()), "#!/bin/sh\necho old\n");
      EXPECT_FALSE(std::filesystem::exists(a.BackupPath()));
    }
  }
}

TEST_F(ApplierTest, AMissingInstalledFileChangesNothing) {
  script(staged(), "echo new");
  std::filesystem::remove(installed());
  update::Applier a(installed(), "varnholt-edge", logging::Logger::Nop());
  EXPECT_EQ(applyError(a), "install new binary: backup current binary: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_TRUE(std::filesystem::exists(staged()));
}

}  // namespace
