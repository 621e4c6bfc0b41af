// A console redirect's location as its user reads it: a toast whose text is
// not a fixed message travels as a code that only the page, fetched with
// the session that caused it, turns back into its text. Tests that name the
// outcome of an action compare this form.
#pragma once

#include <functional>
#include <initializer_list>
#include <regex>
#include <string>

#include "base/text.h"
#include "form_body.h"
#include "http/client.h"
#include "web/format.h"

namespace torvane::testing {

// The text the page put on its toast container for that kind ("error" or
// "success"); empty when none.
inline std::string ToastOnPage(const std::string& body, const std::string& kind) {
  std::smatch m;
  const std::regex re("data-toast-" + kind + "=\"([^\"]*)\"");
  if (!std::regex_search(body, m, re)) return "";
  return UnescapeHTML(m[1]);
}

// The location with a coded toast replaced by its text, query-escaped as
// the action wrote it; fetch answers a page's body for a location.
inline std::string ReadableLocation(const std::string& location,
                                    const std::function<std::string(const std::string&)>& fetch) {
  for (const char* k : {"error", "success"}) {
    const std::string kind = k;
    const std::string key = kind + "=~";
    size_t at = location.find(key);
    if (at == std::string::npos || (at > 0 && location[at - 1] != '?' && location[at - 1] != '&')) continue;
    size_t end = location.find('&', at);
    std::string text = ToastOnPage(fetch(location), kind);
    return location.substr(0, at) + kind + "=" + web::QueryEscape(text) +
           (end == std::string::npos ? std::string() : location.substr(end));
  }
  return location;
}

// The answer with the locations of its redirect (Location, HX-Redirect)
// in their readable form.
inline http::Response WithReadableToasts(http::Response r,
                                         const std::function<std::string(const std::string&)>& fetch) {
  for (auto& [name, value] : r.Header) {
    if (base::EqualFold(name, "Location") || base::EqualFold(name, "HX-Redirect")) {
      value = ReadableLocation(value, fetch);
    }
  }
  return r;
}

}  // namespace torvane::testing
