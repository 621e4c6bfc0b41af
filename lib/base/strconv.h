// Text to value conversions for settings and command-line values.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// "1", "t", "T", "TRUE", "true", "True" and their false forms ("0", "f",
// ...); nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace base
