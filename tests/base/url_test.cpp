#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(URL, HostOfAnAbsoluteURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com", "example.com"},
      {"https://example.com:8443/path?q=1", "example.com"},
      {"http://user:pass@127.0.0.1:80/x", "127.0.0.1"},
      {"http://a@b@host/x", "host"},
      {"http://[::1]:9090/update", "::1"},
      {"http://[::1", ""},
      {"http://host?x=@evil", "host"},
      {"http://host#@evil", "host"},
      {"http:/erin:Secret@host/hook", "host"},
      {"no scheme here", ""},
      {"/relative/path", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(URLHost(url), want) << url;
}

TEST(URL, RedactedFormHidesUserInfoQueryValuesAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example/in", "https://hooks.example/in"},
      {"https://user:s3cret@hooks.example:8443/in", "https://***@hooks.example:8443/in"},
      {"https://hooks.example/in?token=abc&channel=ops", "https://hooks.example/in?token=***&channel=***"},
      {"https://hooks.example/in?abcdef&empty=&x", "https://hooks.example/in?***&empty=&***"},
      {"http://u:p@h/p?k=v#frag", "http://***@h/p?k=***#***"},
      {"http://h/p?k=v#", "http://h/p?k=***#"},
      {"http://h?q=@x", "http://h?q=***"},
      {"/lists/a.txt?key=1", "/lists/a.txt?key=***"},
      // libcurl reads one slash after the scheme as two.
      {"http:/erin:Secret@host/hook", "http:/***@host/hook"},
      {"http:///erin:Secret@host/hook", "http:///***@host/hook"},
      // Path parameters are masked as query values are.
      {"https://hooks.example/in;token=abc", "https://hooks.example/in;token=***"},
      {"https://hooks.example/a;k=v;flag/b;x=/c?q=1", "https://hooks.example/a;k=***;***/b;x=/c?q=***"},
      {"http:/u:p@h/p;s=1#f", "http:/***@h/p;s=***#***"},
      {"/lists/a.txt;sid=9", "/lists/a.txt;sid=***"},
      {"host:8080/x?k=v", "host:8080/x?k=***"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactURL(url), want) << url;
}

}  // namespace
}  // namespace base
