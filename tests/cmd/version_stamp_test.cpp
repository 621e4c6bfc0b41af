// The build-time version stamp: the step every build runs writes the
// revision of the tree being built, and leaves the header untouched (so
// nothing recompiles) while the revision stays the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../support/cmd_process.h"
#include "../support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using torvane::testing::ProcessSpec;
using torvane::testing::RunProcess;

class VersionStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::string(GIT_COMMAND_PATH), "") << "git is needed for this test";
    std::filesystem::create_directories(repo());
    git({"init", "-q"});
    commit();
  }

  void git(std::vector<std::string> args) {
    std::vector<std::string> full = {"-C", repo(), "-c", "user.name=t", "-c", "user.email=t@example.invalid"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = RunProcess(ProcessSpec{GIT_COMMAND_PATH, full, "", {}, {}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void commit() { git({"commit", "-q", "--allow-empty", "-m", "step"}); }
  std::string head() {
    auto r = RunProcess(ProcessSpec{GIT_COMMAND_PATH, {"-C", repo(), "rev-parse", "--short=7", "HEAD"}, "", {}, {}});
    std::string rev = r.out;
    while (!rev.empty() && rev.back() == '\n') rev.pop_back();
    return rev;
  }

  // What the build runs before compiling the entry.
  void stamp() {
    auto r =
        RunProcess(ProcessSpec{CMAKE_COMMAND_PATH,
                               {"-DSOURCE_DIR=" + repo(), "-DTEMPLATE=" STAMP_TEMPLATE, "-DOUTPUT=" + header(),
                                "-DGIT_EXECUTABLE=" GIT_COMMAND_PATH, "-DPROJECT_VERSION=0.1.0", "-P", STAMP_SCRIPT},
                               "",
                               {},
                               {}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::string repo() const { return dir.file("src"); }
  std::string header() const { return dir.file("torvane_version.h"); }
  std::string read() const {
    std::ifstream in(header());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  struct timespec mtime() const {
    struct stat st {};
    ::stat(header().c_str(), &st);
    return st.st_mtim;
  }

  torvane::testing::TempDir dir;
};

TEST_F(VersionStampTest, EachBuildStampsTheRevisionBeingBuilt) {
  stamp();
  const std::string first = head();
  ASSERT_EQ(first.size(), 7u);
  EXPECT_THAT(read(), HasSubstr("kVersion = \"0.1.0-1-g" + first + "\""));
  EXPECT_THAT(read(),
              ::testing::ContainsRegex("kBuildTime = \"[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2}\""));

  // An unchanged revision leaves the header as it is.
  const auto before = mtime();
  const std::string text = read();
  stamp();
  EXPECT_EQ(read(), text);
  EXPECT_EQ(mtime().tv_sec, before.tv_sec);
  EXPECT_EQ(mtime().tv_nsec, before.tv_nsec);

  // A new commit is what the next build prints.
  commit();
  const std::string second = head();
  ASSERT_NE(second, first);
  stamp();
  EXPECT_THAT(read(), HasSubstr("kVersion = \"0.1.0-2-g" + second + "\""));

  // A release tag takes the place of the project version.
  git({"tag", "1.4.2"});
  commit();
  const std::string third = head();
  stamp();
  EXPECT_THAT(read(), HasSubstr("kVersion = \"1.4.2-1-g" + third + "\""));
}

}  // namespace
