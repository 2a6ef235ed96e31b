// The parser on raw bytes, as a fetched body may hold them. Besides
// surviving, the document must be whole: one line record per line of the
// text, numbered in order and holding exactly that line, every string valid
// UTF-8, and every group, rule, directive and issue pointing at a line of the
// kind it came from.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "i18n/locale.h"
#include "parser/parser.h"

using namespace korvex;
using korvex::fuzz::check;
using korvex::fuzz::valid_utf8;

namespace {

const LocalePtr& english() {
  static const auto* locale = new LocalePtr(std::make_shared<const Locale>(default_locale()));
  return *locale;
}

// The lines of a text: each ends at LF, CR or CR LF, and the piece after the
// last break is a line too.
std::vector<std::string_view> reference_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

bool has_issue(const ParsedRobots& doc, std::string_view id) {
  for (const Issue& issue : doc.issues)
    if (issue.id == id) return true;
  return false;
}

bool token_form(std::string_view token) {
  if (token == "*") return true;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const ParsedRobots doc = parse_robots(input, english());

  check(doc.byte_len == size, "byte_len is the size handed in");
  const std::size_t n = doc.lines.size();
  check(n >= 1, "at least one line");
  auto line_of_kind = [&](std::uint32_t line, LineKind kind, const char* what) {
    check(line >= 1 && line <= n, what);
    check(doc.lines[line - 1].kind == kind, what, doc.lines[line - 1].text);
  };

  for (std::size_t i = 0; i < n; ++i) {
    const RobotsLine& line = doc.lines[i];
    check(line.line == i + 1, "lines are numbered 1..N in order");
    check(valid_utf8(line.text) && valid_utf8(line.value), "line text is UTF-8", line.text);
    check(line.text.find_first_of("\r\n") == std::string::npos, "no line break inside a line", line.text);
    check(!line.directive || valid_utf8(*line.directive), "directive name is UTF-8");
  }

  // A clean text without a byte-order mark or a UTF-16 repair is cut into
  // exactly its own lines.
  if (valid_utf8(input) && !input.starts_with("\xEF\xBB\xBF") && !has_issue(doc, "parser.utf16")) {
    const std::vector<std::string_view> expected = reference_lines(input);
    check(expected.size() == n, "one line record per line of the text");
    for (std::size_t i = 0; i < n; ++i) check(doc.lines[i].text == expected[i], "line text as read", expected[i]);
  }

  for (const Group& group : doc.groups) {
    check(!group.user_agents.empty(), "a group has a user agent");
    check(group.start_line <= group.end_line, "group lines in order");
    for (const UserAgent& ua : group.user_agents) {
      line_of_kind(ua.line, LineKind::user_agent, "user agent on a User-agent line");
      check(valid_utf8(ua.value), "user agent is UTF-8", ua.value);
      check(token_form(ua.token), "product token form", ua.token);
    }
    for (const Rule& rule : group.rules) {
      line_of_kind(rule.line, LineKind::rule, "rule on an Allow or Disallow line");
      check(valid_utf8(rule.path), "rule path is UTF-8", rule.path);
    }
    if (group.crawl_delay) check(std::isfinite(*group.crawl_delay) && *group.crawl_delay >= 0, "crawl delay finite, not negative");
  }
  for (const SitemapRef& sitemap : doc.sitemaps) {
    line_of_kind(sitemap.line, LineKind::sitemap, "sitemap on a Sitemap line");
    check(valid_utf8(sitemap.url), "sitemap is UTF-8", sitemap.url);
  }
  if (doc.host) line_of_kind(doc.host->line, LineKind::host, "host on a Host line");
  for (const CleanParam& param : doc.clean_params) {
    line_of_kind(param.line, LineKind::clean_param, "Clean-param on its line");
    for (const std::string& name : param.params) check(valid_utf8(name) && !name.empty(), "Clean-param name", name);
  }
  for (const OtherDirective& other : doc.other_directives) {
    line_of_kind(other.line, LineKind::other, "other directive on an other line");
    check(valid_utf8(other.name) && valid_utf8(other.value), "other directive is UTF-8", other.value);
  }
  for (const Issue& issue : doc.issues) {
    if (issue.line) check(*issue.line >= 1 && *issue.line <= n, "issue line inside the file", issue.id);
    check(!issue.message.empty() && valid_utf8(issue.message), "issue message is UTF-8 text", issue.message);
  }
  return 0;
}
