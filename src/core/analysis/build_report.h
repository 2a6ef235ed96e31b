#pragma once
// Report building: turns the audited document, with its filtered issue list,
// into the Report. The reconnaissance runs first (its primary platform
// decides the platform default paths of the security pass and names the
// platform in the summary); then the security findings, the crawler verdicts
// with the AI status card, and the plain projections of the document: the
// group, rule and sitemap tables, the directives, the issues and the counts.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/issue.h"
#include "model/report_context.h"
#include "recon/recon.h"

namespace korvex {

struct CrawlerTexts;

// Cannot fail; keeps nothing between calls. The report holds or shares
// everything it shows. The form with crawler texts shares those made for the
// configuration and locale instead of translating the catalogue again.
Report build_report(const ReportContext& context, const CompiledConfig& config, const Locale& locale);
Report build_report(const ReportContext& context, const CompiledConfig& config, const Locale& locale,
                    const CrawlerTexts& texts);

// The messages of the issues on each line, looked up by line: the index is
// built once over the issue list, so the rows of a large file never scan all
// issues each. Issues without a line give no note. Borrows the issues, which
// must outlive it.
class LineNotes {
 public:
  explicit LineNotes(std::span<const Issue> issues);

  // The messages of the issues on `line`, in list order: views of the
  // messages of the list given, which must outlive them.
  LineNoteList notes(std::uint32_t line) const;

 private:
  // (line, message) in line order, list order within a line.
  std::vector<std::pair<std::uint32_t, const std::string*>> by_line_;
};

// An owned copy of a list of strings.
std::vector<std::string> copy_strings(std::span<const std::string> list);

namespace detail {
// The summary's count of reconnaissance findings: the platform detections,
// generators, cloud, hosts, environment paths, API, feeds, portals, search
// pages, extensions and comments. Technologies, search parameters and the
// primary platform are views of other findings and do not count.
std::uint64_t recon_finding_count(const Recon& recon);
}  // namespace detail

}  // namespace korvex
