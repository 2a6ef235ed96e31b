// Sharing one compiled configuration between analyses changes no report:
// every corpus file's report JSON through the engine entry (which takes the
// configuration from the process-wide memo) is byte for byte the one made
// with a configuration loaded apart from the memo, with the default rules
// and with a user configuration.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analysis/engine.h"
#include "config/loader.h"
#include "core/support/corpus.h"
#include "export/report_json.h"

namespace korvex {
namespace {

using testing::corpus_files;
using testing::read_decoded;

// Touches what the configuration feeds: the issue filter, levels, a security
// signature of its own, a smaller crawler catalogue and a switched-off check.
constexpr std::string_view kUserConfig = R"toml(
[rules]
disabled = ["parser.noSitemap", "seo.cssJsBlock"]
[rules.levels]
"lint.absoluteUrl" = "error"
"parser.nonStandardDirective" = "info"
[checks.recon]
comments = false
[security]
ignore = ['^/wp-admin/admin-ajax\.php']
[[security.signatures]]
category = "admin"
severity = "high"
reason = "a path of our own"
keywords = ["private", "intranet"]
[crawlers]
categories = ["search", "ai-training"]
ai_categories = ["ai-training"]
browser_ua = "Mozilla/5.0"
[[crawlers.list]]
name = "Googlebot"
tokens = ["googlebot"]
category = "search"
[[crawlers.list]]
name = "GPTBot"
tokens = ["gptbot"]
category = "ai-training"
)toml";

TEST(ConfigMemoCorpus, ReportsAreTheSameAsWithAConfigurationOfTheirOwn) {
  const auto corpus = corpus_files();
  const LocalePtr english = std::make_shared<const Locale>(default_locale());
  for (const std::optional<std::string_view> user : {std::optional<std::string_view>(), std::optional(kUserConfig)}) {
    SCOPED_TRACE(user ? "user configuration" : "default rules");
    // The reference is loaded once for the whole corpus, apart from the memo.
    // A compiled configuration is immutable, so a load per file would compare
    // the same thing while spending most of the run loading the rules again.
    const auto reference = load_config(user);
    ASSERT_TRUE(reference.ok()) << reference.error();
    std::size_t files = 0;
    for (const std::filesystem::path& path : corpus) {
      const std::string name = path.filename().string();
      SCOPED_TRACE(name);
      const std::string text = read_decoded(path);
      Options options;
      options.site_url = "https://" + name;
      options.now = "2026-12-14T00:00:00.000Z";
      if (user) options.config = std::string(*user);

      const auto shared = analyse(text, options);
      ASSERT_TRUE(shared) << shared.error();
      const Analysis alone = run_audit(text, options, reference.value(), english);
      ASSERT_EQ(report_json_compact(shared->report), report_json_compact(alone.report));
      ++files;
    }
    EXPECT_GE(files, testing::kMinCorpusFiles);
  }
}

}  // namespace
}  // namespace korvex
