// A path as the speaker hands it to the BGP-4 library: the address family,
// the NLRI and the path attributes.
#pragma once

#include "bgp4/types.h"

namespace torvane::bgp {

struct Path {
  bgp4::Family Family;
  bgp4::Nlri NLRI;
  bgp4::Attributes Attributes;
};

}  // namespace torvane::bgp
