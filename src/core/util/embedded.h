#pragma once
// Files compiled into the library, returned byte for byte.
#include <string_view>

namespace korvex::embedded {
std::string_view builtin_default_toml();  // config/default.toml
std::string_view builtin_en_json();       // locales/en.json
}  // namespace korvex::embedded
