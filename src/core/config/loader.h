#pragma once
// The one way into the configuration: the embedded default rules, a user
// TOML merged over them, read as a Config and compiled. Nothing is cached:
// every call parses, merges and compiles anew.

#include <memory>
#include <optional>
#include <string_view>

#include "config/compiled_config.h"
#include "util/result.h"

namespace korvex {

// Loads the default rules with `user_toml` merged over them. An absent user
// text and a blank one (only white space) mean the same: the defaults alone.
// Errors: "default config: {}" or "config: {}" for TOML and structural
// problems; the compiler's own message, without prefix, for invalid values.
Result<CompiledConfigPtr> load_config(std::optional<std::string_view> user_toml);

// The embedded default rules, exactly as shipped (comments included).
std::string_view default_config_text();

namespace detail {
// load_config over another default text; lets tests use small fixtures.
Result<CompiledConfigPtr> load_config_over(std::string_view default_toml, std::optional<std::string_view> user_toml);
}  // namespace detail

}  // namespace korvex
