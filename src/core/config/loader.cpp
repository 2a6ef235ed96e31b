#include "config/loader.h"

#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include <toml++/toml.h>

#include "config/read_config.h"
#include "util/embedded.h"
#include "util/fork_hooks.h"
#include "util/process_init.h"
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

// The memo behind compiled_config_for: the most recently used entry first.
// Never destroyed, so no exit-time destructor races a thread that is still
// loading.
struct ConfigMemo {
  struct Entry {
    std::optional<std::string> user_toml;  // none for the defaults alone
    Result<CompiledConfigPtr> loaded;
  };
  std::mutex mutex;
  std::list<Entry> entries;
};

// Made as the library initialises, before any of its threads run: made on
// first use instead, a fork during that first use would leave the child the
// guard of that first use held for good.
constinit MadeAtInit<ConfigMemo> g_config_memo{"the configuration memo"};

void make_config_memo() {
  if (!g_config_memo.is_made()) g_config_memo.set(new ConfigMemo());
}

[[maybe_unused]] const bool kMemoInit = register_process_init(InitRank::config_memo, make_config_memo);

ConfigMemo& config_memo() { return *g_config_memo; }

// The lock is taken across a fork, so that a child forked while another
// thread held it (a program that forks while a crawl runs in one of its
// threads) finds the memo whole and the lock free. Nothing is compiled or
// let go under it: a fork then waits only for a few list operations. A
// fork before the library was initialised finds no memo yet.
void lock_memo_for_fork() {
  if (g_config_memo.is_made()) config_memo().mutex.lock();
}
void unlock_memo_after_fork() {
  if (g_config_memo.is_made()) config_memo().mutex.unlock();
}

[[maybe_unused]] const bool kMemoForkHooks =
    register_fork_hooks(ForkRank::config_memo, {.hold = lock_memo_for_fork, .release = unlock_memo_after_fork});

// The memo's key: a blank text loads the defaults alone, as no text does.
std::optional<std::string_view> memo_key(std::optional<std::string_view> user_toml) {
  if (user_toml && unicode::trim(*user_toml).empty()) return std::nullopt;
  return user_toml;
}

// The entry for `key` moved to the front, or null. The caller holds the lock.
const Result<CompiledConfigPtr>* find_and_touch(ConfigMemo& memo, std::optional<std::string_view> key) {
  for (auto it = memo.entries.begin(); it != memo.entries.end(); ++it) {
    if (it->user_toml.has_value() != key.has_value()) continue;
    if (key && *it->user_toml != *key) continue;
    memo.entries.splice(memo.entries.begin(), memo.entries, it);
    return &memo.entries.front().loaded;
  }
  return nullptr;
}

}  // namespace

Result<CompiledConfigPtr> compiled_config_for(std::optional<std::string_view> user_toml) {
  const std::optional<std::string_view> key = memo_key(user_toml);
  ConfigMemo& memo = config_memo();
  {
    const std::lock_guard lock(memo.mutex);
    if (const auto* hit = find_and_touch(memo, key)) return *hit;
  }
  // Loading takes milliseconds; other threads keep using the memo meanwhile.
  Result<CompiledConfigPtr> loaded = load_config(key);
  // The entry pushed out, and the configuration loaded here when another
  // thread's came first, are let go after the lock: their patterns are
  // released through the regex compiler, which a fork may hold.
  std::list<ConfigMemo::Entry> evicted;
  const std::lock_guard lock(memo.mutex);
  if (const auto* raced = find_and_touch(memo, key)) return *raced;
  memo.entries.push_front({key ? std::optional<std::string>(*key) : std::nullopt, loaded});
  if (memo.entries.size() > detail::kConfigMemoEntries)
    evicted.splice(evicted.begin(), memo.entries, std::prev(memo.entries.end()));
  return loaded;
}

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
