// A digest of every rendering of every file of a corpus folder, one line per
// file and variant, for comparing two builds of the engine: a change meant to
// keep every result must leave this output byte for byte the same.
//
//   render_digest [corpus folder] > digests.txt
//
// Each file is audited twice (with a site address and a fixed time, and as
// pasted text), every rendering is hashed, and the semantic diff against the
// previous file is hashed too. The folder defaults to the one the tests use.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "analysis/queries.h"
#include "util/process_init.h"
#include "core/support/corpus_dir.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/report_diff.h"
#include "export/actions.h"
#include "export/crawlers_json.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/query_json.h"
#include "export/report_json.h"
#include "export/tabs.h"

namespace {

using namespace korvex;

// FNV-1a over 64 bits: stable across builds and machines.
struct Digest {
  std::uint64_t value = 1469598103934665603ULL;
  void add(std::string_view text) {
    for (unsigned char c : text) {
      value ^= c;
      value *= 1099511628211ULL;
    }
    value ^= 0xff;  // a separator, so "ab"+"c" and "a"+"bc" differ
    value *= 1099511628211ULL;
  }
};

std::string hex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

void line(std::string_view file, std::string_view variant, std::string_view what, std::string_view text) {
  Digest digest;
  digest.add(text);
  std::cout << file << ' ' << variant << ' ' << what << ' ' << hex(digest.value) << ' ' << text.size() << '\n';
}

void renderings(std::string_view file, std::string_view variant, const Analysis& a) {
  const auto& categories = a.config->config.security.categories;
  line(file, variant, "json", report_json_compact(a.report));
  line(file, variant, "json-pretty", report_json_pretty(a.report));
  line(file, variant, "markdown", report_markdown(a.report, *a.config, *a.locale));
  line(file, variant, "html", report_html(a.report, *a.config, *a.locale));
  Digest tabs;
  for (const auto& [key, text] : csv_tabs(a.report, categories, *a.locale)) {
    tabs.add(key);
    tabs.add(text);
  }
  line(file, variant, "csv-tabs", hex(tabs.value));
  line(file, variant, "tagged-csv", render_tagged_csv(a.report, *a.config, *a.locale));
  Digest tsv;
  for (std::string_view tab : {"all", "rules", "sitemaps", "issues", "recon"}) {
    tsv.add(report_tsv(a.report, categories, *a.locale, tab).value_or("<none>"));
  }
  line(file, variant, "tsv", hex(tsv.value));
  Digest actions;
  for (const std::string& action : build_recommended_actions(a.report, categories, *a.locale)) actions.add(action);
  line(file, variant, "actions", hex(actions.value));
  line(file, variant, "filename", report_filename(a.report));
  line(file, variant, "crawlers", crawlers_json(a.config->config.crawlers));
  line(file, variant, "text", a.text);
  Digest queries;
  for (std::string_view path : {"/", "/admin/", "/search?q=1", "/wp-admin/x.php"}) {
    for (const std::vector<std::string>& tokens :
         {std::vector<std::string>{"Googlebot"}, std::vector<std::string>{"GPTBot", "bingbot"},
          std::vector<std::string>{}}) {
      queries.add(access_check_json(check_access(a.document, tokens, path)));
    }
    queries.add(clean_params_json(clean_params(a.document, path)));
  }
  line(file, variant, "queries", hex(queries.value));
}

}  // namespace

int main(int argc, char** argv) {
  korvex::init_library();
  const std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : robots_corpus::corpus_dir();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::optional<Analysis> previous;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string text = robots_corpus::read_decoded(path);
    Options options;
    options.site_url = "https://" + name;
    options.now = "2026-12-14T00:00:00.000Z";
    Result<Analysis> site = analyse(text, options);
    Result<Analysis> pasted = analyse(text, Options{});
    if (!site || !pasted) {
      std::cerr << name << ": " << (site ? pasted.error() : site.error()) << '\n';
      return 2;
    }
    renderings(name, "site", *site);
    renderings(name, "pasted", *pasted);
    if (previous) {
      const ReportDiff diff = diff_reports(*previous, *site);
      line(name, "diff", "json", diff_json_pretty(diff));
      line(name, "diff", "markdown", render_diff_markdown(diff, name));
      line(name, "diff", "social", render_diff_social(diff, name, std::nullopt));
    }
    previous.emplace(std::move(*site));
  }
  return 0;
}
