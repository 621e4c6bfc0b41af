#include "web/templates.h"

#include <kainjow/mustache.hpp>

#include <regex>
#include <sstream>

#include "base/error.h"

namespace torvane::web {

namespace mu = kainjow::mustache;

namespace {

constexpr std::string_view kPartialDir = "partials/";
constexpr std::string_view kExt = ".html";

// The view model as Mustache data. Numbers become their JSON text; null
// becomes false, so a missing value is an empty section and shows nothing.
mu::data toData(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (const auto& [k, v] : j.items()) d.set(k, toData(v));
      return d;
    }
    case base::Json::value_t::array: {
      mu::data d{mu::data::type::list};
      for (const auto& v : j) d.push_back(toData(v));
      return d;
    }
    case base::Json::value_t::string:
      return mu::data{j.get<std::string>()};
    case base::Json::value_t::boolean:
      return mu::data{j.get<bool>() ? mu::data::type::bool_true : mu::data::type::bool_false};
    case base::Json::value_t::null:
      return mu::data{mu::data::type::bool_false};
    default:
      return mu::data{j.dump(-1, ' ', false, base::Json::error_handler_t::replace)};
  }
}

// Looks fragments up in the set (and "content" as the page being shown);
// a name the set lacks is noted, so the render fails instead of leaving a
// hole in the page.
class viewContext final : public mu::basic_context<std::string> {
 public:
  viewContext(const mu::data* root, const std::map<std::string, mu::data>& partials, const mu::data* content)
      : inner_(root), partials_(partials), content_(content) {}

  void push(const mu::data* d) override { inner_.push(d); }
  void pop() override { inner_.pop(); }
  const mu::data* get(const std::string& name) const override { return inner_.get(name); }
  const mu::data* get_partial(const std::string& name) const override {
    if (name == "content" && content_) return content_;
    auto it = partials_.find(name);
    if (it != partials_.end()) return &it->second;
    missing_ = name;
    return nullptr;
  }
  const std::string& missing() const { return missing_; }

 private:
  mu::context<std::string> inner_;
  const std::map<std::string, mu::data>& partials_;
  const mu::data* content_;
  mutable std::string missing_;
};

void checkTemplate(const std::string& name, const std::string& text) {
  if (text.find("{{{") != std::string::npos || std::regex_search(text, std::regex(R"(\{\{\s*&)"))) {
    throw base::Error("template " + name + ": unescaped output is not allowed");
  }
  mu::mustache tmpl{text};
  if (!tmpl.is_valid()) throw base::Error("template " + name + ": " + tmpl.error_message());
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The fragment data of the set, rebuilt per render: Mustache data holds its
// text by value and is cheap to copy next to the parse it feeds.
std::map<std::string, mu::data> partialData(const std::map<std::string, std::string>& partials) {
  std::map<std::string, mu::data> out;
  for (const auto& [name, text] : partials) out.emplace(name, mu::data{text});
  return out;
}

}  // namespace

TemplateSet::TemplateSet(const http::EmbeddedFS& fs) {
  for (const std::string& path : fs.Paths()) {
    if (!endsWith(path, kExt)) continue;
    std::string text(*fs.Read(path));
    if (path.rfind(kPartialDir, 0) == 0) {
      std::string name = path.substr(kPartialDir.size(), path.size() - kPartialDir.size() - kExt.size());
      if (name.find('/') != std::string::npos) continue;
      checkTemplate(path, text);
      partials_[name] = std::move(text);
    } else if (path.find('/') == std::string::npos) {
      checkTemplate(path, text);
      if (path == "base.html") {
        layout_ = std::move(text);
      } else {
        pages_[path] = std::move(text);
      }
    }
  }
  if (layout_.empty()) throw base::Error("templates: base.html is missing");
  // Every fragment a template names must exist.
  static const std::regex include(R"(\{\{>\s*([A-Za-z0-9_.-]+)\s*\}\})");
  auto checkIncludes = [this](const std::string& name, const std::string& text) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), include); it != std::sregex_iterator(); ++it) {
      std::string ref = (*it)[1];
      if (ref != "content" && !partials_.count(ref)) {
        throw base::Error("template " + name + ": unknown fragment " + ref);
      }
    }
  };
  checkIncludes("base.html", layout_);
  for (const auto& [n, t] : pages_) checkIncludes(n, t);
  for (const auto& [n, t] : partials_) checkIncludes(n, t);
}

bool TemplateSet::IsDocument(const std::string& page) const {
  auto it = pages_.find(page);
  return it != pages_.end() && it->second.rfind("<!DOCTYPE", 0) == 0;
}

std::vector<std::string> TemplateSet::PageNames() const {
  std::vector<std::string> out;
  for (const auto& [n, t] : pages_) out.push_back(n);
  return out;
}

std::string TemplateSet::renderText(const std::string& text, const std::string* content, const base::Json& data) const {
  mu::mustache tmpl{text};
  if (!tmpl.is_valid()) throw base::Error(tmpl.error_message());
  mu::data root = toData(data);
  mu::data contentData{content ? *content : std::string()};
  auto partials = partialData(partials_);
  viewContext ctx(&root, partials, content ? &contentData : nullptr);
  std::ostringstream out;
  tmpl.render(ctx, out);
  if (!tmpl.is_valid()) throw base::Error(tmpl.error_message());
  if (!ctx.missing().empty()) throw base::Error("unknown fragment " + ctx.missing());
  return out.str();
}

std::string TemplateSet::RenderPage(const std::string& page, const base::Json& data) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) throw base::Error("template not found: " + page);
  if (IsDocument(page)) return renderText(it->second, nullptr, data);
  return renderText(layout_, &it->second, data);
}

std::string TemplateSet::RenderPartial(const std::string& name, const base::Json& data) const {
  std::string key = endsWith(name, kExt) ? name.substr(0, name.size() - kExt.size()) : name;
  auto it = partials_.find(key);
  if (it == partials_.end()) throw base::Error("template not found: " + name);
  return renderText(it->second, nullptr, data);
}

}  // namespace torvane::web
