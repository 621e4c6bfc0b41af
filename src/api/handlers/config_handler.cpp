#include "api/handlers/config_handler.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "config/check.h"
#include "config/masking.h"
#include "config/schema.h"

namespace torvane::api::handlers {

namespace {

using config::schema::Kind;

// "Redis.Password" -> ("Redis", "Password"); "Mode" -> ("", "Mode").
std::pair<std::string_view, std::string_view> splitMember(std::string_view m) {
  size_t dot = m.find('.');
  if (dot == std::string_view::npos) return {"", m};
  return {m.substr(0, dot), m.substr(dot + 1)};
}

base::Json valueOf(const config::schema::Field& f, const config::Config& cfg) {
  switch (f.kind) {
    case Kind::Bool:
      return f.Get<bool>(cfg);
    case Kind::Int:
      return f.Get<int64_t>(cfg);
    case Kind::Float:
      return base::RealOrZero(f.Get<double>(cfg));
    case Kind::U16:
      return f.Get<uint16_t>(cfg);
    case Kind::U32:
      return f.Get<uint32_t>(cfg);
    case Kind::U64:
      return f.Get<uint64_t>(cfg);
    case Kind::String:
      return f.Get<std::string>(cfg);
    case Kind::Strings: {
      const auto& v = f.Get<std::vector<std::string>>(cfg);
      return v.empty() ? base::Json(nullptr) : base::Json(v);
    }
    case Kind::U32s: {
      const auto& v = f.Get<std::vector<uint32_t>>(cfg);
      return v.empty() ? base::Json(nullptr) : base::Json(v);
    }
  }
  return nullptr;
}

std::string fileKey(const config::schema::Field& f) {
  return f.section.empty() ? std::string(f.key) : std::string(f.section) + "." + std::string(f.key);
}

// What a field of `kind` takes, for the refusal of a value of another type
// or one that does not fit: "an integer from 1 to 65535", "true or false".
std::string takes(const config::schema::Field& f) {
  auto integers = [](auto lo, auto hi) {
    return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
  };
  switch (f.kind) {
    case Kind::Bool:
      return "true or false";
    case Kind::Int:
      if (f.Ranged() && f.max == std::numeric_limits<int64_t>::max())
        return "an integer of " + std::to_string(f.min) + " or more";
      return integers(f.min, f.max);
    case Kind::Float:
      if (!f.Bounded()) return "a number";
      return std::string("a number ") + (f.lowIncluded ? "from " : "") + f.Takes();
    case Kind::U16:
      return integers(0, std::numeric_limits<uint16_t>::max());
    case Kind::U32:
      return integers(0, std::numeric_limits<uint32_t>::max());
    case Kind::U64:
      return integers(0, std::numeric_limits<uint64_t>::max());
    case Kind::String:
      return f.oneOf.empty() ? "a text" : f.Takes();
    case Kind::Strings:
      return "a list of texts";
    case Kind::U32s:
      return "a list of integers from 0 to " + std::to_string(std::numeric_limits<uint32_t>::max());
  }
  return "";
}

// The posted value as the refusal shows it: its JSON, cut short.
std::string shownValue(const base::Json& v) {
  constexpr size_t kShown = 40;
  std::string text = base::Dump(v);
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// A value of the wrong type, or one that does not fit the field.
struct WrongValue {};

template <class T>
T unsignedOf(const base::Json& v) {
  if (!v.is_number_integer() || !v.is_number_unsigned()) throw WrongValue{};  // negative or no integer
  uint64_t u = v.get<uint64_t>();
  if (u > std::numeric_limits<T>::max()) throw WrongValue{};
  return static_cast<T>(u);
}

void assign(const config::schema::Field& f, const base::Json& v, config::Config& cfg) {
  if (v.is_null()) {
    // null clears a list and leaves a scalar as it is.
    if (f.kind == Kind::Strings) f.Get<std::vector<std::string>>(cfg).clear();
    if (f.kind == Kind::U32s) f.Get<std::vector<uint32_t>>(cfg).clear();
    return;
  }
  switch (f.kind) {
    case Kind::Bool:
      if (!v.is_boolean()) throw WrongValue{};
      f.Get<bool>(cfg) = v.get<bool>();
      return;
    case Kind::Int:
      if (!v.is_number_integer()) throw WrongValue{};
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw WrongValue{};
      f.Get<int64_t>(cfg) = v.get<int64_t>();
      return;
    case Kind::Float:
      if (!v.is_number()) throw WrongValue{};
      f.Get<double>(cfg) = v.get<double>();
      return;
    case Kind::U16:
      f.Get<uint16_t>(cfg) = unsignedOf<uint16_t>(v);
      return;
    case Kind::U32:
      f.Get<uint32_t>(cfg) = unsignedOf<uint32_t>(v);
      return;
    case Kind::U64:
      f.Get<uint64_t>(cfg) = unsignedOf<uint64_t>(v);
      return;
    case Kind::String:
      if (!v.is_string()) throw WrongValue{};
      f.Get<std::string>(cfg) = v.get<std::string>();
      return;
    case Kind::Strings: {
      if (!v.is_array()) throw WrongValue{};
      std::vector<std::string> out;
      for (const auto& e : v) {
        if (!e.is_string()) throw WrongValue{};
        out.push_back(e.get<std::string>());
      }
      f.Get<std::vector<std::string>>(cfg) = std::move(out);
      return;
    }
    case Kind::U32s: {
      if (!v.is_array()) throw WrongValue{};
      std::vector<uint32_t> out;
      for (const auto& e : v) out.push_back(unsignedOf<uint32_t>(e));
      f.Get<std::vector<uint32_t>>(cfg) = std::move(out);
      return;
    }
  }
}

// Whether `name` is a section of the record, or a member of `section` ("" for
// the top level), without regard to case.
bool knownMember(std::string_view section, std::string_view name, bool asSection) {
  for (const auto& f : config::schema::Fields()) {
    auto [sec, member] = splitMember(f.member);
    if (asSection ? !sec.empty() && base::EqualFold(sec, name)
                  : base::EqualFold(sec, section) && base::EqualFold(member, name))
      return true;
  }
  return false;
}

// The members of the body that name no setting, as "Section.Member".
std::vector<std::string> unknownMembers(const base::Json& body) {
  std::vector<std::string> out;
  for (auto top = body.begin(); top != body.end(); ++top) {
    if (knownMember("", top.key(), false)) continue;
    if (!knownMember("", top.key(), true)) {
      out.push_back(top.key());
      continue;
    }
    if (!top->is_object()) continue;
    for (auto m = top->begin(); m != top->end(); ++m)
      if (!knownMember(top.key(), m.key(), false)) out.push_back(top.key() + "." + m.key());
  }
  return out;
}

// A posted secret that is empty or the mask keeps the running value;
// returns whether it did.
bool keepSecret(std::string& posted, const std::string& running) {
  if (!posted.empty() && posted != kSecretMask) return false;
  posted = running;
  return true;
}

bool isAdmin(const http::Context& c) {
  if (const auto* role = c.GetAs<std::string>("api_key_role")) return *role == "admin";
  if (const auto* role = c.GetAs<std::string>("session_role")) return *role == "admin";
  return false;
}

}  // namespace

base::Json ConfigToJSON(const config::Config& cfg) {
  base::Json out = base::Json::object();
  for (const auto& f : config::schema::Fields()) {
    auto [section, name] = splitMember(f.member);
    if (section.empty()) {
      out[std::string(name)] = valueOf(f, cfg);
    } else {
      out[std::string(section)][std::string(name)] = valueOf(f, cfg);
    }
  }
  return out;
}

std::vector<std::string> MergeConfigJSON(const base::Json& body, config::Config& cfg) {
  if (!body.is_object()) throw base::Error("the body is not a JSON object of settings");
  // Every value that does not fit its setting, named as the range and set
  // refusals name it, with what the setting takes.
  std::vector<std::string> problems;
  std::vector<std::string_view> badSections;
  for (const auto& f : config::schema::Fields()) {
    auto [section, name] = splitMember(f.member);
    const base::Json* holder = &body;
    if (!section.empty()) {
      holder = base::MemberFold(body, section);
      if (!holder || holder->is_null()) continue;
      if (!holder->is_object()) {
        if (std::find(badSections.begin(), badSections.end(), f.section) == badSections.end()) {
          badSections.push_back(f.section);
          problems.push_back(std::string(f.section) + ": " + shownValue(*holder) + " is not an object of settings");
        }
        continue;
      }
    }
    const base::Json* v = base::MemberFold(*holder, name);
    if (!v) continue;
    try {
      assign(f, *v, cfg);
    } catch (const WrongValue&) {
      problems.push_back(fileKey(f) + ": " + shownValue(*v) + " is not " + takes(f));
    }
  }
  if (!problems.empty()) throw base::Error(config::ValidationText(problems));
  return unknownMembers(body);
}

base::Json SaveAnswer(const std::vector<std::string>& restart) {
  base::Json out = base::Json::object();
  if (restart.empty()) {
    out["message"] = "Configuration saved. The changes are in force.";
    out["restart_required"] = false;
    return out;
  }
  out["message"] =
      "Configuration saved. Restart the node for these settings to take effect: " + base::Join(restart, ", ");
  out["restart_required"] = true;
  out["restart_settings"] = restart;
  return out;
}

ConfigHandler::ConfigHandler(logging::Logger logger, config::ConfigSource config,
                             std::shared_ptr<config::SavePath> file)
    : logger_(std::move(logger)), config_(std::move(config)), file_(std::move(file)) {}

void ConfigHandler::Get(http::Context& c) const { c.JSON(200, ConfigToJSON(config::Masked(*config_.Current()))); }

void ConfigHandler::Update(http::Context& c) const {
  if (!isAdmin(c)) {
    c.AbortWithError(403, "Permission denied");
    return;
  }
  if (!file_->HasPath()) {
    c.AbortWithError(400, "No config file path configured");
    return;
  }
  auto body = base::TryParse(c.Body());
  if (!body) {
    c.AddError("malformed JSON");
    c.AbortWithError(400, "Invalid configuration");
    return;
  }

  // A refusal of the body itself, thrown out of the save so that nothing
  // is published.
  struct Refusal : base::Error {
    using base::Error::Error;
  };
  std::vector<std::string> restart;
  try {
    restart = file_->Save([&](config::Config& next, config::FileKeys& keys) {
      const config::Config running = next;
      // A secret the body leaves out is kept as one posted empty is, so it
      // is known which secrets the poster gave.
      for (std::string* secret :
           {&next.Redis.Password, &next.Peer.SharedKey, &next.Mesh.EncryptionKey, &next.Signatures.AIAPIKey})
        secret->clear();
      std::vector<std::string> unknown;
      try {
        unknown = MergeConfigJSON(*body, next);
      } catch (const std::exception& e) {
        throw Refusal{std::string("Invalid configuration: ") + e.what()};
      }
      if (!unknown.empty()) {
        std::string names;
        for (const auto& n : unknown) names += (names.empty() ? "" : ", ") + n;
        throw Refusal{"Unknown configuration members: " + names};
      }
      config::KeptSecrets kept;
      kept.redisPassword = keepSecret(next.Redis.Password, running.Redis.Password);
      keepSecret(next.Peer.SharedKey, running.Peer.SharedKey);
      keepSecret(next.Mesh.EncryptionKey, running.Mesh.EncryptionKey);
      kept.aiAPIKey = keepSecret(next.Signatures.AIAPIKey, running.Signatures.AIAPIKey);
      std::vector<std::string> problems = config::UnmaskURLs(next, running, config::SettingName::Member);
      for (auto& p : config::MovedSecretProblems(running, next, kept)) problems.push_back(std::move(p));
      if (!problems.empty()) throw config::SaveError::Invalid(std::move(problems));
      // A password replaced by a new one must not be written back in its old
      // encrypted form.
      if (next.Redis.Password != running.Redis.Password) next.Redis.EncryptedPassword.clear();
      keys.SetAll();
    });
  } catch (const Refusal& r) {
    c.AbortWithError(400, r.Text());
    return;
  } catch (const config::SaveError& e) {
    using Stage = config::SaveError::Stage;
    switch (e.stage()) {
      case Stage::NoPath:
        c.AbortWithError(400, "No config file path configured");
        return;
      case Stage::Invalid:
        c.AbortWithError(400, std::string("Invalid configuration: ") + e.what());
        return;
      case Stage::Read:
        logger_.Error("Failed to read config file", {logging::Err(e)});
        c.AbortWithError(500, "Failed to read configuration file");
        return;
      case Stage::Missing:
        logger_.Error("Failed to read config file", {logging::Err(e)});
        c.AbortWithError(500, std::string("Nothing was saved: ") + e.what());
        return;
      case Stage::Marshal:
        logger_.Error("Failed to marshal config", {logging::Err(e)});
        c.AbortWithError(500, "Failed to marshal configuration");
        return;
      case Stage::Write:
        logger_.Error("Failed to write config file", {logging::Err(e)});
        c.AbortWithError(500, "Failed to write configuration file");
        return;
    }
    throw;
  }
  logger_.Info("Configuration updated", {logging::String("path", file_->Path())});
  c.JSON(200, SaveAnswer(restart));
}

void ConfigHandler::RegisterRoutes(http::RouterGroup& v1) const {
  registerRoutes(v1, *this,
                 {
                     {"GET", "/config", &ConfigHandler::Get},
                     {"PUT", "/config", &ConfigHandler::Update},
                 });
}

}  // namespace torvane::api::handlers
