// The ports the fixtures hand out: CTest runs many test processes at once,
// and a node told to listen on a port another test's peer took fails to
// start.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "temp_dir.h"

namespace torvane::testing {
namespace {

// A few hundred draws from a range of 10,000 would share numbers dozens of
// times if each process drew on its own; none may be shared, by one process
// or by two running side by side.
TEST(FreePort, NoNumberIsHandedOutTwiceByOneProcessOrByTwoSideBySide) {
  constexpr int kDraws = 400;
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Draws, reports, and holds its claims until the parent has drawn (or
    // has gone: its end of the pipe closes then).
    ::close(toParent[0]);
    ::close(toChild[1]);
    std::vector<int> ports;
    for (int i = 0; i < kDraws; ++i) ports.push_back(i % 2 ? FreeTcpPort() : FreeUdpPort());
    const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
    bool ok = ::write(toParent[1], ports.data(), bytes) == bytes;
    char done;
    ok = ::read(toChild[0], &done, 1) == 1 && ok;
    ::_exit(ok ? 0 : 1);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::vector<int> theirs(kDraws);
  size_t got = 0;
  auto* buf = reinterpret_cast<char*>(theirs.data());
  while (got < theirs.size() * sizeof(int)) {
    const ssize_t n = ::read(toParent[0], buf + got, theirs.size() * sizeof(int) - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  std::set<int> seen(theirs.begin(), theirs.end());
  EXPECT_EQ(seen.size(), theirs.size()) << "the child drew a number twice";
  for (int i = 0; i < kDraws; ++i) {
    const int p = i % 2 ? FreeUdpPort() : FreeTcpPort();
    EXPECT_TRUE(seen.insert(p).second) << p << " was handed out twice";
  }
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(toParent[0]);
  ::close(toChild[1]);
}

}  // namespace
}  // namespace torvane::testing
