#pragma once
// How severe a security finding or a risky file type is. Lower is more
// severe: severities sort and compare by value.
//
// The configuration writes severities as text, and the report keeps that text
// as written; the enumeration is what the text ranks as. Any text other than
// "high", "medium" and "low" ranks as `info`, after low: so do the
// informational findings for a platform's default paths.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvex {

enum class Severity : std::uint8_t { high = 0, medium = 1, low = 2, info = 3 };

// The written form: "high", "medium", "low", "info".
constexpr std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::high: return "high";
    case Severity::medium: return "medium";
    case Severity::low: return "low";
    case Severity::info: return "info";
  }
  return "info";
}

// Exactly one of the written forms, byte for byte; anything else is none.
constexpr std::optional<Severity> parse_severity(std::string_view text) {
  for (Severity s : {Severity::high, Severity::medium, Severity::low, Severity::info}) {
    if (text == severity_name(s)) return s;
  }
  return std::nullopt;
}

// What a written severity ranks as: itself when it is one of the written
// forms, `info` for any other text.
constexpr Severity severity_of(std::string_view text) { return parse_severity(text).value_or(Severity::info); }

// What a written severity counts as where low and below count alike: high,
// medium, or low for "low", "info" and any other text. The gate on security
// findings counts so, that its lowest setting fails on any finding at all;
// and so do risky file types, which past medium order by frequency alone.
constexpr Severity low_or_above(std::string_view text) {
  const Severity severity = severity_of(text);
  return severity < Severity::low ? severity : Severity::low;
}

// The sort rank: high 0, medium 1, low 2, info (and any other text) 3.
constexpr int severity_rank(Severity severity) { return static_cast<int>(severity); }
constexpr int severity_rank(std::string_view text) { return severity_rank(severity_of(text)); }

}  // namespace korvex
