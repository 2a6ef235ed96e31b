#pragma once
// The Markdown report: the human-readable audit of one robots.txt, every word
// translated through the analysis's dictionary. Its line shapes (headings,
// "- " items, numbered items, pipe tables, paragraphs, blank lines) are also
// what the HTML page is converted from.

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "model/verdict.h"

namespace korvex {

// Sixteen pieces (title, byline, the glance list, the actions, crawler
// access, issues, security exposure, what the file reveals, sitemaps and
// their headings) joined by blank lines, ending with one line feed.
std::string report_markdown(const Report& report, const CompiledConfig& config, const Locale& locale);

// The host shown for the audited site: from the final address when the
// report has one, else from the site address; absent when that address does
// not parse or has no host. A final address that does not parse is not
// replaced by the site address.
std::optional<std::string> report_host(const Report& report);

// The body of the "what the file reveals" section: a bullet list, or the
// sentence of "md.recon.nothing".
std::string recon_markdown(const Locale& locale, const Report& report);

// "line {n}", or "file" for a finding without a line.
std::string location_text(const Locale& locale, std::optional<std::uint32_t> line);

// "Allowed", "Restricted" or "Blocked".
std::string verdict_label(const Locale& locale, Verdict verdict);

}  // namespace korvex
