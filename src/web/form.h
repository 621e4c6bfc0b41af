// Reading the console's URL-encoded form posts.
//
// A form is read once into its fields, in the order posted; a field posted
// more than once keeps every value (the setup wizard's repeated prefix
// rows). The readers below turn one posted text into a value and say
// whether it reads at all; what a page does with a value that does not
// read (usually: leave the setting as it is) is the page's rule.
//
//   FormValues form = FormValues::FromRequest(c);
//   if (auto port = ReadInteger(form.Get("api_port"))) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/masking.h"

namespace http {
class Context;
}

namespace torvane::web {

// What the console shows for a non-empty secret, and what a form posts
// back for a secret the operator left alone.
using config::kSecretMask;

class FormValues {
 public:
  FormValues() = default;
  // "a=1&b=x+y" as the browser encodes a form.
  static FormValues Parse(std::string_view body);
  // The request body when it is a URL-encoded form; no fields otherwise.
  static FormValues FromRequest(const http::Context& c);

  // The first value of the field; none when it was not posted.
  std::optional<std::string> Get(std::string_view name) const;
  // Every value of the field, in the order posted.
  std::vector<std::string> All(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The text split at every comma, each item trimmed of surrounding white
// space, empty items dropped.
std::vector<std::string> splitAndTrim(std::string_view text);

// ---- readers of the configuration editor ---------------------------------
// A text that is posted and not empty.
std::optional<std::string> ReadText(const std::optional<std::string>& posted);
// As ReadText, and not the secret mask.
std::optional<std::string> ReadSecret(const std::optional<std::string>& posted);
// True exactly for "on" (a browser posts a checked box as "on" and leaves
// an unchecked one out).
bool ReadCheckbox(const std::optional<std::string>& posted);
// A decimal integer at the start of the text: leading blanks, an optional
// sign, digits; what follows the digits is ignored. None when there are no
// digits or the value does not fit 64 bits.
std::optional<int64_t> ReadInteger(const std::optional<std::string>& posted);
// As ReadInteger without a sign.
std::optional<uint64_t> ReadUnsigned(const std::optional<std::string>& posted);
// A decimal number at the start of the text (leading blanks, the longest
// run that reads as a finite number: sign, digits, fraction, exponent).
std::optional<double> ReadNumber(const std::optional<std::string>& posted);
// splitAndTrim of the text; empty when it is absent or empty.
std::vector<std::string> ReadList(const std::optional<std::string>& posted);
// Comma-separated items read as unsigned 32-bit numbers (ReadUnsigned of
// each trimmed item); items that do not read or do not fit are dropped.
std::vector<uint32_t> ReadUint32List(const std::optional<std::string>& posted);

// ---- strict readers of the setup wizard ----------------------------------
// The whole text is decimal digits and fits 32 bits.
std::optional<uint32_t> ParseUint32Digits(std::string_view text);
// The whole text is a decimal integer with an optional sign that fits 64
// bits.
std::optional<int64_t> ParseInt64Text(std::string_view text);

}  // namespace torvane::web
