#include "config/file_mapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/error.h"
#include "base/strconv.h"
#include "base/text.h"
#include "config/schema.h"
#include "crypto/crypto.h"

namespace torvane::config {
namespace {

using schema::Kind;

// The tag a scalar carries when it was written quoted; the dump writes
// such scalars quoted again, so a text never reads back as a number,
// switch or null.
constexpr char kTextTag[] = "!";

std::string realText(double v) {
  std::string s = base::ShortestText(v);
  if (s == "inf") return ".inf";
  if (s == "-inf") return "-.inf";
  if (s == "nan" || s == "-nan") return ".nan";
  return s;
}

YAML::Node text(const std::string& s) {
  YAML::Node n(s);
  n.SetTag(kTextTag);
  return n;
}

// What the file holds for redis.password: the "ENC:" form it was read in
// while the password is still the one that form opens to.
std::string storedRedisPassword(const Config& cfg) {
  const std::string& enc = cfg.Redis.EncryptedPassword;
  if (enc.empty()) return cfg.Redis.Password;
  try {
    if (crypto::Decrypt(enc) == cfg.Redis.Password) return enc;
  } catch (const std::exception&) {
    // Nothing is lost and nothing to report: a stored form that no longer
    // opens under this node's key is not the value in force, and the value
    // in force (what the operator set) is written, exactly as when the
    // stored form opens to another value.
  }
  return cfg.Redis.Password;
}

YAML::Node valueOf(const schema::Field& f, const Config& cfg) {
  switch (f.kind) {
    case Kind::Bool:
      return YAML::Node(f.Get<bool>(cfg));
    case Kind::Int:
      return YAML::Node(static_cast<long long>(f.Get<int64_t>(cfg)));
    case Kind::U16:
      return YAML::Node(static_cast<unsigned>(f.Get<uint16_t>(cfg)));
    case Kind::U32:
      return YAML::Node(static_cast<unsigned long long>(f.Get<uint32_t>(cfg)));
    case Kind::U64:
      return YAML::Node(static_cast<unsigned long long>(f.Get<uint64_t>(cfg)));
    case Kind::Float:
      return YAML::Node(realText(f.Get<double>(cfg)));
    case Kind::String:
      if (f.section == "redis" && f.key == "password") return text(storedRedisPassword(cfg));
      return text(f.Get<std::string>(cfg));
    case Kind::Strings: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& s : f.Get<std::vector<std::string>>(cfg)) seq.push_back(text(s));
      return seq;
    }
    case Kind::U32s: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (uint32_t v : f.Get<std::vector<uint32_t>>(cfg)) seq.push_back(static_cast<unsigned long long>(v));
      return seq;
    }
  }
  return YAML::Node();
}

size_t indexOf(std::string_view section, std::string_view key) {
  const auto fields = schema::Fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].section == section && fields[i].key == key) return i;
  throw base::Error("no configuration key " + std::string(section) + (section.empty() ? "" : ".") + std::string(key));
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar:
      if (n.Tag() == kTextTag) {
        out << YAML::DoubleQuoted << n.Scalar();
      } else {
        if (!n.Tag().empty() && n.Tag() != "?") out << YAML::VerbatimTag(n.Tag());
        out << n.Scalar();
      }
      return;
    case YAML::NodeType::Sequence:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      if (n.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
  }
}

// A line-by-line edit of a configuration file's text, for files written as
// block mappings of sections ("section:" at the start of a line, its keys
// indented below it). Lines keep a trailing "\r" of their own.
class TextEdit {
 public:
  explicit TextEdit(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) {
        lines_.push_back(text.substr(start));
        endsInNewline_ = false;
        break;
      }
      lines_.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    crlf_ = !lines_.empty() && !lines_[0].empty() && lines_[0].back() == '\r';
  }

  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      out += lines_[i];
      if (i + 1 < lines_.size() || endsInNewline_) out += '\n';
    }
    return out;
  }

  // Sets a top-level key (section empty) or a section's key to the value
  // text; false when the layout around it is not one this edit handles.
  bool Set(std::string_view section, std::string_view key, const std::string& value) {
    std::vector<Entry> top;
    if (!entriesOf(0, lines_.size(), 0, top)) return false;
    if (section.empty()) return setIn(top, 0, key, value, lines_.size());
    const Entry* sec = lastNamed(top, section);
    if (sec == nullptr) {
      append(std::string(section) + ":");
      append(std::string(indentUnit(top), ' ') + std::string(key) + ": " + value);
      return true;
    }
    // A section whose value sits on its own line (a scalar or a flow
    // mapping) is rewritten whole by the caller.
    if (!inlineValue(lines_[sec->line], sec->valueAt).empty()) return false;
    const size_t begin = sec->line + 1, end = sec->end + 1;
    size_t indent = 0;
    for (size_t i = begin; i < end; ++i) {
      if (!content(lines_[i])) continue;
      indent = indentOf(lines_[i]);
      break;
    }
    if (indent == 0) indent = indentUnit(top);
    std::vector<Entry> children;
    if (!entriesOf(begin, end, indent, children)) return false;
    return setIn(children, indent, key, value, sec->end + 1);
  }

 private:
  struct Entry {
    std::string key;
    size_t line = 0;     // of the key
    size_t valueAt = 0;  // after the key's ":"
    size_t end = 0;      // the last line of its value with content
  };

  static size_t indentOf(std::string_view l) {
    size_t n = 0;
    while (n < l.size() && l[n] == ' ') ++n;
    return n;
  }
  static std::string_view trimmedEnd(std::string_view l) {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    return l;
  }
  // A line with something besides blanks and a comment.
  static bool content(std::string_view l) {
    l = trimmedEnd(l);
    size_t i = indentOf(l);
    return i < l.size() && l[i] != '#';
  }
  // Where a comment starts on the line from `from` on (the "#" after a
  // blank, outside quotes); npos for none.
  static size_t commentAt(std::string_view l, size_t from) {
    char quote = 0;
    for (size_t i = from; i < l.size(); ++i) {
      char ch = l[i];
      if (quote != 0) {
        if (ch == quote) quote = 0;
        continue;
      }
      if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '#' && (i == from || l[i - 1] == ' ' || l[i - 1] == '\t')) {
        return i;
      }
    }
    return std::string_view::npos;
  }
  // The value written on the key's own line, without its comment.
  static std::string_view inlineValue(std::string_view l, size_t valueAt) {
    std::string_view v = l.substr(valueAt);
    v = v.substr(0, commentAt(v, 0));
    v = trimmedEnd(v);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
  }
  // "key: value" at the indent: the key and where its value starts.
  static std::optional<Entry> entryAt(std::string_view l, size_t line, size_t indent) {
    std::string_view rest = trimmedEnd(l).substr(indent);
    if (rest.empty() || std::string_view("-#[{&*!?|>%@`\"'").find(rest[0]) != std::string_view::npos) {
      return std::nullopt;
    }
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != ':') continue;
      if (i + 1 < rest.size() && rest[i + 1] != ' ' && rest[i + 1] != '\t') continue;
      std::string_view key = trimmedEnd(rest.substr(0, i));
      if (key.empty()) return std::nullopt;
      return Entry{std::string(key), line, indent + i + 1, line};
    }
    return std::nullopt;
  }
  // The entries of a block mapping at the indent within [begin, end): each
  // one's value runs over the lines indented deeper (and over "- " items at
  // its own indent, for a key with no value on its line).
  bool entriesOf(size_t begin, size_t end, size_t indent, std::vector<Entry>& out) const {
    for (size_t i = begin; i < end; ++i) {
      const std::string& l = lines_[i];
      if (!content(l)) continue;
      if (indent == 0 && i == 0 && trimmedEnd(l) == "---") continue;
      size_t in = indentOf(l);
      bool item = in == indent && l.compare(in, 1, "-") == 0;
      if (in > indent || (item && !out.empty() && inlineValue(lines_[out.back().line], out.back().valueAt).empty())) {
        if (out.empty()) return false;
        out.back().end = i;
        continue;
      }
      if (in < indent) return false;
      auto e = entryAt(l, i, indent);
      if (!e) return false;
      out.push_back(std::move(*e));
    }
    return true;
  }
  static const Entry* lastNamed(const std::vector<Entry>& entries, std::string_view name) {
    const Entry* found = nullptr;
    for (const auto& e : entries)
      if (base::EqualFold(e.key, name)) found = &e;
    return found;
  }
  // The indent the file uses for a section's keys (two when none shows).
  size_t indentUnit(const std::vector<Entry>& top) const {
    for (const auto& e : top) {
      for (size_t i = e.line + 1; i <= e.end; ++i) {
        if (content(lines_[i])) return indentOf(lines_[i]);
      }
    }
    return 2;
  }
  // Sets the key among the entries at the indent; a new one goes after
  // the last of them, or at `insertAt` when there is none.
  bool setIn(const std::vector<Entry>& entries, size_t indent, std::string_view key, const std::string& value,
             size_t insertAt) {
    const Entry* e = lastNamed(entries, key);
    if (e == nullptr) {
      const std::string line = std::string(indent, ' ') + std::string(key) + ": " + value + (crlf_ ? "\r" : "");
      if (indent == 0) {
        append(std::string(key) + ": " + value);
      } else {
        size_t at = entries.empty() ? insertAt : entries.back().end + 1;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), line);
      }
      return true;
    }
    std::string& l = lines_[e->line];
    const bool cr = !l.empty() && l.back() == '\r';
    std::string_view body = std::string_view(l).substr(0, l.size() - (cr ? 1 : 0));
    // The comment of the key's line stays, with the blanks before it.
    std::string comment;
    if (size_t at = commentAt(body, e->valueAt); at != std::string_view::npos) {
      size_t from = at;
      while (from > e->valueAt && (body[from - 1] == ' ' || body[from - 1] == '\t')) --from;
      comment = std::string(body.substr(from));
    }
    l = std::string(body.substr(0, e->valueAt)) + " " + value + comment + (cr ? "\r" : "");
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(e->line) + 1,
                 lines_.begin() + static_cast<std::ptrdiff_t>(e->end) + 1);
    return true;
  }
  void append(const std::string& line) {
    lines_.push_back(line + (crlf_ ? "\r" : ""));
    endsInNewline_ = true;
  }

  std::vector<std::string> lines_;
  bool endsInNewline_ = true;
  bool crlf_ = false;
};

// The value as it stands on one line: a text quoted, a list in brackets.
std::string oneLine(const YAML::Node& value) {
  YAML::Emitter out;
  if (value.IsSequence() || value.IsMap()) out << YAML::Flow;
  emit(out, value);
  if (!out.good()) throw base::Error("marshal config: " + out.GetLastError());
  return out.c_str();
}

// Whether two documents read alike: the same keys in the same order, the
// same values, texts quoted where the other's are.
bool sameDocument(const YAML::Node& a, const YAML::Node& b) {
  auto kind = [](const YAML::Node& n) { return n.IsDefined() ? n.Type() : YAML::NodeType::Null; };
  if (kind(a) != kind(b)) return false;
  switch (kind(a)) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return true;
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && (a.Tag() == kTextTag) == (b.Tag() == kTextTag);
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin(), ib = b.begin();
      for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (a.IsMap() ? !sameDocument(ia->first, ib->first) || !sameDocument(ia->second, ib->second)
                      : !sameDocument(*ia, *ib)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::string ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw base::Error::FromErrno("open " + path, errno);
  if (!S_ISREG(st.st_mode)) throw base::Error("open " + path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw base::Error::FromErrno("open " + path, errno);
  std::string out;
  try {
    // Replaced between the two looks: the open file is what counts.
    if (::fstat(fd, &st) != 0) throw base::Error::FromErrno("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) throw base::Error("open " + path + ": not a regular file");
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::Error::FromErrno("read " + path, errno);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return out;
}

std::optional<std::string> ReadConfigText(const std::string& path) {
  try {
    return ReadConfigFile(path);
  } catch (const base::Error& e) {
    if (e.Is(ENOENT) || e.Is(ENOTDIR)) return std::nullopt;
    throw;
  }
}

YAML::Node ParseConfigMapping(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw base::Error("the configuration file is not valid YAML: " + e.msg);
  }
  if (!doc.IsDefined() || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) throw base::Error("the configuration file does not hold a mapping of keys");
  return doc;
}

std::string DumpConfigMapping(const YAML::Node& doc) {
  YAML::Emitter out;
  out.SetIndent(2);
  emit(out, doc);
  if (!out.good()) throw base::Error("marshal config: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

std::string ConfigKeyIn(const YAML::Node& map, std::string_view name) {
  // The loader merges keys that differ only in case, the later one
  // winning; so the last of them is the one to set.
  std::string found(name);
  if (map.IsMap()) {
    for (const auto& kv : map) {
      if (kv.first.IsScalar() && base::EqualFold(kv.first.Scalar(), name)) found = kv.first.Scalar();
    }
  }
  return found;
}

YAML::Node ConfigSectionOf(YAML::Node& doc, std::string_view name) {
  const std::string key = ConfigKeyIn(doc, name);
  if (!doc[key].IsMap()) doc[key] = YAML::Node(YAML::NodeType::Map);
  return doc[key];
}

void SetConfigKey(YAML::Node& map, std::string_view key, const YAML::Node& value) {
  map[ConfigKeyIn(map, key)] = value;
}

FileKeys::FileKeys() : set_(schema::Fields().size(), false) {}

void FileKeys::Set(std::string_view section, std::string_view key) { set_[indexOf(section, key)] = true; }

void FileKeys::Unset(std::string_view section, std::string_view key) { set_[indexOf(section, key)] = false; }

void FileKeys::SetAll() { set_.assign(set_.size(), true); }

bool FileKeys::Has(std::string_view section, std::string_view key) const { return set_[indexOf(section, key)]; }

void FileKeys::ApplyTo(YAML::Node& doc, const Config& cfg) const {
  if (!doc.IsMap()) doc = YAML::Node(YAML::NodeType::Map);
  const auto fields = schema::Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!set_[i]) continue;
    const auto& f = fields[i];
    if (f.section.empty()) {
      SetConfigKey(doc, f.key, valueOf(f, cfg));
      continue;
    }
    YAML::Node section = ConfigSectionOf(doc, f.section);
    SetConfigKey(section, f.key, valueOf(f, cfg));
  }
}

std::optional<std::string> FileKeys::EditText(const std::string& text, const Config& cfg,
                                              const YAML::Node& want) const {
  try {
    TextEdit edit(text);
    const auto fields = schema::Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!set_[i]) continue;
      const auto& f = fields[i];
      if (!edit.Set(f.section, f.key, oneLine(valueOf(f, cfg)))) return std::nullopt;
    }
    std::string out = edit.Text();
    if (!sameDocument(ParseConfigMapping(out), want)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    // Whatever the edit could not read is left to the whole mapping's dump.
    return std::nullopt;
  }
}

}  // namespace torvane::config
