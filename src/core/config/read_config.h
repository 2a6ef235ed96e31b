#pragma once
// Reading a Config from a parsed (and merged) TOML tree. Only the loader and
// the tests use this; everyone else goes through load_config.

#include <toml++/toml.h>

#include "config/config.h"
#include "util/result.h"

namespace korvex::detail {

// Reads every record by its keys, or by position when it is written as an
// array of its field values. Keys a record does not list are ignored. The
// error is one structural message without prefix, such as
// "missing field `checks`" or "invalid type: boolean `true`, expected struct Checks".
Result<Config> read_config(const toml::table& root);

}  // namespace korvex::detail
