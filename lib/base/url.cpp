#include "base/url.h"

namespace base {

namespace {

constexpr std::string_view kMask = "***";

struct Authority {
  size_t begin = 0;  // after the scheme's ":" and its slashes
  size_t end = 0;    // at the first "/", "?" or "#" after it, or the end
};

bool schemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A scheme followed by one slash or more: libcurl reads "http:/u:p@host/"
// as it reads "http://u:p@host/", so the masking does too.
bool authorityOf(std::string_view url, Authority& out) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!schemeChar(url[i], i == 0)) return false;
  }
  size_t begin = colon + 1;
  while (begin < url.size() && url[begin] == '/') ++begin;
  if (begin == colon + 1) return false;
  out.begin = begin;
  out.end = url.find_first_of("/?#", out.begin);
  if (out.end == std::string_view::npos) out.end = url.size();
  return true;
}

// "name=value" with the value masked, "name=" kept; a part without "="
// counts as a value.
void appendMaskedPart(std::string& out, std::string_view part) {
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) {
    if (!part.empty()) out += kMask;
  } else {
    out += part.substr(0, eq + 1);
    if (eq + 1 < part.size()) out += kMask;
  }
}

// "a=1&b&c=" with the values masked: "a=***&b=***&c=" (names stay).
void appendMaskedQuery(std::string& out, std::string_view query) {
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    appendMaskedPart(out, query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
}

// A path with the values of its ";name=value" parameters masked as query
// values are: "/in;token=abc;v" gives "/in;token=***;***".
void appendMaskedPath(std::string& out, std::string_view path) {
  size_t semi = path.find(';');
  while (semi != std::string_view::npos) {
    out += path.substr(0, semi + 1);
    path.remove_prefix(semi + 1);
    size_t end = path.find_first_of(";/");
    std::string_view param = path.substr(0, end);
    appendMaskedPart(out, param);
    path.remove_prefix(param.size());
    semi = path.find(';');
  }
  out += path;
}

}  // namespace

std::string URLHost(std::string_view url) {
  Authority a;
  if (!authorityOf(url, a)) return "";
  std::string_view rest = url.substr(a.begin, a.end - a.begin);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string RedactURL(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t pathStart = 0;
  Authority a;
  if (authorityOf(url, a)) {
    std::string_view authority = url.substr(a.begin, a.end - a.begin);
    out += url.substr(0, a.begin);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out += kMask;
      authority = authority.substr(at);
    }
    out += authority;
    pathStart = a.end;
  }
  std::string_view rest = url.substr(pathStart);
  size_t hash = rest.find('#');
  std::string_view beforeFragment = rest.substr(0, hash);
  size_t q = beforeFragment.find('?');
  appendMaskedPath(out, beforeFragment.substr(0, q));
  if (q != std::string_view::npos) {
    out += '?';
    appendMaskedQuery(out, beforeFragment.substr(q + 1));
  }
  if (hash != std::string_view::npos) {
    out += '#';
    if (hash + 1 < rest.size()) out += kMask;
  }
  return out;
}

}  // namespace base
