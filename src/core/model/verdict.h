#pragma once
// A crawler's access to the site, as the report gives it for each crawler.

#include <cstdint>
#include <string_view>

namespace korvex {

enum class Verdict : std::uint8_t { open = 0, partial = 1, blocked = 2 };

// "open", "partial", "blocked".
constexpr std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::open: return "open";
    case Verdict::partial: return "partial";
    case Verdict::blocked: return "blocked";
  }
  return "open";
}

}  // namespace korvex
