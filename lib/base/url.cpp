#include "base/url.h"

#include <algorithm>
#include <vector>

#include "base/text.h"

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

// A URL cut where RedactURL masks: verbatim text, and the values that may
// hold a credential (the user-info, each ";name=value" path parameter and
// query part, the fragment). Joined in order, the pieces give the URL.
struct Piece {
  enum class Kind { Text, UserInfo, PathParam, Query, Fragment } kind = Kind::Text;
  std::string_view name;  // of a parameter or query part; empty for none
  std::string_view text;  // the verbatim text or the value
};

// "name=value" as a name text and a value piece, "name=" as text alone; a
// part without "=" is a value.
void splitPart(std::vector<Piece>& out, Piece::Kind kind, std::string_view part) {
  size_t eq = part.find('=');
  if (eq == std::string_view::npos) {
    if (!part.empty()) out.push_back({kind, {}, part});
    return;
  }
  out.push_back({Piece::Kind::Text, {}, part.substr(0, eq + 1)});
  if (eq + 1 < part.size()) out.push_back({kind, part.substr(0, eq), part.substr(eq + 1)});
}

// "/in;token=abc;v": the path with its parameters as values.
void splitPath(std::vector<Piece>& out, std::string_view path) {
  size_t semi = path.find(';');
  while (semi != std::string_view::npos) {
    out.push_back({Piece::Kind::Text, {}, path.substr(0, semi + 1)});
    path.remove_prefix(semi + 1);
    size_t end = path.find_first_of(";/");
    std::string_view param = path.substr(0, end);
    splitPart(out, Piece::Kind::PathParam, param);
    path.remove_prefix(param.size());
    semi = path.find(';');
  }
  if (!path.empty()) out.push_back({Piece::Kind::Text, {}, path});
}

// "a=1&b&c=": each part's value a piece, the names and "&" text.
void splitQuery(std::vector<Piece>& out, std::string_view query) {
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    splitPart(out, Piece::Kind::Query,
              query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    out.push_back({Piece::Kind::Text, {}, "&"});
    start = amp + 1;
  }
}

std::vector<Piece> piecesOf(std::string_view url) {
  std::vector<Piece> out;
  size_t pathStart = 0;
  Authority a;
  if (authorityOf(url, a)) {
    std::string_view authority = url.substr(a.begin, a.end - a.begin);
    out.push_back({Piece::Kind::Text, {}, url.substr(0, a.begin)});
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.push_back({Piece::Kind::UserInfo, {}, authority.substr(0, at)});
      authority = authority.substr(at);
    }
    out.push_back({Piece::Kind::Text, {}, authority});
    pathStart = a.end;
  }
  std::string_view rest = url.substr(pathStart);
  size_t hash = rest.find('#');
  std::string_view beforeFragment = rest.substr(0, hash);
  size_t q = beforeFragment.find('?');
  splitPath(out, beforeFragment.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back({Piece::Kind::Text, {}, "?"});
    splitQuery(out, beforeFragment.substr(q + 1));
  }
  if (hash != std::string_view::npos) {
    out.push_back({Piece::Kind::Text, {}, "#"});
    if (hash + 1 < rest.size()) out.push_back({Piece::Kind::Fragment, {}, rest.substr(hash + 1)});
  }
  return out;
}

bool isMasked(const Piece& p) { return p.kind != Piece::Kind::Text && p.text == kMask; }

// A user-info edited beside its mask: "name:***" (a new user name, the
// stored password) or "***:password" (the stored name, a new password).
bool isPartlyMasked(const Piece& p) {
  if (p.kind != Piece::Kind::UserInfo) return false;
  size_t colon = p.text.find(':');
  return colon != std::string_view::npos && (p.text.substr(0, colon) == kMask || p.text.substr(colon + 1) == kMask);
}

// Scheme, host and port, compared without regard to case; empty for a
// text without "scheme:/".
std::string originOf(std::string_view url) {
  Authority a;
  if (!authorityOf(url, a)) return "";
  std::string_view authority = url.substr(a.begin, a.end - a.begin);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string out(url.substr(0, url.find(':')));
  out += "://";
  out += authority;
  for (char& c : out) c = LowerASCII(c);
  return out;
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
  for (const Piece& p : piecesOf(url)) out += p.kind == Piece::Kind::Text ? p.text : kMask;
  return out;
}

std::string URLWithoutCredentials(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t pathStart = 0;
  Authority a;
  if (authorityOf(url, a)) {
    std::string_view authority = url.substr(a.begin, a.end - a.begin);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += url.substr(0, a.begin);
    out += authority;
    pathStart = a.end;
  }
  std::string_view path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  // Each segment without its parameters.
  while (!path.empty()) {
    size_t semi = path.find(';');
    out += path.substr(0, semi);
    if (semi == std::string_view::npos) break;
    size_t slash = path.find('/', semi);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

std::optional<std::string> UnmaskURL(std::string_view posted, std::string_view stored) {
  std::vector<Piece> pieces = piecesOf(posted);
  if (std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) { return isMasked(p) || isPartlyMasked(p); })) {
    return std::string(posted);
  }
  if (originOf(posted) != originOf(stored)) return std::nullopt;
  const std::vector<Piece> hidden = piecesOf(stored);
  std::string out;
  out.reserve(stored.size() + posted.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (isPartlyMasked(p)) {
      // Each masked half takes the stored one; a half the stored URL lacks
      // hides nothing, and the edit is refused.
      auto stored =
          std::find_if(hidden.begin(), hidden.end(), [](const Piece& h) { return h.kind == Piece::Kind::UserInfo; });
      if (stored == hidden.end()) return std::nullopt;
      size_t colon = p.text.find(':'), storedColon = stored->text.find(':');
      std::string_view user = p.text.substr(0, colon), password = p.text.substr(colon + 1);
      if (user == kMask) user = stored->text.substr(0, storedColon);
      if (password == kMask) {
        if (storedColon == std::string_view::npos) return std::nullopt;
        password = stored->text.substr(storedColon + 1);
      }
      out += user;
      out += ':';
      out += password;
      continue;
    }
    if (!isMasked(p)) {
      out += p.text;
      continue;
    }
    // The n-th masked value of a kind and name stands for the n-th stored
    // value of that kind and name.
    size_t n = 0;
    for (size_t j = 0; j < i; ++j) n += pieces[j].kind == p.kind && pieces[j].name == p.name;
    const Piece* match = nullptr;
    for (const Piece& h : hidden) {
      if (h.kind != p.kind || h.name != p.name) continue;
      if (n == 0) {
        match = &h;
        break;
      }
      --n;
    }
    if (match == nullptr) return std::nullopt;
    out += match->text;
  }
  return out;
}

}  // namespace base
