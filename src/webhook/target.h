// Where a webhook may post.
//
// An operator names the receiver; the node must not become a way to reach
// what only the node itself can reach from its link: the cloud metadata
// service at 169.254.169.254, other link-local hosts, nor addresses that
// name no single receiver (unspecified, multicast, broadcast). Loopback
// and private receivers stay allowed: a local relay, or a receiver inside
// the operator's network, is a common setup.
//
// A URL is checked as it is entered (CheckTargetURL: an address written
// into the URL in any form libcurl reads, such as 2852039166, 0xa9fea9fe or
// [::ffff:169.254.169.254]) and again at every delivery (ResolveTarget: a
// name is looked up once, each of its addresses is checked, and the request
// is pinned to them, so nothing is looked up a second time between the
// check and the connect). Names are not looked up when entered: what a
// name stands for then says nothing about the next delivery.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "netutil/cidr.h"

namespace torvane::webhook {

// A target address the node does not post to.
class TargetRefused : public base::Error {
 public:
  using base::Error::Error;
};

// Whether a webhook may connect to that address (the kinds above, by the
// node's one address classifier).
bool TargetAddressAllowed(const netutil::Addr& a);

// Checks a URL as entered: http::RequestError when it is no usable URL,
// TargetRefused ("169.254.169.254 is a link-local address") when its host
// is an address the node does not post to.
void CheckTargetURL(const std::string& url);

// For a delivery: the "host:port:address,..." entries that pin the
// request to the checked addresses of its host (none for a host written as
// an address, which needs no lookup). Throws http::RequestError for an
// unusable URL, TargetRefused when any address of the host is refused, and
// base::Error when the name does not resolve.
std::vector<std::string> ResolveTarget(const std::string& url);

}  // namespace torvane::webhook
