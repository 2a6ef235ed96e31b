#pragma once
// The one way into the configuration: the embedded default rules, a user
// TOML merged over them, read as a Config and compiled. load_config builds
// anew on every call; compiled_config_for hands out the same immutable result
// for the same text from a small process-wide memo, which is what the engine
// entry, validation and the commands use.

#include <cstddef>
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

// load_config through a process-wide memo of the last few distinct user
// texts (least recently used first out), keyed by the exact text; an absent
// and a blank text are the same key. A hit returns the very same shared
// CompiledConfig, or the same failure message, as the first load did. Safe
// to call from any number of threads; a load runs outside the memo's lock, so
// two threads that miss on the same text at once may both load it, and the
// first to finish is kept.
Result<CompiledConfigPtr> compiled_config_for(std::optional<std::string_view> user_toml);

// The embedded default rules, exactly as shipped (comments included).
std::string_view default_config_text();

namespace detail {
// load_config over another default text; lets tests use small fixtures.
Result<CompiledConfigPtr> load_config_over(std::string_view default_toml, std::optional<std::string_view> user_toml);

// How many distinct user texts the memo of compiled_config_for keeps.
inline constexpr std::size_t kConfigMemoEntries = 4;
}  // namespace detail

}  // namespace korvex
