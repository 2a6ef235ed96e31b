#pragma once
// The configuration the crawl and track commands run with.

#include <optional>
#include <string>

#include "config/compiled_config.h"
#include "util/result.h"

namespace korvex::cli {

// The built-in configuration, with the --rules file over it when one is
// given. A file that cannot be read fails with its path before the I/O error;
// a configuration that does not load fails with the loader's message.
Result<CompiledConfigPtr> load_rules_file(const std::optional<std::string>& path);

}  // namespace korvex::cli
