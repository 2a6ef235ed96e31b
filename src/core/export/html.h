#pragma once
// The HTML page: the Markdown report converted into one standalone document
// with its own style sheet, to be saved and opened in a browser. A small
// line-based converter understands exactly the shapes the Markdown report
// writes (headings, pipe tables, "- " lists, numbered lists, paragraphs) and
// five inline rules: code spans, strong text, emphasis, links and autolinks.
//
// The report quotes a third party's file (rule paths, Sitemap lines,
// comments), so no tag and no attribute of the page ever comes from it: text
// is escaped before any rule runs, and a rule never matches across part of a
// tag that an earlier rule wrote (see inline_markdown_to_html).

#include <span>
#include <string>
#include <string_view>

#include "analysis/report.h"
#include "config/compiled_config.h"
#include "i18n/locale.h"

namespace korvex {

// The whole page, ending with a line feed.
std::string report_html(const Report& report, const CompiledConfig& config, const Locale& locale);

// The text escaped, then the five inline rules applied in order, each to the
// result of the one before, every match left to right:
//   `code`            -> <code>code</code>
//   **strong**        -> <strong>strong</strong>
//   _emphasis_        -> <em>emphasis</em>, at the start of the text or after
//                        white space or "(", and before white space, one of
//                        ".,;:)" or the end
//   [text](http...)   -> <a href="http...">text</a>, http and https only
//   <http...>         -> <a href="http...">http...</a>
// Later rules also apply inside what earlier rules wrote (a link inside a
// code span is still a link), but a match may not begin or end inside a tag
// that an earlier rule wrote, attribute values included; it may hold whole
// tags. Linear in the length of the text.
std::string inline_markdown_to_html(std::string_view text);

// "&", "<", ">" and the double quote as character references; the apostrophe stays.
std::string html_escape(std::string_view text);

// "<td>cell</td>" per cell, each through inline_markdown_to_html.
std::string html_table_cells(std::span<const std::string> cells);

// Whether the line is a numbered list item: ASCII digits, then ". ".
bool numbered_item(std::string_view line);

namespace detail {
// The page body for a Markdown text: one HTML line per block, joined by "\n".
std::string markdown_to_html_body(std::string_view markdown);
}  // namespace detail

}  // namespace korvex
