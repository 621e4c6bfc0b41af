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

}  // namespace torvane::config
