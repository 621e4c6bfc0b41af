// Version texts of nodes and how they order.
//
// A node's version is the stamp fixed at build time: X.Y.Z, X.Y.Z with the
// describe suffix N-gHASH (N commits after the release), "dev" or a full
// 40-digit commit id. The last two parse but are not semantic: they order
// below every release. A suffixed version orders above the bare release it
// starts from, and two suffixes of one release order by their commit count.
#pragma once

#include <string>
#include <string_view>

namespace torvane::update {

struct Version {
  long long Major = 0;
  long long Minor = 0;
  long long Patch = 0;
  std::string PreRelease;  // everything after the first "-"
  std::string Raw;         // the text as given, leading "v" included

  bool IsSemantic() const { return Major > 0 || Minor > 0 || Patch > 0; }
  // -1, 0 or 1: this older than, equal to or newer than other.
  int Compare(const Version& other) const;
};

// Throws base::Error with the reasons "empty version string", "invalid
// version format: %q (expected major.minor.patch)" and "invalid major
// version in %q: ..." (likewise minor and patch).
Version ParseVersion(std::string_view text);

// True when candidate is a semantic version newer than current; false when
// either does not parse.
bool IsNewer(std::string_view current, std::string_view candidate);

// The leading number of a suffix ("7-gabc1234" gives 7), 0 when there is none.
long long extractCommitCount(std::string_view preRelease);

// Whether a node running own should take candidate: IsNewer, or with
// downgrades allowed any parsable version that does not compare equal.
bool shouldUpdate(std::string_view own, std::string_view candidate, bool allowDowngrade);

}  // namespace torvane::update
