#pragma once
// What many engine tests share: the built-in English dictionary, parsing with
// it, the shipped default rules (compiled once, or anew over a user TOML),
// and the short note texts the reconnaissance tests expect.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>

#include "config/loader.h"
#include "i18n/locale.h"
#include "model/robots.h"
#include "parser/parser.h"

namespace korvex::testing {

// The built-in English dictionary, built once.
inline const LocalePtr& english_locale() {
  static const LocalePtr* const locale = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *locale;
}

inline const Locale& english() { return *english_locale(); }

inline ParsedRobots parse_english(std::string_view text) { return parse_robots(text, english_locale()); }

// The shipped default rules, compiled once.
inline const CompiledConfig& default_config() {
  static const CompiledConfigPtr* const config = new CompiledConfigPtr(load_config(std::nullopt).value());
  return **config;
}

// The default rules with `user_toml` merged over them, loaded anew; null (and
// a failed expectation) when they do not load.
inline CompiledConfigPtr config_over(std::optional<std::string_view> user_toml) {
  auto loaded = load_config(user_toml);
  EXPECT_TRUE(loaded.ok()) << loaded.error();
  return loaded.ok() ? *loaded : nullptr;
}

// The English texts of the notes the comment and host steps write, so the
// expectations do not depend on what the built-in dictionary holds.
inline constexpr std::string_view kReconNotesJson = R"({
  "recon.comments.ip.private": "private range",
  "recon.comments.ip.public": "public address",
  "recon.comments.date.yearsAhead": {"one": "{n} year ahead: an upcoming launch or embargo", "other": "{n} years ahead: an upcoming launch or embargo"},
  "recon.comments.date.daysAhead": {"one": "{n} day ahead: an upcoming launch or embargo", "other": "{n} days ahead: an upcoming launch or embargo"},
  "recon.comments.date.yearsOld": {"one": "{n} year old", "other": "{n} years old"},
  "recon.hosts.privateIp": "private IP"
})";

inline const Locale& recon_notes_locale() {
  static const Locale* const locale = new Locale(locale_from_json("en", kReconNotesJson).value());
  return *locale;
}

}  // namespace korvex::testing
