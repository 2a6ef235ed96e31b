#include "config/loader.h"

#include <string>
#include <utility>

#include <toml++/toml.h>

#include "config/read_config.h"
#include "util/embedded.h"
#include "util/unicode.h"

namespace korvex {
namespace {

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& begin = err.source().begin;
    return make_error(std::string(err.description()) + " (line " + std::to_string(begin.line) + ", column " +
                      std::to_string(begin.column) + ")");
  }
}

// Tables merge key by key at every depth; any other overlay value (arrays of
// tables included) replaces the base's value whole, or is added.
void merge_values(toml::table& base, toml::table&& overlay) {
  for (auto&& [key, value] : overlay) {
    if (auto* overlay_table = value.as_table()) {
      const auto it = base.find(key.str());
      if (it != base.end()) {
        if (auto* base_table = it->second.as_table()) {
          merge_values(*base_table, std::move(*overlay_table));
          continue;
        }
      }
    }
    base.insert_or_assign(key, std::move(value));
  }
}

}  // namespace

std::string_view default_config_text() { return embedded::builtin_default_toml(); }

Result<CompiledConfigPtr> load_config(std::optional<std::string_view> user_toml) {
  return detail::load_config_over(embedded::builtin_default_toml(), user_toml);
}

namespace detail {

Result<CompiledConfigPtr> load_config_over(std::string_view default_toml, std::optional<std::string_view> user_toml) {
  auto tree = parse_toml(default_toml);
  if (!tree) return tree.failure("default config: ");
  if (user_toml && !unicode::trim(*user_toml).empty()) {
    auto user = parse_toml(*user_toml);
    if (!user) return user.failure("config: ");
    merge_values(*tree, std::move(*user));
  }
  auto config = read_config(*tree);
  if (!config) return config.failure("config: ");
  auto compiled = compile_config(std::move(*config));
  KORVEX_TRY(compiled);
  return CompiledConfigPtr(std::make_shared<const CompiledConfig>(std::move(*compiled)));
}

}  // namespace detail
}  // namespace korvex
