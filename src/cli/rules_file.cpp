/*
 * Reads the --rules file when a path is given, and passes its text, or nothing, on to
 * compiled_config_for.
 */
#include "cli/rules_file.h"

#include <utility>

#include "cli/io.h"
#include "config/loader.h"

namespace korvex::cli {

Result<CompiledConfigPtr> load_rules_file(const std::optional<std::string>& path) {
  std::optional<std::string> rules_text;
  // Without a path, rules_text stays empty and no file is read.
  if (path) {
    auto text = read_text_file(*path);
    if (!text) return make_error(*path + ": " + text.error());
    rules_text = std::move(*text);
  }
  return compiled_config_for(rules_text);
}

}  // namespace korvex::cli
