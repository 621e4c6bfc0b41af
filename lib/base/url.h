// Reading the parts of a URL text that the node shows or decides on, without
// a full parser: "scheme://[user-info@]host[:port][/path][?query][#fragment]"
// (as libcurl does, one slash or three after the scheme read as two).
//
// URLHost names the host a URL points at (for checks of where a configured
// address leads). RedactURL gives the form of a URL that may be shown to
// any user and written to logs: a webhook or list address can carry a
// password ("https://user:pass@host/") or a token in its query
// ("?token=..."), which only the request itself may use. UnmaskURL reads
// such a form back when an operator edits it. URLWithoutCredentials is the
// address alone, for records other nodes receive.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The host of an absolute URL, without the brackets of an IPv6 host; empty
// when the text has no "scheme:/" or its host is malformed ("[::1" with no
// closing bracket).
std::string URLHost(std::string_view url);

// The URL with its user-info replaced by "***" and every non-empty query
// value or ";name=value" path parameter value (a part without "=" counts
// as a value) and a fragment replaced by "***"; scheme, host, port, path
// and the names stay. A text without "scheme:/" is treated as a path with
// a query.
std::string RedactURL(std::string_view url);

// The URL without anything that may carry a credential: no user-info, no
// ";name=value" path parameters, no query and no fragment; scheme, host,
// port and path stay. For an address the node gives others to reach it by
// (they get where it points, not the credentials a request of its own
// would use). A text without "scheme:/" is treated as a path.
std::string URLWithoutCredentials(std::string_view url);

// What an edit of a URL shown as RedactURL(stored) stands for. A posted
// text without a mask in a masked place is itself. One that still carries
// masks gets back the stored values they hide (the n-th masked value of a
// kind and name takes the stored URL's n-th one), but only while it points
// where the stored URL does (scheme, host and port): none when it points
// elsewhere, since the hidden credentials were given for that address
// alone, or when a mask hides nothing in the stored URL. A user-info
// edited beside its mask ("name:***", "***:password") keeps the stored
// half the mask stands for.
std::optional<std::string> UnmaskURL(std::string_view posted, std::string_view stored);

}  // namespace base
