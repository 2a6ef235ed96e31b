#pragma once
// The door into the engine. `analyse` loads the configuration and the message
// dictionary for one text and runs the audit pipeline; `run_audit` is the
// pipeline itself, for callers that audit many texts with one configuration
// and dictionary (the crawl and track commands).

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/issue.h"
#include "model/options.h"
#include "model/report_context.h"
#include "model/robots.h"
#include "model/shared_text.h"
#include "util/result.h"

namespace korvex {

// The report timestamp when the caller gives none: the engine never reads the clock.
inline constexpr std::string_view kDefaultTimestamp = "1970-01-01T00:00:00.000Z";
// The report's "$schema" when the caller gives none.
inline constexpr std::string_view kDefaultSchemaUrl = "schema/report.schema.json";

// Everything of an analysis but its report: what a caller that may never
// need the report makes first (audit_document).
struct DocumentAnalysis {
  CompiledConfigPtr config;
  LocalePtr locale;
  ParsedRobots document;  // its issue list is the final, filtered one
  SharedText text;        // the analysed text: empty for a failed or over-redirected fetch;
                          // the report's raw text is the same buffer
};

// One analysed robots.txt. It owns its document, text and report; the
// configuration and dictionary are shared with every other analysis made with
// them. Nothing in it changes once made.
struct Analysis : DocumentAnalysis {
  Report report;
};

// Takes the configuration (the "config" option over the default rules) from
// the process-wide memo of compiled configurations, loads the dictionary for
// "lang" and "locale", and audits `text`. Fails
// only on the configuration or the dictionary, with one message; a bad
// configuration is reported even when the dictionary is bad as well.
Result<Analysis> analyse(std::string_view text, const Options& options);

// The audit pipeline: parse, checks, fetch warnings, the [rules] filter and
// the report. With a fetch whose status lies outside 200..299, or that
// stopped at the redirect limit, the empty text is audited in place of
// `text`. Never fails; the result keeps its own references to `config` and
// `locale`. Safe to run on several threads at once with the same pair.
Analysis run_audit(std::string_view text, const Options& options, CompiledConfigPtr config, LocalePtr locale);

// run_audit in two steps, for a caller that may never need the report:
// audit_document is everything but the report, and audit_report, given that
// and the same options, is the report run_audit would have made.
DocumentAnalysis audit_document(std::string_view text, const Options& options, CompiledConfigPtr config,
                                LocalePtr locale);
Report audit_report(const DocumentAnalysis& analysis, const Options& options);

// analyse with audit_document in place of run_audit: the same failures, the
// report left to a DeferredAnalysis.
Result<DocumentAnalysis> analyse_document(std::string_view text, const Options& options);

// An analysis whose report is made on first use: the parts made from the
// start are readable at once, the report only through `complete`.
class DeferredAnalysis {
 public:
  // `made` as analyse_document made it, with the options it was made with.
  DeferredAnalysis(DocumentAnalysis made, Options options)
      : analysis_{std::move(made), Report{}}, options_(std::move(options)) {}
  DeferredAnalysis(const DeferredAnalysis&) = delete;
  DeferredAnalysis& operator=(const DeferredAnalysis&) = delete;

  // Everything but the report; nothing in it is written after construction.
  const DocumentAnalysis& document() const { return analysis_; }

  // The whole analysis. The first call makes the report, once, however many
  // threads call at the same moment; every later call returns at once. The
  // report is complete when any call returns, and nothing else is written,
  // so threads may read `document()` meanwhile. A call that throws leaves
  // the report to the next.
  const Analysis& complete();

 private:
  Analysis analysis_;  // its report is empty until `complete` makes it
  Options options_;
  std::once_flag once_;
};

// An independent copy of a redirect list, same entries in the same order.
std::vector<Redirect> clone_redirects(std::span<const Redirect> redirects);

namespace detail {

// The calendar date of a report timestamp: the pieces between "T" and "-"
// read as year (signed), month and day (unsigned); none when one of the first
// three is missing or no such number. No range test is made.
std::optional<ReportDate> report_date(std::string_view timestamp);

// Removes the issues whose id the configuration disables, then gives the
// configured level to those whose id has one; order, messages, kinds and
// lines stay.
void apply_rule_filter(std::vector<Issue>& issues, const CompiledConfig& config);

}  // namespace detail
}  // namespace korvex
