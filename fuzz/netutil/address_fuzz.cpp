// Operator input read as an address or a prefix: never crashes, and what
// reads comes back the same through its canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netutil/cidr.h"

using namespace torvane::netutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::Parse(in)) {
    auto again = Addr::Parse(a->String());
    if (!again || *again != *a) std::abort();
    if (NormalizeIP(in) != a->SortText()) std::abort();
  }
  if (auto p = Prefix::Parse(in)) {
    // An IPv6 prefix that spans ::ffff:0:0/96 ends in an IPv4-mapped address,
    // which reads as IPv4 and so is not inside an IPv6 prefix.
    auto lastAddr = p->Last();
    bool lastIsMapped = !p->Is4() && lastAddr.Is4();
    if (!p->Contains(p->First()) || (!lastIsMapped && !p->Contains(lastAddr))) std::abort();
    auto again = Prefix::Parse(p->String());
    if (!again || again->Network() != p->Network() || again->Bits() != p->Bits()) std::abort();
    auto [first, last] = CIDRToRange(in);
    if (first > last) std::abort();
  }
  try {
    std::string out = ParseIPOrCIDR(in);
    if (!Prefix::Parse(out)) std::abort();
  } catch (const base::Error&) {
  }
  return 0;
}
