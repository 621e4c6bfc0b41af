// Text to value conversions for settings and command-line values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// "1", "t", "T", "TRUE", "true", "True" and their false forms ("0", "f",
// ...); nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s);

// A real number in the fewest digits that read back as the same value
// (3.25, 52.520008, 1e+20), as a configuration file or a message shows it.
std::string ShortestText(double v);

}  // namespace base
