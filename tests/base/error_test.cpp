#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Error, WrapsWithContextAndKeepsErrno) {
  auto inner = base::Error::FromErrno("open /x", EROFS);
  auto outer = base::Error::Wrap("failed to write config", inner);
  EXPECT_STREQ(outer.what(), "failed to write config: open /x: read-only file system");
  EXPECT_TRUE(outer.Is(EROFS));
  EXPECT_EQ(outer.Message(), "failed to write config");
  auto plain = base::Error::Wrap("ctx", std::runtime_error("boom"));
  EXPECT_STREQ(plain.what(), "ctx: boom");
  EXPECT_EQ(plain.Errno(), 0);
}
