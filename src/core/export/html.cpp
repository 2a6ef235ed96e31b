#include "export/html.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "export/markdown.h"
#include "util/unicode.h"

namespace korvex {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---- Inline rules ---------------------------------------------------------
//
// The rules run one after the other over the growing HTML, so a later rule
// sees the tags that earlier rules wrote. Each byte carries a mark: set when
// the byte continues a tag a rule wrote (every byte of the tag but its
// first), attribute values included. A match whose start or end falls on a
// marked byte would begin or end inside such a tag, or cut it in two: that is
// no match. Without this, text from the audited file inside a link target
// could end the href attribute and add attributes of its own.
//
// The rules are hand-written scanners rather than regular expressions: each
// keeps to one left-to-right pass (the link rule remembers its last search
// for "]" and for the end of the target), so runs of "[", "`", "*" or "_" in
// a long line cost linear time.

struct Marked {
  std::string text;
  std::string marks;  // one per byte of text: 1 inside a tag, else 0
};

bool inside_tag(const Marked& m, std::size_t pos) { return pos < m.marks.size() && m.marks[pos] != 0; }

class MarkedWriter {
 public:
  explicit MarkedWriter(std::size_t capacity) {
    out_.text.reserve(capacity);
    out_.marks.reserve(capacity);
  }

  // Input bytes with their marks.
  void copy(const Marked& in, std::size_t from, std::size_t to) {
    out_.text.append(in.text, from, to - from);
    out_.marks.append(in.marks, from, to - from);
  }
  // Input bytes that become part of the tag being written (an attribute value).
  void copy_into_tag(const Marked& in, std::size_t from, std::size_t to) {
    out_.text.append(in.text, from, to - from);
    out_.marks.append(to - from, 1);
  }
  void open_tag(std::string_view literal) {
    out_.text += literal;
    out_.marks += '\0';
    out_.marks.append(literal.size() - 1, 1);
  }
  void continue_tag(std::string_view literal) {
    out_.text += literal;
    out_.marks.append(literal.size(), 1);
  }

  Marked take() { return std::move(out_); }

 private:
  Marked out_;
};

// One match: the whole of it and up to two groups, as byte ranges.
struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t g1 = 0, g1_end = 0;
  std::size_t g2 = 0, g2_end = 0;
};

// Replaces every match of `rule` from left to right. The rule names the next
// place a match could start (`candidate`), tests it (`match_at`, given the
// end of the previous match, before which no match may start) and writes the
// replacement (`write`).
template <typename Rule>
void apply_rule(Marked& html, Rule& rule) {
  // Most texts give a rule nowhere to start; they are left as they are.
  if (rule.candidate(html.text, 0) == npos) return;
  const Marked& in = html;
  MarkedWriter out(in.text.size() + in.text.size() / 8 + 16);
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from < in.text.size()) {
    const std::size_t p = rule.candidate(in.text, from);
    if (p == npos) break;
    const std::optional<Match> m = rule.match_at(in.text, p, copied);
    if (!m || inside_tag(in, m->start) || inside_tag(in, m->end)) {
      from = p + 1;
      continue;
    }
    out.copy(in, copied, m->start);
    rule.write(out, in, *m);
    copied = from = m->end;
  }
  out.copy(in, copied, in.text.size());
  html = out.take();
}

// Length of the white-space character that begins at byte `pos`, 0 when
// there is none. Continuation bytes never begin a character.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b < 0xC2) return 0;
  std::size_t next = pos;
  const char32_t cp = unicode::next_code_point(text, next);
  return unicode::is_white_space(cp) ? next - pos : 0;
}

// `code` -> <code>code</code>
struct CodeSpanRule {
  std::size_t candidate(std::string_view t, std::size_t from) const { return t.find('`', from); }
  std::optional<Match> match_at(std::string_view t, std::size_t p, std::size_t) const {
    if (p + 1 >= t.size() || t[p + 1] == '`') return std::nullopt;
    const std::size_t q = t.find('`', p + 1);
    if (q == npos) return std::nullopt;
    return Match{p, q + 1, p + 1, q};
  }
  void write(MarkedWriter& out, const Marked& in, const Match& m) const {
    out.open_tag("<code>");
    out.copy(in, m.g1, m.g1_end);
    out.open_tag("</code>");
  }
};

// **strong** -> <strong>strong</strong>
struct StrongRule {
  std::size_t candidate(std::string_view t, std::size_t from) const { return t.find("**", from); }
  std::optional<Match> match_at(std::string_view t, std::size_t p, std::size_t) const {
    if (p + 2 >= t.size() || t[p + 2] == '*') return std::nullopt;
    const std::size_t q = t.find('*', p + 2);
    if (q == npos || q + 1 >= t.size() || t[q + 1] != '*') return std::nullopt;
    return Match{p, q + 2, p + 2, q};
  }
  void write(MarkedWriter& out, const Marked& in, const Match& m) const {
    out.open_tag("<strong>");
    out.copy(in, m.g1, m.g1_end);
    out.open_tag("</strong>");
  }
};

// _emphasis_ -> <em>emphasis</em>: the opening "_" at the start of the text
// or after white space or "(" (which stays in front of the element), the
// closing one before white space, one of ".,;:)" or the end. The candidate is
// the opening "_"; the match starts at the character before it.
struct EmphasisRule {
  std::size_t candidate(std::string_view t, std::size_t from) const { return t.find('_', from); }
  std::optional<Match> match_at(std::string_view t, std::size_t p, std::size_t earliest) const {
    std::size_t start = p;
    if (p > 0) {
      const char32_t before = unicode::previous_code_point(t, start);
      if (before != U'(' && !unicode::is_white_space(before)) return std::nullopt;
    }
    if (start < earliest) return std::nullopt;
    const std::size_t q = t.find('_', p + 1);
    if (q == npos || q == p + 1) return std::nullopt;
    const std::size_t end = q + 1;
    if (end < t.size()) {
      const char next = t[end];
      const bool punctuation = next == '.' || next == ',' || next == ';' || next == ':' || next == ')';
      if (!punctuation && white_space_at(t, end) == 0) return std::nullopt;
    }
    return Match{start, end, start, p, p + 1, q};
  }
  void write(MarkedWriter& out, const Marked& in, const Match& m) const {
    out.copy(in, m.g1, m.g1_end);
    out.open_tag("<em>");
    out.copy(in, m.g2, m.g2_end);
    out.open_tag("</em>");
  }
};

// The first position at or after `from` where a test holds, for `from` that
// never decreases: an answer stays good until `from` passes it, so every byte
// is looked at once however many times the question is asked.
template <typename Test>
class ForwardSearch {
 public:
  explicit ForwardSearch(Test test) : test_(test) {}

  std::size_t next(std::string_view t, std::size_t from) {
    if (searched_ && from <= found_) return found_;
    if (searched_ && found_ == npos) return npos;
    searched_ = true;
    found_ = npos;
    for (std::size_t i = from; i < t.size(); ++i) {
      if (test_(t, i)) {
        found_ = i;
        break;
      }
    }
    return found_;
  }

 private:
  Test test_;
  bool searched_ = false;
  std::size_t found_ = npos;
};

bool is_close_bracket(std::string_view t, std::size_t i) { return t[i] == ']'; }
bool ends_target(std::string_view t, std::size_t i) { return t[i] == ')' || white_space_at(t, i) > 0; }

bool is_web_address(std::string_view target) { return target.starts_with("http://") || target.starts_with("https://"); }

// [text](target) -> <a href="target">text</a> when the target is an http or
// https address; any other such match stays as it is.
struct LinkRule {
  ForwardSearch<bool (*)(std::string_view, std::size_t)> close{is_close_bracket};
  ForwardSearch<bool (*)(std::string_view, std::size_t)> target_end{ends_target};

  std::size_t candidate(std::string_view t, std::size_t from) const { return t.find('[', from); }
  std::optional<Match> match_at(std::string_view t, std::size_t p, std::size_t) {
    const std::size_t r = close.next(t, p + 1);
    if (r == npos || r == p + 1 || r + 1 >= t.size() || t[r + 1] != '(') return std::nullopt;
    const std::size_t c = target_end.next(t, r + 2);
    if (c == npos || c == r + 2 || t[c] != ')') return std::nullopt;
    return Match{p, c + 1, p + 1, r, r + 2, c};
  }
  void write(MarkedWriter& out, const Marked& in, const Match& m) const {
    if (!is_web_address(std::string_view(in.text).substr(m.g2, m.g2_end - m.g2))) {
      out.copy(in, m.start, m.end);
      return;
    }
    out.open_tag("<a href=\"");
    out.copy_into_tag(in, m.g2, m.g2_end);
    out.continue_tag("\">");
    out.copy(in, m.g1, m.g1_end);
    out.open_tag("</a>");
  }
};

// <http...> (escaped by then as &lt;...&gt;) -> <a href="http...">http...</a>
struct AutolinkRule {
  std::size_t candidate(std::string_view t, std::size_t from) const { return t.find("&lt;http", from); }
  std::optional<Match> match_at(std::string_view t, std::size_t p, std::size_t) const {
    std::size_t i = p + 8;  // after "&lt;http"
    if (i < t.size() && t[i] == 's') ++i;
    if (t.compare(i, 3, "://") != 0) return std::nullopt;
    i += 3;
    std::size_t c = i;
    while (c < t.size() && t[c] != '&' && white_space_at(t, c) == 0) ++c;
    if (c == i || t.compare(c, 4, "&gt;") != 0) return std::nullopt;
    return Match{p, c + 4, p + 4, c};
  }
  void write(MarkedWriter& out, const Marked& in, const Match& m) const {
    out.open_tag("<a href=\"");
    out.copy_into_tag(in, m.g1, m.g1_end);
    out.continue_tag("\">");
    out.copy(in, m.g1, m.g1_end);
    out.open_tag("</a>");
  }
};

// A set of bytes to look for, tested by table rather than one search per byte.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) has_[static_cast<unsigned char>(c)] = true;
  }
  // The first byte of the set at or after `from`; npos when there is none.
  std::size_t find(std::string_view text, std::size_t from = 0) const {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (has_[static_cast<unsigned char>(text[i])]) return i;
    }
    return npos;
  }

 private:
  bool has_[256] = {};
};

constexpr ByteSet kEscaped("&<>\"");
// Every rule needs one of these in the text: a backtick, an asterisk, an
// underscore, "[", or "<" for an autolink.
constexpr ByteSet kRuleStarts("`*_[<");
// Bytes that are escaped or may start a rule: text without them is written as it is.
constexpr ByteSet kSpecial("&<>\"`*_[");

// Appends the text with "&", "<", ">" and the double quote escaped, copying
// the runs between them whole.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = kEscaped.find(text, from);
    if (at == npos) break;
    out.append(text, from, at - from);
    switch (text[at]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    from = at + 1;
  }
  out.append(text, from);
}

// Appends inline_markdown_to_html of the text.
void append_inline_html(std::string& out, std::string_view text) {
  const std::size_t special = kSpecial.find(text);
  if (special == npos) {
    out += text;
    return;
  }
  // Without a place for any rule to start, the escaped text is all there is.
  if (kRuleStarts.find(text, special) == npos) {
    append_escaped(out, text);
    return;
  }
  Marked html;
  html.text.reserve(text.size() + text.size() / 8);
  append_escaped(html.text, text);
  html.marks.assign(html.text.size(), 0);
  CodeSpanRule code;
  apply_rule(html, code);
  StrongRule strong;
  apply_rule(html, strong);
  EmphasisRule emphasis;
  apply_rule(html, emphasis);
  LinkRule link;
  apply_rule(html, link);
  AutolinkRule autolink;
  apply_rule(html, autolink);
  out += html.text;
}

// ---- Blocks ---------------------------------------------------------------

void append_table_cells(std::string& out, std::span<const std::string> cells) {
  for (const std::string& cell : cells) {
    out += "<td>";
    append_inline_html(out, cell);
    out += "</td>";
  }
}

bool is_blank(std::string_view line) { return unicode::trim(line).empty(); }

// The heading level of a line: 1 to 3 "#" (the whole run) and a space; 0 otherwise.
std::size_t heading_level(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && line[k] == '#') ++k;
  if (k == 0 || k > 3 || k >= line.size() || line[k] != ' ') return 0;
  return k;
}

bool is_bullet(std::string_view line) { return line.starts_with("- "); }

bool ends_paragraph(std::string_view line) {
  return is_blank(line) || line.starts_with("# ") || line.starts_with("## ") || line.starts_with("### ") ||
         line.starts_with("|") || is_bullet(line) || numbered_item(line);
}

// The cells of one table line into `cells`, whose strings are reused from
// row to row; returns their number. Outer bars dropped, "\|" a plain bar,
// every cell trimmed.
std::size_t table_cells(std::string_view line, std::vector<std::string>& cells) {
  std::string_view rest = unicode::trim(line);
  if (rest.starts_with('|')) rest.remove_prefix(1);
  if (!rest.empty() && rest.ends_with('|')) rest.remove_suffix(1);
  std::size_t count = 0;
  std::string cell;
  auto store = [&] {
    if (count == cells.size()) cells.emplace_back();
    cells[count++].assign(unicode::trim(cell));
    cell.clear();
  };
  std::size_t from = 0;  // start of the run not yet added to the cell
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == '|') {
      cell.append(rest, from, i - from);
      cell += '|';
      ++i;
      from = i + 1;
    } else if (rest[i] == '|') {
      cell.append(rest, from, i - from);
      from = i + 1;
      store();
    }
  }
  cell.append(rest, from);
  store();
  return count;
}

void append_table(std::string& out, std::span<const std::string_view> lines) {
  std::vector<std::string> cells;
  out += "<table><thead><tr>";
  std::size_t count = table_cells(lines[0], cells);
  for (std::size_t i = 0; i < count; ++i) {
    out += "<th>";
    append_inline_html(out, cells[i]);
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
  // The second line is the separator, whatever it holds.
  for (std::size_t row = 2; row < lines.size(); ++row) {
    count = table_cells(lines[row], cells);
    out += "<tr>";
    append_table_cells(out, std::span<const std::string>(cells).first(count));
    out += "</tr>";
  }
  out += "</tbody></table>";
}

// The blocks of the Markdown, one HTML line each, joined by "\n".
void append_body(std::string& out, std::string_view markdown) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = markdown.find('\n', begin);
    if (end == npos) {
      lines.push_back(markdown.substr(begin));
      break;
    }
    lines.push_back(markdown.substr(begin, end - begin));
    begin = end + 1;
  }

  bool first = true;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (is_blank(line)) {
      ++i;
      continue;
    }
    if (!first) out += '\n';
    first = false;
    if (const std::size_t level = heading_level(line); level > 0) {
      const char digit = static_cast<char>('0' + level);
      out += "<h";
      out += digit;
      out += '>';
      append_inline_html(out, unicode::trim(line.substr(level + 1)));
      out += "</h";
      out += digit;
      out += '>';
      ++i;
    } else if (line.starts_with('|')) {
      std::size_t j = i + 1;
      while (j < lines.size() && lines[j].starts_with('|')) ++j;
      append_table(out, std::span<const std::string_view>(lines).subspan(i, j - i));
      i = j;
    } else if (is_bullet(line)) {
      out += "<ul>";
      for (; i < lines.size() && is_bullet(lines[i]); ++i) {
        out += "<li>";
        append_inline_html(out, lines[i].substr(2));
        out += "</li>";
      }
      out += "</ul>";
    } else if (numbered_item(line)) {
      out += "<ol>";
      for (; i < lines.size() && numbered_item(lines[i]); ++i) {
        out += "<li>";
        append_inline_html(out, lines[i].substr(lines[i].find(". ") + 2));
        out += "</li>";
      }
      out += "</ol>";
    } else {
      std::string text(line);
      for (++i; i < lines.size() && !ends_paragraph(lines[i]); ++i) {
        text += ' ';
        text += lines[i];
      }
      out += "<p>";
      append_inline_html(out, text);
      out += "</p>";
    }
  }
}

constexpr std::string_view kStyle =
    "\n"
    "body{font:16px/1.5 system-ui,sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem;color:#1b1b19;"
    "background:#fff}\n"
    "h1{font-size:1.8rem}h2{font-size:1.3rem;margin-top:2rem;border-bottom:1px solid #ddd;padding-bottom:.25rem}\n"
    "table{border-collapse:collapse;width:100%;font-size:.9rem;margin:1rem 0}th,td{border:1px solid "
    "#ddd;padding:.35rem .5rem;text-align:left;vertical-align:top}\n"
    "th{background:#f3f3f0}code{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.9em;background:#f3f3f0;"
    "padding:.05em .3em;border-radius:3px}\n"
    "a{color:#1f5f8b}li{margin:.25rem 0}\n";
static_assert(kStyle.size() == 570);

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped(out, text);
  return out;
}

std::string inline_markdown_to_html(std::string_view text) {
  std::string out;
  append_inline_html(out, text);
  return out;
}

std::string html_table_cells(std::span<const std::string> cells) {
  std::string out;
  append_table_cells(out, cells);
  return out;
}

bool numbered_item(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && line.substr(digits).starts_with(". ");
}

namespace detail {

std::string markdown_to_html_body(std::string_view markdown) {
  std::string body;
  append_body(body, markdown);
  return body;
}

}  // namespace detail

std::string report_html(const Report& report, const CompiledConfig& config, const Locale& locale) {
  const std::optional<std::string> host = report_host(report);
  const std::string title =
      html_escape(translate(locale, "md.title", {{"host", host ? *host : translate(locale, "md.pasted")}}));

  std::string page;
  page += "<!doctype html>\n<html lang=\"";
  page += html_escape(locale.lang);
  page += "\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += title;
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n";
  const std::string markdown = report_markdown(report, config, locale);
  page.reserve(page.size() + markdown.size() + markdown.size() / 2 + 32);
  append_body(page, markdown);
  page += "\n</body>\n</html>\n";
  return page;
}

}  // namespace korvex
