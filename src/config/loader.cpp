/*
 * Turns configuration text into a checked Config. The text is parsed into a tree of Node values
 * with lower-case keys; environment variables then replace values in that tree, and Decoder
 * converts them into the record's fields, walking the table schema::Fields(). Load and LoadText
 * differ only in where the text comes from, and both end in build, which fixes the order:
 * defaults, overrides, decoding, password decryption, checks. Conversions are lenient, and how
 * lenient depends on whether a scalar was written plain. Wrong settings are collected during
 * decoding and thrown as one base::Error, while other failures end the load at once.
 */
#include "config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "base/error.h"
#include "base/strconv.h"
#include "config/check.h"
#include "config/file_mapping.h"
#include "config/schema.h"
#include "crypto/crypto.h"

namespace torvane::config {
namespace {

namespace fs = std::filesystem;
// Wide enough for the whole range of both int64_t and uint64_t, so toInt can serve each integer
// kind and compare against its limits before anything is narrowed.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;
using schema::Kind;

// The file's content with every map key in lower case. Scalars keep their
// text and whether they were written plain (unquoted, untagged): only a
// plain scalar can be a YAML number or switch.
struct Member;

struct Node {
  // Decides which fields below count: text and plain for Scalar, items for Seq, members for Map,
  // none for Null.
  enum class Type { Null, Scalar, Seq, Map } type = Type::Null;
  std::string text;
  bool plain = false;
  std::vector<Node> items;
  // A named member; not a std::pair, which would need Node complete here.
  std::vector<Member> members;

  // The pointer leads into members, so it holds only until a member is added. The body comes after
  // Member because walking the vector needs that type complete.
  Node* find(const std::string& key);
};

struct Member {
  Member(std::string k, Node v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Node second;
};

Node* Node::find(const std::string& key) {
  for (auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

std::string lower(std::string s) {
  // The cast matters: a byte above 127 may be negative as a char, and passing that to std::tolower
  // is undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Joins keys that became equal once lowered. Two maps merge key by key, and in every other case
// the later value replaces the earlier one whole. For example, "Redis: {a: 1, b: 2}" followed by
// "redis: {a: 3}" gives a = 3, b = 2.
void mergeInto(Node& dst, Node src) {
  if (dst.type == Node::Type::Map && src.type == Node::Type::Map) {
    for (auto& [k, v] : src.members) {
      if (Node* existing = dst.find(k)) {
        mergeInto(*existing, std::move(v));
      } else {
        dst.members.emplace_back(k, std::move(v));
      }
    }
    return;
  }
  dst = std::move(src);
}

Node convert(const YAML::Node& y) {
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return n;
    case YAML::NodeType::Scalar:
      n.type = Node::Type::Scalar;
      n.text = y.Scalar();
      // yaml-cpp tags an unquoted, untagged scalar "?" and a quoted one "!". This is the only
      // place the difference is recorded, and the decoder relies on it to tell 1.5 from "1.5".
      n.plain = y.Tag() == "?";
      return n;
    case YAML::NodeType::Sequence:
      n.type = Node::Type::Seq;
      for (const auto& item : y) n.items.push_back(convert(item));
      return n;
    case YAML::NodeType::Map:
      n.type = Node::Type::Map;
      for (const auto& kv : y) {
        // A key that is itself a list or map has no text to lower, so it goes under the empty key
        // instead of making the conversion throw.
        std::string key = lower(kv.first.IsScalar() ? kv.first.Scalar() : "");
        Node value = convert(kv.second);
        // Keeps keys unique within a map, which lets find stop at the first match.
        if (Node* existing = n.find(key)) {
          mergeInto(*existing, std::move(value));
        } else {
          n.members.emplace_back(std::move(key), std::move(value));
        }
      }
      return n;
  }
  return n;
}

const char* typeName(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Scalar:
      return "scalar";
    case Node::Type::Seq:
      return "list";
    case Node::Type::Map:
      return "map";
  }
  return "value";
}

Node parseYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the added one.
    throw base::Error("yaml: " + e.msg + " (line " + std::to_string(e.mark.line + 1) + ")");
  }
  Node n = convert(root);
  if (n.type == Node::Type::Null) {
    n.type = Node::Type::Map;  // an empty file holds no keys
  } else if (n.type != Node::Type::Map) {
    throw base::Error(std::string("yaml: the document is a ") + typeName(n) + ", not a map of keys");
  }
  return n;
}

// ----- lenient conversions --------------------------------------------------

bool parseBoolText(std::string_view s, bool& out) {
  auto b = base::ParseBool(s);
  // Written only on success, so a field bound to out keeps its default when the text is no switch.
  if (b) out = *b;
  return b.has_value();
}

// Integer text with an optional sign and a 0x, 0o, 0b or leading-0 base
// prefix; underscores may separate digits.
bool parseUnsignedMagnitude(std::string_view s, UInt128& out) {
  // Each prefix is taken only when something follows it, so a lone "0" stays decimal. "0x1F" gives
  // 31, "0b101" gives 5, and both "017" and "0o17" give 15.
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  UInt128 v = 0;
  bool prevUnderscore = false;
  for (char c : s) {
    // An underscore must stand between two digits: "1_000" is 1000, while "1__0", "_1" and "1_"
    // are refused. The ends were checked above, after the prefix was removed, so "0x_1" is refused
    // too.
    if (c == '_') {
      if (prevUnderscore) return false;
      prevUnderscore = true;
      continue;
    }
    prevUnderscore = false;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (d >= base) return false;
    v = v * base + static_cast<unsigned>(d);
    // Checked after each digit, so v is at most 2^64 before the next multiplication and v * base
    // stays far below the 128-bit limit however long the text is. The exact range is left to
    // toInt.
    if (v > (static_cast<UInt128>(1) << 64)) return false;
  }
  out = v;
  return true;
}

// Signed integer text; nullopt when it is not one or does not fit 64 bits.
std::optional<Int128> parseIntText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // The sign comes off before the base prefix is looked for, so "-0x10" reads as -16.
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  UInt128 mag;
  if (!parseUnsignedMagnitude(s, mag)) return std::nullopt;
  return neg ? -static_cast<Int128>(mag) : static_cast<Int128>(mag);
}

std::optional<double> parseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  std::string l = lower(t);
  // YAML spellings of the special values.
  if (l == ".inf" || l == "+.inf") return std::numeric_limits<double>::infinity();
  if (l == "-.inf") return -std::numeric_limits<double>::infinity();
  if (l == ".nan") return std::numeric_limits<double>::quiet_NaN();
  std::string_view v = t;
  // std::from_chars takes a leading minus but no plus.
  if (v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be used up: "1.5s" stops at the "s" and is refused, as is a number too
  // large for a double.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// A plain true or false in one of YAML's spellings.
bool yamlBool(const Node& n, bool& out) {
  if (!n.plain) return false;
  const std::string& s = n.text;
  if (s == "true" || s == "True" || s == "TRUE") return out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return out = false, true;
  return false;
}

struct Decoder {
  std::vector<std::string> errors;

  // Records the error instead of throwing, so one load can report several wrong settings together.
  void fail(const std::string& name, const std::string& what) { errors.push_back("'" + name + "' " + what); }

  bool scalarOnly(const std::string& name, const Node& n, const char* want) {
    if (n.type == Node::Type::Scalar) return true;
    fail(name, std::string("expected ") + want + ", got " + typeName(n));
    return false;
  }

  // A signed value within [lo, hi].
  bool toInt(const std::string& name, const Node& n, Int128 lo, Int128 hi, Int128& out, const char* want) {
    if (!scalarOnly(name, n, want)) return false;
    const std::string& s = n.text;
    std::optional<Int128> v;
    bool b;
    // The order of attempts matters. Quoted empty text is 0; then integer text is tried, then a
    // plain switch (1 or 0), then a plain real number cut toward zero. So plain 2.9 gives 2 and
    // plain 1e3 gives 1000, but the quoted "2.9" is an error. The 1.9e19 bound lies just above
    // 2^64 and keeps the cast within Int128, leaving the real limits to the range check below.
    if (s.empty() && !n.plain) {
      v = 0;
    } else if ((v = parseIntText(s))) {
    } else if (yamlBool(n, b)) {
      v = b ? 1 : 0;
    } else if (auto f = n.plain ? parseFloatText(s) : std::nullopt; f && std::isfinite(*f) && std::fabs(*f) < 1.9e19) {
      v = static_cast<Int128>(std::trunc(*f));
    }
    if (!v) {
      fail(name, std::string("cannot parse \"") + s + "\" as " + want);
      return false;
    }
    // Done at full width, before the caller narrows the value: 65536 for a 16-bit field is refused
    // here and does not wrap to 0.
    if (*v < lo || *v > hi) {
      fail(name, std::string("value \"") + s + "\" is out of range for " + want);
      return false;
    }
    out = *v;
    return true;
  }

  bool toBool(const std::string& name, const Node& n, bool& out) {
    if (!scalarOnly(name, n, "a switch")) return false;
    if (parseBoolText(n.text, out)) return true;
    if (n.text.empty() && !n.plain) return out = false, true;
    // Only plain numbers count as switches, with anything but zero meaning on: a plain 2 is true.
    if (n.plain) {
      if (auto i = parseIntText(n.text)) return out = *i != 0, true;
      if (auto f = parseFloatText(n.text)) return out = *f != 0, true;
    }
    fail(name, "cannot parse \"" + n.text + "\" as a switch");
    return false;
  }

  bool toFloat(const std::string& name, const Node& n, double& out) {
    if (!scalarOnly(name, n, "a real number")) return false;
    const std::string& s = n.text;
    if (s.empty() && !n.plain) return out = 0, true;
    // Real-number text goes first, so "010" is 10 here although an integer setting reads it as 8.
    // Forms that std::from_chars cannot finish, such as "0x10" or "1_000", fall through to the
    // integer parser and give 16 and 1000.
    if (auto f = parseFloatText(s)) return out = *f, true;
    if (auto i = parseIntText(s)) return out = static_cast<double>(*i), true;
    bool b;
    if (yamlBool(n, b)) return out = b ? 1 : 0, true;
    fail(name, "cannot parse \"" + s + "\" as a real number");
    return false;
  }

  bool toString(const std::string& name, const Node& n, std::string& out) {
    if (!scalarOnly(name, n, "a text")) return false;
    out = n.text;
    return true;
  }

  // The elements of a list value: a YAML list, or one scalar split at commas.
  std::optional<std::vector<Node>> elements(const std::string& name, const Node& n) {
    if (n.type == Node::Type::Seq) return n.items;
    if (n.type == Node::Type::Scalar) {
      std::vector<Node> out;
      // No elements rather than one empty element, so toList leaves the current list as it was.
      if (n.text.empty()) return out;
      size_t start = 0;
      while (true) {
        size_t comma = n.text.find(',', start);
        Node e;
        e.type = Node::Type::Scalar;
        e.text = n.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Split parts count as quoted text, so for a list of numbers "1,,2" gives 1, 0, 2, while
        // "1.5" or "true" as a part is an error. Spaces around the commas stay in the parts.
        e.plain = false;
        out.push_back(std::move(e));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
    fail(name, std::string("expected a list, got ") + typeName(n));
    return std::nullopt;
  }

  // A list overwrites the current one element by element; elements beyond
  // its length stay.
  template <class T, class Conv>
  void toList(const std::string& name, const Node& n, std::vector<T>& out, Conv conv) {
    auto elems = elements(name, n);
    if (!elems) return;
    // Works on a copy, so an element that fails to convert leaves the whole list unchanged, not
    // half overwritten.
    std::vector<T> result = out;
    for (size_t i = 0; i < elems->size(); ++i) {
      T v{};
      const Node& e = (*elems)[i];
      std::string elemName = name + "[" + std::to_string(i) + "]";
      // A null element is not skipped: it stores the type's empty value. The list [~, 5] over a
      // current 1, 2, 3 gives 0, 5, 3.
      if (e.type != Node::Type::Null && !conv(elemName, e, v)) return;
      if (i < result.size())
        result[i] = std::move(v);
      else
        result.push_back(std::move(v));
    }
    out = std::move(result);
  }

  // Picks the conversion by the field's kind. The name, "section.key" or just the key at top
  // level, serves only the error messages. A refused value leaves the field alone, and the caller
  // goes on to the next one.
  void decode(const schema::Field& f, const Node& n, Config& cfg) {
    std::string name = f.section.empty() ? std::string(f.key) : std::string(f.section) + "." + std::string(f.key);
    Int128 v;
    switch (f.kind) {
      case Kind::Bool:
        toBool(name, n, f.Get<bool>(cfg));
        break;
      case Kind::Int: {
        const std::string want = !f.Ranged()                                    ? "an integer"
                                 : f.max == std::numeric_limits<int64_t>::max() ? "an integer of " + f.Takes()
                                                                                : "an integer from " + f.Takes();
        if (toInt(name, n, f.min, f.max, v, want.c_str())) f.Get<int64_t>(cfg) = static_cast<int64_t>(v);
        break;
      }
      case Kind::U16:
        if (toInt(name, n, 0, std::numeric_limits<uint16_t>::max(), v, "an unsigned 16-bit integer"))
          f.Get<uint16_t>(cfg) = static_cast<uint16_t>(v);
        break;
      case Kind::U32:
        if (toInt(name, n, 0, std::numeric_limits<uint32_t>::max(), v, "an unsigned 32-bit integer"))
          f.Get<uint32_t>(cfg) = static_cast<uint32_t>(v);
        break;
      case Kind::U64:
        if (toInt(name, n, 0, std::numeric_limits<uint64_t>::max(), v, "an unsigned 64-bit integer"))
          f.Get<uint64_t>(cfg) = static_cast<uint64_t>(v);
        break;
      case Kind::Float:
        toFloat(name, n, f.Get<double>(cfg));
        break;
      case Kind::String:
        toString(name, n, f.Get<std::string>(cfg));
        break;
      case Kind::Strings:
        toList(name, n, f.Get<std::vector<std::string>>(cfg),
               [this](const std::string& en, const Node& e, std::string& out) { return toString(en, e, out); });
        break;
      case Kind::U32s:
        toList(name, n, f.Get<std::vector<uint32_t>>(cfg), [this](const std::string& en, const Node& e, uint32_t& out) {
          Int128 x;
          if (!toInt(en, e, 0, std::numeric_limits<uint32_t>::max(), x, "an unsigned 32-bit integer")) return false;
          out = static_cast<uint32_t>(x);
          return true;
        });
        break;
    }
  }
};

// The node that holds `field` in the file, or nullptr. Sets *badSection when
// the section exists but is not a map.
Node* locate(Node& root, const schema::Field& f, Node** sectionOut) {
  // For a field in a section, *sectionOut receives the section's node whatever its type, or
  // nullptr when it is missing. That lets decodeInto tell an absent section from one that is no
  // map. For a top-level field it is not written.
  Node* parent = &root;
  if (!f.section.empty()) {
    parent = root.find(std::string(f.section));
    if (sectionOut) *sectionOut = parent;
    if (parent == nullptr || parent->type != Node::Type::Map) return nullptr;
  }
  return parent->find(std::string(f.key));
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The variable's value when it overrides the field of a file that holds
// the key (a variable that is set and not empty).
std::optional<std::string> envOverride(Node& root, const schema::Field& f, const LoadOptions& opts, Node** at) {
  Node* n = locate(root, f, nullptr);
  // A key the file leaves empty (null) can still be overridden, but one the file lacks cannot. A
  // map is left in place so that decoding reports it as the wrong type.
  if (n == nullptr || n->type == Node::Type::Map) return std::nullopt;
  // Field b in section a is looked up as EDGE_A_B, and a top-level b as EDGE_B.
  std::string var = "EDGE_";
  if (!f.section.empty()) var += upper(std::string(f.section)) + "_";
  var += upper(std::string(f.key));
  // A getenv given in the options replaces the process environment entirely; there is no fallback
  // from one to the other.
  auto value = opts.getenv ? opts.getenv(var) : processEnv(var);
  if (!value || value->empty()) return std::nullopt;
  *at = n;
  return value;
}

void applyEnvOverrides(Node& root, const LoadOptions& opts) {
  for (const auto& f : schema::Fields()) {
    Node* n = nullptr;
    auto value = envOverride(root, f, opts, &n);
    if (!value) continue;
    Node replacement;
    replacement.type = Node::Type::Scalar;
    replacement.text = *value;
    // The variable's text is treated like a quoted scalar: "1.5" for an integer setting is an
    // error, though a plain 1.5 in the file would give 1. A list setting splits the text at
    // commas.
    replacement.plain = false;
    *n = std::move(replacement);
  }
}

void decodeInto(Node& root, Config& cfg) {
  Decoder d;
  std::vector<std::string> badSections;
  for (const auto& f : schema::Fields()) {
    Node* section = nullptr;
    Node* n = locate(root, f, &section);
    // A section written with nothing under it is null and simply keeps its defaults. A list or
    // scalar in its place is an error, reported once per section rather than once for each of its
    // fields.
    if (!f.section.empty() && section != nullptr && section->type != Node::Type::Map &&
        section->type != Node::Type::Null) {
      std::string s(f.section);
      if (std::find(badSections.begin(), badSections.end(), s) == badSections.end()) {
        badSections.push_back(s);
        d.fail(s, std::string("expected a map, got ") + typeName(*section));
      }
      continue;
    }
    // Missing and null values both leave the default in the record.
    if (n == nullptr || n->type == Node::Type::Null) continue;
    d.decode(f, *n, cfg);
  }
  if (!d.errors.empty()) {
    std::string text;
    for (const auto& e : d.errors) text += (text.empty() ? "" : "; ") + e;
    throw base::Error(text);
  }
}

// The first existing non-directory candidate of the search, or empty.
std::string searchConfig(const LoadOptions& opts) {
  static const char* const kNames[] = {
      "config.json", "config.toml",   "config.yaml",   "config.yml", "config.properties", "config.props", "config.prop",
      "config.hcl",  "config.tfvars", "config.dotenv", "config.env", "config.ini",        "config"};
  const auto dirs = opts.searchDirs.empty() ? DefaultSearchDirs() : opts.searchDirs;
  // The directory outranks the name: any candidate in an earlier directory wins over a config.json
  // in a later one.
  for (const auto& dir : dirs) {
    for (const char* name : kNames) {
      fs::path p = fs::path(dir) / name;
      // With an error code, fs::status does not throw, so a directory that cannot be read is
      // passed over and the search goes on.
      std::error_code ec;
      auto st = fs::status(p, ec);
      if (!ec && fs::exists(st) && !fs::is_directory(st)) return p.string();
    }
  }
  return "";
}

void checkExtension(const std::string& path) {
  // Only the file name is searched for a dot, so "/etc/a.d/config" has no extension and is
  // refused. The comparison is case-sensitive.
  std::string base = fs::path(path).filename().string();
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
  // YAML is read as is; JSON is a subset of it.
  if (ext == "yaml" || ext == "yml" || ext == "json") return;
  throw base::Error("Unsupported Config Type \"" + ext + "\"");
}

}  // namespace

std::vector<std::string> DefaultSearchDirs() {
  // With HOME unset, the last entry becomes a directory directly under the root.
  const char* home = std::getenv("HOME");
  return {".", "./configs", "/etc/varnholt-edge", "/var/lib/varnholt-edge",
          std::string(home ? home : "") + "/.varnholt-edge"};
}

void decryptPasswords(Config& cfg) {
  if (cfg.Redis.Password.empty()) return;
  try {
    std::string plain = crypto::Decrypt(cfg.Redis.Password);
    // Must run before the next line overwrites Password. The encrypted form is kept so that a
    // later save can write an unchanged password back as it was read.
    if (cfg.Redis.Password.rfind("ENC:", 0) == 0) cfg.Redis.EncryptedPassword = cfg.Redis.Password;
    cfg.Redis.Password = std::move(plain);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("redis password", e);
  }
}

// The loader's whole rule set lives in check.cpp, shared with every writer.
void validate(const Config& cfg) { Check(cfg); }

namespace {

// The steps after the file is found: its overrides, decoding, decryption and
// the checks; `root` is null when no file was read.
Config build(Node* root, const LoadOptions& options) {
  // Starting from the defaults is what gives settings absent from the file their values. Overrides
  // go into the tree before decoding, so they pass the same conversions as the file's own values,
  // and decryption comes before the checks, which therefore see the plain password. Without a file
  // there is nothing to override, but decryption and checks still run on the defaults.
  Config cfg = Defaults();
  if (root != nullptr) {
    applyEnvOverrides(*root, options);
    try {
      decodeInto(*root, cfg);
    } catch (const std::exception& e) {
      throw base::Error::Wrap("failed to unmarshal config", e);
    }
  }
  try {
    decryptPasswords(cfg);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to decrypt passwords", e);
  }
  try {
    validate(cfg);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("config validation failed", e);
  }
  return cfg;
}

}  // namespace

Config Load(const std::string& configPath, const LoadOptions& options) {
  std::string path = configPath;
  Node root;
  bool haveFile = false;
  try {
    // Only a path given by the caller has its extension checked. When the path is empty and the
    // search finds nothing, no file is read and the defaults are used; a given path that does not
    // exist is an error.
    if (!path.empty())
      checkExtension(path);
    else
      path = searchConfig(options);
    if (!path.empty()) {
      root = parseYAML(ReadConfigFile(path));
      haveFile = true;
    }
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to read config file", e);
  }
  return build(haveFile ? &root : nullptr, options);
}

// Empty text counts as a file without keys, so the result is the defaults after decryption and
// checks. Overrides have no effect then, since they need a key to replace.
Config LoadText(const std::string& text, const LoadOptions& options) {
  Node root;
  try {
    root = parseYAML(text);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to read config file", e);
  }
  return build(&root, options);
}

}  // namespace torvane::config
