#include "analysis/engine.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "analysis/build_report.h"
#include "analysis/fetch_warnings.h"
#include "analysis/verdicts.h"
#include "checks/lint.h"
#include "config/loader.h"
#include "parser/parser.h"
#include "util/process_init.h"
#include "util/thread_caches.h"

namespace korvex {
namespace {

// A failed answer or a chain that hit the redirect limit leaves a crawler
// with no file at all, so it is audited as the empty file.
bool fetch_gave_file(const FetchInfo& fetch) {
  return fetch.status >= 200 && fetch.status <= 299 && !fetch.redirect_limit;
}

// A server error leaves crawlers no rules to read, yet RFC 9309 has them
// assume complete disallow rather than an open site: the document says so,
// and its "no rules" finding gives that reason instead of an open site.
void mark_server_error(ParsedRobots& document, const Locale& locale) {
  document.server_error = true;
  for (Issue& issue : document.issues.mutate()) {
    if (issue.id != "parser.noRules") continue;
    issue = new_issue(locale, issue.kind, issue.level, issue.line, issue.id, {}, "serverError");
  }
}

// Decimal digits after an optional "+". The pieces are cut at every "-", so
// none carries a minus sign.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  // Digits only, at least one, to the end: from_chars refuses a second "+"
  // and an empty piece.
  Int value{};
  const char* const last = piece.data() + piece.size();
  auto [end, error] = std::from_chars(piece.data(), last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

// One English dictionary for every analysis: what is made once per
// configuration and dictionary is then made once per configuration. Made as
// the library initialises and never destroyed.
constinit MadeAtInit<const LocalePtr> g_english{"the English locale"};

void make_english_locale() {
  if (!g_english.is_made()) g_english.set(new LocalePtr(std::make_shared<const Locale>(default_locale())));
}

[[maybe_unused]] const bool kEnglishInit = register_process_init(InitRank::english_locale, make_english_locale);

Result<LocalePtr> load_locale(const Options& options) {
  if (!options.locale && (!options.lang || *options.lang == "en")) return *g_english;
  // Another language without a dictionary reads an empty one: the report
  // names the language and every text stays English.
  const std::string_view dictionary = options.locale ? std::string_view(*options.locale) : std::string_view("{}");
  auto loaded = locale_from_json(options.lang.value_or("en"), dictionary);
  KORVEX_TRY(loaded);
  return LocalePtr(std::make_shared<const Locale>(std::move(loaded.value())));
}

}  // namespace

namespace detail {

std::optional<ReportDate> report_date(std::string_view timestamp) {
  std::string_view pieces[3];
  std::size_t found = 0;
  std::size_t start = 0;
  while (found < 3) {
    const std::size_t end = timestamp.find_first_of("T-", start);
    pieces[found++] = timestamp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (found < 3) return std::nullopt;
  const auto year = parse_decimal<std::int32_t>(pieces[0]);
  const auto month = parse_decimal<std::uint32_t>(pieces[1]);
  const auto day = parse_decimal<std::uint32_t>(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  return ReportDate{*year, *month, *day};
}

void apply_rule_filter(std::vector<Issue>& issues, const CompiledConfig& config) {
  if (!config.disabled.empty()) {
    std::erase_if(issues, [&](const Issue& issue) { return config.disabled.contains(issue.id); });
  }
  if (!config.levels.empty()) {
    for (Issue& issue : issues) {
      if (auto level = config.levels.find(issue.id); level != config.levels.end()) issue.level = level->second;
    }
  }
}

}  // namespace detail

std::vector<Redirect> clone_redirects(std::span<const Redirect> redirects) {
  return std::vector<Redirect>(redirects.begin(), redirects.end());
}

namespace {

// The site the checks and the report speak of: the options' address, else
// where the fetch ended.
std::optional<std::string> site_url_of(const Options& options) {
  if (options.site_url) return options.site_url;
  if (options.fetch) return options.fetch->final_url;
  return std::nullopt;
}

}  // namespace

DocumentAnalysis audit_document(std::string_view text, const Options& options, CompiledConfigPtr config,
                                LocalePtr locale) {
  const std::optional<FetchInfo>& fetch = options.fetch;
  const std::string_view audited = !fetch || fetch_gave_file(*fetch) ? text : std::string_view{};
  const std::optional<std::string> site_url = site_url_of(options);

  DocumentAnalysis analysis{std::move(config), std::move(locale), ParsedRobots{}, SharedText(audited)};
  const CompiledConfig& cfg = *analysis.config;
  const Locale& loc = *analysis.locale;

  analysis.document = parse_robots(analysis.text, analysis.locale);
  if (fetch && is_server_error(fetch->status)) mark_server_error(analysis.document, loc);
  std::vector<Issue>& issues = analysis.document.issues.mutate();
  append_issues(issues,
                run_checks(analysis.document, site_url ? std::optional<std::string_view>(*site_url) : std::nullopt,
                           cfg, analysis.locale));
  if (fetch) append_issues(issues, fetch_warnings(*fetch, loc));
  detail::apply_rule_filter(issues, cfg);
  return analysis;
}

Report audit_report(const DocumentAnalysis& analysis, const Options& options) {
  std::string generated_at = options.now.value_or(std::string(kDefaultTimestamp));
  std::optional<ReportDate> date = detail::report_date(generated_at);
  const ReportContext context{date,
                              analysis.document,
                              analysis.text,
                              options.schema_url.value_or(std::string(kDefaultSchemaUrl)),
                              std::move(generated_at),
                              options.fetch ? std::optional(std::cref(*options.fetch)) : std::nullopt,
                              site_url_of(options)};
  return build_report(context, *analysis.config, *analysis.locale,
                      *crawler_texts_for(analysis.config, analysis.locale));
}

Analysis run_audit(std::string_view text, const Options& options, CompiledConfigPtr config, LocalePtr locale) {
  DocumentAnalysis made = audit_document(text, options, std::move(config), std::move(locale));
  Report report = audit_report(made, options);
  return Analysis{std::move(made), std::move(report)};
}

namespace {

template <typename Made, typename Audit>
Result<Made> with_config_and_locale(std::string_view text, const Options& options, Audit audit) {
  // The calling thread may be new to the engine; its caches are made before
  // the work can use up the memory.
  prepare_thread_caches();
  // The configuration first: its failure is the one reported, and then the
  // dictionary is not looked at.
  auto config =
      compiled_config_for(options.config ? std::optional<std::string_view>(*options.config) : std::nullopt);
  KORVEX_TRY(config);
  auto locale = load_locale(options);
  KORVEX_TRY(locale);
  return audit(text, options, std::move(config.value()), std::move(locale.value()));
}

}  // namespace

Result<Analysis> analyse(std::string_view text, const Options& options) {
  return with_config_and_locale<Analysis>(text, options, run_audit);
}

Result<DocumentAnalysis> analyse_document(std::string_view text, const Options& options) {
  return with_config_and_locale<DocumentAnalysis>(text, options, audit_document);
}

const Analysis& DeferredAnalysis::complete() {
  std::call_once(once_, [&] { analysis_.report = audit_report(analysis_, options_); });
  return analysis_;
}

}  // namespace korvex
