// Files written whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "base-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(FileTest, ACommittedFileStaysAndAnAbandonedOneGoes) {
  const std::string big(200000, 'z');  // more than one read of the copy
  std::ofstream(file("source")) << big;
  {
    base::FileWriter w(file("kept"), 0600);
    w.Write("first ");
    w.CopyFrom(file("source"));
    w.Commit();
  }
  EXPECT_EQ(read(file("kept")), "first " + big);
  struct stat st {};
  ASSERT_EQ(::stat(file("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  {
    base::FileWriter w(file("abandoned"), 0600);
    w.Write("half");
  }
  EXPECT_FALSE(fs::exists(file("abandoned")));
}

TEST_F(FileTest, OpeningRefusesWhatIsAlreadyThereOrALink) {
  std::ofstream(file("taken")) << "x";
  fs::create_symlink(file("taken"), file("link"));
  struct Case {
    const char* name;
    base::FileWriter::Open how;
    int err;
  } cases[] = {
      {"taken", base::FileWriter::Open::Exclusive, EEXIST},
      {"link", base::FileWriter::Open::Truncate, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      base::FileWriter w(file(c.name), 0600, c.how);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Errno(), c.err) << e.Text();
      EXPECT_EQ(e.Text().rfind("open " + file(c.name), 0), 0u) << e.Text();
    }
    EXPECT_EQ(read(file("taken")), "x");  // a refused open changes nothing
  }
  EXPECT_THROW(base::FileWriter(file("missing-dir/f"), 0600).CopyFrom(file("nothing")), base::Error);
}

TEST_F(FileTest, AnAtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
  std::ofstream(file("config")) << "old content that is longer";
  base::WriteFileAtomic(file("config"), "new", 0640);
  EXPECT_EQ(read(file("config")), "new");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(base::WriteFileAtomic(file("no-such-dir/config"), "x", 0640), base::Error);
}

TEST_F(FileTest, AScratchDirGoesWithWhatItHolds) {
  std::string path;
  {
    base::ScratchDir s(dir, "scratch-");
    path = s.path();
    EXPECT_EQ(fs::path(path).filename().string().rfind("scratch-", 0), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0700));
    std::ofstream(path + "/inside") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(base::ScratchDir(file("no-such-dir"), "x-"), base::Error);
}

}  // namespace
