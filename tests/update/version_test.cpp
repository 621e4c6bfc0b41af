// Version parsing and ordering, including the stamps the build writes.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "update/version.h"

namespace {

using torvane::update::extractCommitCount;
using torvane::update::IsNewer;
using torvane::update::ParseVersion;
using torvane::update::shouldUpdate;

TEST(VersionTest, ParsesReleasesSuffixesAndNonSemanticTexts) {
  struct Case {
    std::string text;
    long long major, minor, patch;
    std::string pre;
    bool semantic;
  } cases[] = {
      {"1.2.3", 1, 2, 3, "", true},
      {"v1.2.3", 1, 2, 3, "", true},
      {"1.2.3-5-gabc123", 1, 2, 3, "5-gabc123", true},
      {"0.1.0-154-g41ee4ef", 0, 1, 0, "154-g41ee4ef", true},
      {"dev", 0, 0, 0, "", false},
      {"0123456789abcdef0123456789ABCDEF01234567", 0, 0, 0, "", false},
      {"0.0.0", 0, 0, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Patch, c.patch);
    EXPECT_EQ(v.PreRelease, c.pre);
    EXPECT_EQ(v.Raw, c.text);
    EXPECT_EQ(v.IsSemantic(), c.semantic);
  }
}

TEST(VersionTest, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty version string"},
      {"1.2", "invalid version format: \"1.2\" (expected major.minor.patch)"},
      {"1.2.3.4", "invalid version format: \"1.2.3.4\" (expected major.minor.patch)"},
      {"41ee4ef", "invalid version format: \"41ee4ef\" (expected major.minor.patch)"},
      {"1.x.3", "invalid minor version in \"1.x.3\": \"x\" is not a decimal integer"},
      {"a.2.3", "invalid major version in \"a.2.3\": \"a\" is not a decimal integer"},
      {"1.2.", "invalid patch version in \"1.2.\": \"\" is not a decimal integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseVersion(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

TEST(VersionTest, OrdersVersions) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.3", "v1.2.3", 0},
      {"1.2.3-5-gabc123", "1.2.3-4-gfff000", 1},
      {"1.2.3-5-gabc123", "1.2.3", 1},
      {"1.2.3-5-gabc123", "1.2.4", -1},
      {"1.2.3-rc1", "1.2.3-beta", 0},
      {"1.2.3", "1.2.3-rc1", -1},
      {"2.0.0", "1.9.9", 1},
      {"1.10.0", "1.9.0", 1},
      {"dev", "0.1.0", -1},
      {"dev", "0.0.0", 0},
      {"0.1.0-154-g41ee4ef", "0.1.0-9-gaaaaaaa", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ParseVersion(c.a).Compare(ParseVersion(c.b)), c.want);
    EXPECT_EQ(ParseVersion(c.b).Compare(ParseVersion(c.a)), -c.want);
  }
  EXPECT_EQ(extractCommitCount("7-gabc1234"), 7);
  EXPECT_EQ(extractCommitCount("rc1"), 0);
  EXPECT_EQ(extractCommitCount("beta"), 0);
}

TEST(VersionTest, DecidesWhatToTake) {
  struct Case {
    std::string own, candidate;
    bool newer, downgrade;
  } cases[] = {
      {"dev", "0.1.0", true, true},
      {"0.1.0", "dev", false, true},
      {"1.0.0", "0.0.0", false, true},
      {"2.0.0", "1.9.9", false, true},
      {"2.0.0", "2.0.0", false, false},
      {"1.0.0", "1.0.1", true, true},
      {"41ee4ef", "1.0.0", false, false},
      {"1.0.0", "41ee4ef", false, false},
      {"0.1.0-3-gaaaaaaa", "0.1.0-4-gbbbbbbb", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own + " -> " + c.candidate);
    EXPECT_EQ(IsNewer(c.own, c.candidate), c.newer);
    EXPECT_EQ(shouldUpdate(c.own, c.candidate, false), c.newer);
    EXPECT_EQ(shouldUpdate(c.own, c.candidate, true), c.downgrade);
  }
}

}  // namespace
