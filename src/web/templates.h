// The console's templates: logic-less Mustache over a JSON view model.
//
// The tree holds "base.html" (the layout), the pages "*.html" and the
// fragments "partials/*.html". Every template can include any fragment by
// its file name without ".html" ({{> topbar_stats}}); the layout includes
// the page through the partial "content". A page whose text begins with
// "<!DOCTYPE" is a whole document and is rendered without the layout.
//
// Every value is HTML-escaped where it lands ({{name}}); the set refuses
// templates that use unescaped output ({{{ }}} or {{& }}), so no view
// text can become markup. Sections take booleans and lists computed by the
// handler; a JSON null or false is an empty section, a string is always
// shown as text.
//
// Templates are checked once when the set is built: one that does not
// parse, or that names a fragment the set lacks, is a build defect and
// throws. Rendering is safe from many threads at once (each render works
// on its own parse of the text; the set itself is read-only).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/embed.h"

namespace torvane::web {

class TemplateSet {
 public:
  explicit TemplateSet(const http::EmbeddedFS& fs);

  bool HasPage(const std::string& page) const { return pages_.count(page) > 0; }
  bool IsDocument(const std::string& page) const;
  bool HasPartial(const std::string& name) const { return partials_.count(name) > 0; }
  std::vector<std::string> PageNames() const;

  // The page inside the layout (or alone when it is a whole document).
  // Throws base::Error when the page is unknown or rendering fails.
  std::string RenderPage(const std::string& page, const base::Json& data) const;
  // A fragment by name ("topbar_stats" or "topbar_stats.html").
  std::string RenderPartial(const std::string& name, const base::Json& data) const;

 private:
  std::string renderText(const std::string& text, const std::string* content, const base::Json& data) const;

  std::map<std::string, std::string> pages_;     // "dashboard.html" -> text
  std::map<std::string, std::string> partials_;  // "topbar_stats" -> text
  std::string layout_;
};

}  // namespace torvane::web
