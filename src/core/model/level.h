#pragma once
// The level of an issue. Lower is worse: levels sort and compare by value.

#include <cstdint>
#include <string_view>

namespace korvex {

enum class Level : std::uint8_t { error = 0, warning = 1, info = 2 };

// The written form used in configuration and JSON: "error", "warning", "info";
// any other held value reads as "info".
constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
  }
  return "info";
}

}  // namespace korvex
