// One analysis rendered and queried from many threads at once, as the Python
// module lets threads do on one shared Analysis while the interpreter lock is
// released: every rendering must read the analysis only, so each thread gets
// exactly what a lone call gives, and a report made on first use is made once.
// Built with -DKORVEX_TSAN=ON, this is where a write hidden in a renderer or a
// shared cache, or a report made twice, shows as a data race.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "analysis/queries.h"
#include "export/actions.h"
#include "export/crawlers_json.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/query_json.h"
#include "export/report_json.h"
#include "export/tabs.h"

namespace korvex {
namespace {

std::string robots_text() {
  std::string text = "User-agent: *\nDisallow: /admin/\nAllow: /admin/public\nDisallow: /*.pdf$\n";
  for (int i = 0; i < 200; ++i) text += "Disallow: /section-" + std::to_string(i) + "/*/page.php\n";
  text += "Clean-param: utm_source /shop/\nSitemap: https://example.com/sitemap.xml\n";
  text += "User-agent: GPTBot\nDisallow: /\n\nUser-agent: Googlebot\nDisallow: /private\n";
  return text;
}

// Every rendering and query the module offers, joined into one text.
std::string everything(const Analysis& a) {
  const auto& categories = a.config->config.security.categories;
  std::string out;
  out += report_json_compact(a.report);
  out += report_json_pretty(a.report);
  out += report_markdown(a.report, *a.config, *a.locale);
  out += report_html(a.report, *a.config, *a.locale);
  for (const std::string& action : build_recommended_actions(a.report, categories, *a.locale)) out += action;
  for (const auto& [name, csv] : csv_tabs(a.report, categories, *a.locale)) out += name + csv;
  for (const auto& [key, label] : tab_label_pairs(kTabKeys, *a.locale)) out += key + label;
  out += render_tagged_csv(a.report, *a.config, *a.locale);
  out += report_tsv(a.report, categories, *a.locale, "rules").value_or("-");
  out += report_filename(a.report);
  out += crawlers_json(a.config->config.crawlers);
  const std::vector<std::string> tokens = {"Googlebot", "GPTBot"};
  out += access_check_json(check_access(a.document, tokens, "/section-7/x/page.php"));
  out += clean_params_json(clean_params(a.document, "/shop/item?utm_source=x&id=3"));
  return out;
}

TEST(SharedAnalysisThreads, EveryThreadGetsWhatALoneCallGets) {
  Options options;
  Result<Analysis> analysis = analyse(robots_text(), options);
  ASSERT_TRUE(analysis) << analysis.error();
  const Analysis& shared = *analysis;
  const std::string expected = everything(shared);

  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) got[t] = everything(shared);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(got[t], expected);
  }
}

// The report made on first use: many threads ask for it at once on an
// analysis without one; it is made once, and every thread renders what the
// analysis made whole at once renders.
TEST(SharedAnalysisThreads, ReportMadeOnFirstUseOnceAcrossThreads) {
  Options options;
  options.site_url = "https://example.com/";
  options.now = "2024-05-01T12:00:00.000Z";
  Result<Analysis> whole = analyse(robots_text(), options);
  ASSERT_TRUE(whole) << whole.error();
  const std::string expected = everything(*whole);

  Result<DocumentAnalysis> partial = analyse_document(robots_text(), options);
  ASSERT_TRUE(partial) << partial.error();
  DeferredAnalysis shared(std::move(*partial), options);

  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads read the document meanwhile, as check_access does.
      if (t % 2 == 1) {
        got[t] = access_check_json(check_access(shared.document().document, std::vector<std::string>{"x"}, "/admin/"));
      }
      got[t] = everything(shared.complete());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(got[t], expected);
  }
}

}  // namespace
}  // namespace korvex
