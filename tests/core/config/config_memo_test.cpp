// The process-wide memo of compiled configurations: one shared result per
// distinct user text, blank texts being the defaults, failures kept as
// messages, the least recently used text dropped first, and many threads at
// once.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/loader.h"

namespace korvex {
namespace {

std::string named(int n) { return "[tool]\nname = \"memo-" + std::to_string(n) + "\"\n"; }

const CompiledConfig* must(const Result<CompiledConfigPtr>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r->get() : nullptr;
}

TEST(ConfigMemo, OneSharedResultPerText) {
  const CompiledConfig* defaults = must(compiled_config_for(std::nullopt));
  ASSERT_NE(defaults, nullptr);
  for (const char* blank : {"", " \n\t\r\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(must(compiled_config_for(blank)), defaults);
  }
  // A comment is not blank: a key of its own, with the defaults' content.
  const CompiledConfig* commented = must(compiled_config_for("# mine\n"));
  EXPECT_NE(commented, defaults);
  EXPECT_EQ(commented->config.tool.name, defaults->config.tool.name);

  const CompiledConfig* mine = must(compiled_config_for(named(1)));
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->config.tool.name, "memo-1");
  EXPECT_EQ(must(compiled_config_for(named(1))), mine);
  // The memo shares; load_config still builds anew.
  EXPECT_NE(must(load_config(named(1))), mine);
}

TEST(ConfigMemo, FailuresAreKeptWithTheLoadersMessage) {
  const struct {
    const char* user;
    const char* message;
  } cases[] = {
      {"[checks]\nsecurity = 1\n", "config: invalid type: integer `1`, expected a boolean"},
      {"[rules.levels]\n\"seo.x\" = \"loud\"\n", "rules.levels.seo.x: level must be error, warning or info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    for (int round = 0; round < 2; ++round) {
      const auto r = compiled_config_for(c.user);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
      EXPECT_EQ(r.error(), load_config(c.user).error());
    }
  }
  const auto unparsable = compiled_config_for("[tool\n");
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error(), load_config("[tool\n").error());
}

TEST(ConfigMemo, LeastRecentlyUsedTextIsDroppedFirst) {
  constexpr int kFull = static_cast<int>(detail::kConfigMemoEntries);
  std::vector<const CompiledConfig*> first;
  for (int i = 0; i < kFull; ++i) first.push_back(must(compiled_config_for(named(100 + i))));
  // Touch the oldest, then one more text pushes out the second oldest.
  EXPECT_EQ(must(compiled_config_for(named(100))), first[0]);
  must(compiled_config_for(named(100 + kFull)));
  EXPECT_EQ(must(compiled_config_for(named(100))), first[0]);
  for (int i = 2; i < kFull; ++i) EXPECT_EQ(must(compiled_config_for(named(100 + i))), first[i]) << i;
  const CompiledConfig* reloaded = must(compiled_config_for(named(101)));
  EXPECT_NE(reloaded, first[1]);
  EXPECT_EQ(reloaded->config.tool.name, "memo-101");
}

TEST(ConfigMemo, ManyThreadsOverMoreTextsThanItHolds) {
  constexpr int kTexts = static_cast<int>(detail::kConfigMemoEntries) + 2;
  constexpr int kThreads = 6;
  constexpr int kCalls = 24;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        const int n = (t + i) % kTexts;
        const auto r = compiled_config_for(named(200 + n));
        if (!r.ok() || (*r)->config.tool.name != "memo-" + std::to_string(200 + n)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace korvex
