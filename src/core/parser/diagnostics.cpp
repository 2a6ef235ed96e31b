#include "parser/diagnostics.h"


#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "util/ascii.h"
#include "util/literal_index.h"
#include "util/process_init.h"
#include "util/thread_caches.h"
#include "util/unicode.h"

namespace korvex::parser {
namespace {

using namespace std::string_view_literals;

// Marker tables. Texts are compared with lowercased text, so every marker is
// lowercase; each table is tested in its order.
constexpr std::array kScriptMarkers = {
    "atob("sv, "eval("sv, "fromcharcode"sv, "_0x"sv, "document.write"sv, "unescape("sv,
    "window.location"sv,
};
constexpr std::array kHiddenLinkMarkers = {
    "display:none"sv, "display: none"sv, "width:0px"sv, "width: 0px"sv, "left:-"sv, "left: -"sv,
};
constexpr std::array kServerErrorMarkers = {
    "<b>warning</b>:"sv, "<b>notice</b>:"sv,    "<b>deprecated</b>:"sv,
    "<b>fatal error</b>:"sv, "php warning:"sv,  "php fatal error:"sv,
    "stack trace:"sv,     "traceback (most recent call last)"sv,
};
constexpr std::array kPluginMarkers = {
    "total size saved"sv,  "load from cache"sv, "page cache"sv,        "cached page generated"sv,
    "served from cache"sv, "wp super cache"sv,  "w3 total cache"sv,    "litespeed cache"sv,
    "performance optimized by"sv, "minified by"sv,
};
constexpr std::array kHtmlFragmentTags = {
    "<script"sv, "</script"sv, "<a href"sv, "<p>"sv,    "</p>"sv,    "<div"sv,
    "<center"sv, "<iframe"sv,  "<!--"sv,    "<br"sv,    "<span"sv,   "<img "sv,
    "<meta "sv,  "<style"sv,   "<marquee"sv, "<?php"sv, "</body"sv,  "<table"sv,
};
constexpr std::array kDirectiveMarkers = {
    "user-agent:"sv, "disallow:"sv, "allow:"sv, "sitemap:"sv, "crawl-delay:"sv,
};
constexpr std::array kRegexMarkers = {
    "\\."sv, "^/"sv, "(?"sv, "[a-z"sv, "[0-9"sv, ".+"sv, "|"sv,
};
// The example domains reserved for documentation, then the stand-ins that
// templates leave where the site's own name belongs.
constexpr std::array kPlaceholders = {
    "example.com"sv, "example.org"sv, "example.net"sv, "domainnamehere"sv,
    "yourdomain"sv,  "your-domain"sv, "yoursite"sv,    "your-site"sv,
    "mywebsite.com"sv, "your_domain"sv, "<name of spider>"sv, "<path>"sv,
    "<nothing>"sv,   "{{"sv,
};

constexpr std::size_t kLongLineChars = 2000;
constexpr std::size_t kUtf16SampleChars = 512;

bool is_invisible(char32_t cp) {
  return cp == 0xFEFF || cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 ||
         cp == 0x00AD;
}

// Cyrillic letters that look like Latin ones, capitals to the small letter.
std::optional<char> homoglyph(char32_t cp) {
  switch (cp) {
    case 0x0430: case 0x0410: return 'a';
    case 0x0435: case 0x0415: return 'e';
    case 0x043E: case 0x041E: return 'o';
    case 0x0440: case 0x0420: return 'p';
    case 0x0441: case 0x0421: return 'c';
    case 0x0443: return 'y';
    case 0x0445: return 'x';
    default: return std::nullopt;
  }
}

// The code point that ends just before byte `pos` (greater than 0).
char32_t code_point_before(std::string_view text, std::size_t pos) {
  return unicode::previous_code_point(text, pos);
}

// Candidate indexes of one marker lookup, kept per thread so a lookup does
// not allocate them anew.
const ThreadCache<std::vector<std::uint32_t>> kMarkerCandidates;

std::vector<std::uint32_t>& marker_candidates() { return kMarkerCandidates.get(); }

// A fixed table of markers with its literal index: the first marker a text
// holds, in table order, from one pass over the text however long the table.
class MarkerTable {
 public:
  explicit MarkerTable(std::span<const std::string_view> markers)
      : markers_(markers), index_(LiteralIndex::of_literals(markers)) {}

  std::optional<std::string_view> first_in(std::string_view text) const {
    std::vector<std::uint32_t>& found = marker_candidates();
    index_.candidates(text, found);
    if (found.empty()) return std::nullopt;
    return markers_[found.front()];
  }

 private:
  std::span<const std::string_view> markers_;
  LiteralIndex index_;
};

// The tables below are made as the library initialises (make_parser_markers)
// and never destroyed, so no exit-time destructor races a worker thread.
constinit MadeAtInit<const MarkerTable> g_placeholder_table{"the placeholder markers"};
constinit MadeAtInit<const MarkerTable> g_regex_marker_table{"the pattern markers"};

const MarkerTable& placeholder_table() { return *g_placeholder_table; }

const MarkerTable& regex_marker_table() { return *g_regex_marker_table; }

void make_parser_markers();

// The regex markers, then the placeholders, in one index.
class ValueMarkerTable {
 public:
  static const ValueMarkerTable& get();

  ValueMarkers find(std::string_view lowered_value) const {
    std::vector<std::uint32_t>& found = marker_candidates();
    index_.candidates(lowered_value, found);
    ValueMarkers out;
    for (const std::uint32_t i : found) {
      if (i < kRegexMarkers.size()) {
        out.regex_marker = true;
      } else {
        out.placeholder = all_[i];
        break;  // the first placeholder in table order
      }
    }
    return out;
  }

 private:
  friend void make_parser_markers();
  ValueMarkerTable() {
    all_.reserve(kRegexMarkers.size() + kPlaceholders.size());
    all_.insert(all_.end(), kRegexMarkers.begin(), kRegexMarkers.end());
    all_.insert(all_.end(), kPlaceholders.begin(), kPlaceholders.end());
    index_ = LiteralIndex::of_literals(all_);
  }

  std::vector<std::string_view> all_;
  LiteralIndex index_;
};

// Every marker the whole-text checks look for, in one list, so that one pass
// over the text finds all it holds, however many markers there are.
class ContentMarkers {
 public:
  enum Table : std::size_t { server_error, plugin, html_fragment, script, hidden_link, injection_tags, kTables };

  static const ContentMarkers& get();

  // Which markers the text holds, compared without regard to case as the
  // lowercased text would be.
  std::vector<bool> found_in(std::string_view text) const {
    std::string lowered;
    // Lowercasing leaves every other character outside ASCII, save two: the
    // capital I with dot above (an "i" and a combining dot) and the Kelvin
    // sign ("k"). A text without them holds a marker after lowercasing
    // exactly where it holds it without regard to ASCII case.
    if (text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos) {
      lowered = unicode::to_lower(text);
      text = lowered;
    }
    std::vector<std::uint32_t> hits;
    index_.candidates(text, hits);
    std::vector<bool> found(all_.size(), false);
    for (const std::uint32_t i : hits) found[i] = true;
    return found;
  }

  // The first marker of `table`, in table order, among those found.
  std::optional<std::string_view> first(const std::vector<bool>& found, Table table) const {
    for (std::size_t i = begin_[table]; i < begin_[table + 1]; ++i) {
      if (found[i]) return all_[i];
    }
    return std::nullopt;
  }

  // The markers of `table` among those found, in table order.
  std::vector<std::string_view> all_found(const std::vector<bool>& found, Table table) const {
    std::vector<std::string_view> out;
    for (std::size_t i = begin_[table]; i < begin_[table + 1]; ++i) {
      if (found[i]) out.push_back(all_[i]);
    }
    return out;
  }

  bool holds(const std::vector<bool>& found, std::string_view tag) const {
    for (std::size_t i = begin_[injection_tags]; i < begin_[injection_tags + 1]; ++i) {
      if (all_[i] == tag) return found[i];
    }
    return false;
  }

 private:
  friend void make_parser_markers();
  ContentMarkers() {
    // In Table order. The list is sized once and filled marker by marker:
    // GCC, inlining a growing range insert of these fixed-size tables at
    // -O3, reports a copy past the end that cannot happen.
    const std::array<std::span<const std::string_view>, kTables> tables = {
        kServerErrorMarkers, kPluginMarkers, kHtmlFragmentTags, kScriptMarkers, kHiddenLinkMarkers, kInjectionTags};
    std::size_t total = 0;
    for (const auto& markers : tables) total += markers.size();
    all_.resize(total);
    std::size_t at = 0;
    for (std::size_t table = 0; table < kTables; ++table) {
      begin_[table] = at;
      for (const std::string_view marker : tables[table]) all_[at++] = marker;
    }
    begin_[kTables] = at;
    index_ = LiteralIndex::of_literals(all_, /*ascii_caseless=*/true);
  }

  static constexpr std::array kInjectionTags = {"<script"sv, "<iframe"sv, "<marquee"sv, "<a "sv};

  std::vector<std::string_view> all_;
  std::array<std::size_t, kTables + 1> begin_{};
  LiteralIndex index_;
};

constinit MadeAtInit<const ValueMarkerTable> g_value_markers{"the value markers"};
constinit MadeAtInit<const ContentMarkers> g_content_markers{"the content markers"};

const ValueMarkerTable& ValueMarkerTable::get() { return *g_value_markers; }

const ContentMarkers& ContentMarkers::get() { return *g_content_markers; }

void make_parser_markers() {
  if (!g_placeholder_table.is_made()) g_placeholder_table.set(new MarkerTable(kPlaceholders));
  if (!g_regex_marker_table.is_made()) g_regex_marker_table.set(new MarkerTable(kRegexMarkers));
  if (!g_value_markers.is_made()) g_value_markers.set(new ValueMarkerTable());
  if (!g_content_markers.is_made()) g_content_markers.set(new ContentMarkers());
}

[[maybe_unused]] const bool kMarkersInit = register_process_init(InitRank::parser_markers, make_parser_markers);

bool is_injected_code(const ContentMarkers& markers, const std::vector<bool>& found) {
  return (markers.holds(found, "<script") && markers.first(found, ContentMarkers::script)) ||
         markers.holds(found, "<iframe") || markers.holds(found, "<marquee") ||
         (markers.holds(found, "<a ") && markers.first(found, ContentMarkers::hidden_link));
}

// Raises `id` at the first line holding the first marker of `table` that the
// text holds, or without a line when no single line holds it.
bool raise_marker(const std::vector<bool>& found, ContentMarkers::Table table,
                  const std::vector<std::string_view>& lines, Level level, std::string_view id, IssueSink& sink) {
  const auto marker = ContentMarkers::get().first(found, table);
  if (!marker) return false;
  const auto line = find_marker(lines, *marker);
  push_issue(sink, level, line, id);
  return true;
}

// The lowercased text, without allocating for the short ASCII values that
// most lines hold: in `buffer` when it fits and is ASCII, else in `owned`.
constexpr std::size_t kLowerBuffer = 256;
std::string_view lowered_view(std::string_view text, std::array<char, kLowerBuffer>& buffer, std::string& owned) {
  if (text.size() <= buffer.size()) {
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    if (ascii) return std::string_view(buffer.data(), text.size());
  }
  owned = unicode::to_lower(text);
  return owned;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(unicode::next_code_point(text, pos));
  return out;
}

// Levenshtein distance over characters, keeping one row of the table.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> repair_utf16(std::string_view text) {
  // The sample below is at most 4 bytes a character; a NUL character is the
  // zero byte, so a sample without one has nothing to repair.
  const std::string_view sample_bytes = text.substr(0, 4 * kUtf16SampleChars);
  if (sample_bytes.find('\0') == std::string_view::npos) return std::nullopt;
  std::size_t taken = 0;
  std::size_t nuls = 0;
  for (std::size_t pos = 0; pos < text.size() && taken < kUtf16SampleChars; ++taken) {
    if (unicode::next_code_point(text, pos) == 0) ++nuls;
  }
  if (taken < 4 || nuls * 4 < taken) return std::nullopt;

  std::string repaired;
  repaired.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(text, pos);
    if (cp == 0 || cp == 0xFEFF || cp == 0xFFFE) continue;
    repaired.append(text.substr(start, pos - start));
  }
  return repaired;
}

void check_content_markers(std::string_view text, const std::vector<std::string_view>& lines,
                           IssueSink& sink) {
  const ContentMarkers& markers = ContentMarkers::get();
  const std::vector<bool> found = markers.found_in(text);
  if (is_injected_code(markers, found)) {
    // Kept in the parser's list, but as a security finding.
    sink.issues.push_back(new_issue(*sink.locale, IssueKind::security, Level::error, std::nullopt,
                                    "security.injectedCode"));
  }
  raise_marker(found, ContentMarkers::server_error, lines, Level::error, "parser.serverErrorOutput", sink);
  raise_marker(found, ContentMarkers::plugin, lines, Level::warning, "parser.pluginOutput", sink);
  // Crawlers skip comments, so markup inside one breaks nothing: only a tag
  // before a line's first "#" counts.
  for (const std::string_view tag : markers.all_found(found, ContentMarkers::html_fragment)) {
    std::optional<std::uint32_t> line;
    for (std::size_t i = 0; i < lines.size() && !line; ++i) {
      const std::string_view rules_part = lines[i].substr(0, lines[i].find('#'));
      if (unicode::to_lower(rules_part).find(tag) != std::string::npos) line = static_cast<std::uint32_t>(i + 1);
    }
    if (!line) continue;
    push_issue(sink, Level::error, line, "parser.htmlFragment", {{"tag", std::string(unicode::trim_end(tag))}});
    break;
  }
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos) {
    push_issue(sink, Level::warning, std::nullopt, "parser.invalidUtf8");
  }
}

std::optional<std::uint32_t> find_marker(const std::vector<std::string_view>& lines,
                                         std::string_view marker) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (unicode::to_lower(lines[i]).find(marker) != std::string::npos) {
      return static_cast<std::uint32_t>(i + 1);
    }
  }
  return std::nullopt;
}

bool check_long_line(std::string_view line, std::uint32_t n, IssueSink& sink) {
  if (line.size() <= kLongLineChars) return false;  // never more characters than bytes
  const std::size_t chars = unicode::char_count(line);
  if (chars <= kLongLineChars) return false;
  push_issue(sink, Level::info, n, "parser.longLine", {{"chars", std::to_string(chars)}});
  return true;
}

void check_comment_rules(std::string_view line, std::size_t hash, bool field_part_empty,
                         std::uint32_t n, IssueSink& sink) {
  std::array<char, kLowerBuffer> buffer;
  std::string owned;
  const std::string_view lowered = lowered_view(line.substr(hash), buffer, owned);

  // A directive glued to the comment's last word: the line break before it
  // went missing, so the rule became part of the comment.
  for (std::string_view marker : kDirectiveMarkers) {
    for (std::size_t pos = lowered.find(marker); pos != std::string_view::npos;
         pos = lowered.find(marker, pos + 1)) {
      if (pos == 0) continue;
      if (marker == "allow:" && pos >= 3 && lowered.substr(pos - 3, 3) == "dis") continue;
      const char32_t before = code_point_before(lowered, pos);
      if (before == '.' || unicode::is_alphanumeric(before)) {
        push_issue(sink, Level::error, n, "parser.gluedComment",
                   {{"directive", std::string(marker.substr(0, marker.size() - 1))}});
        return;
      }
    }
  }

  if (!field_part_empty) return;
  std::string_view rest = line.substr(hash);
  rest.remove_prefix(std::min(rest.find_first_not_of('#'), rest.size()));

  // The usual comment: its first non-blank characters, as many as the
  // longest marker, are ASCII, and they alone decide; lowered on the stack.
  constexpr std::size_t kLongestMarker = 12;  // "crawl-delay:"
  std::array<char, kLongestMarker> head;
  std::size_t taken = 0;
  std::size_t pos = 0;
  while (pos < rest.size() && taken < kLongestMarker) {
    const char c = rest[pos];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    ++pos;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) continue;
    head[taken++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  if (taken == kLongestMarker || pos == rest.size()) {
    const std::string_view start(head.data(), taken);
    for (std::string_view marker : kDirectiveMarkers) {
      if (start.starts_with(marker)) {
        push_issue(sink, Level::info, n, "lint.commentedRule",
                   {{"directive", std::string(marker.substr(0, marker.size() - 1))}});
        return;
      }
    }
    return;
  }

  std::string squeezed;
  squeezed.reserve(rest.size());
  for (std::size_t pos = 0; pos < rest.size();) {
    const std::size_t start = pos;
    if (!unicode::is_white_space(unicode::next_code_point(rest, pos))) {
      squeezed.append(rest.substr(start, pos - start));
    }
  }
  const std::string flat = unicode::to_lower(squeezed);
  for (std::string_view marker : kDirectiveMarkers) {
    if (std::string_view(flat).starts_with(marker)) {
      push_issue(sink, Level::info, n, "lint.commentedRule",
                 {{"directive", std::string(marker.substr(0, marker.size() - 1))}});
      return;
    }
  }
}

void check_hash_in_value(std::string_view line, std::optional<std::size_t> hash,
                         std::string_view value, std::uint32_t n, IssueSink& sink) {
  if (!hash || *hash == 0 || value.empty()) return;
  if (unicode::is_white_space(code_point_before(line, *hash))) return;
  std::string whole(value);
  whole.append(unicode::trim_end(line.substr(*hash)));
  push_issue(sink, Level::warning, n, "parser.hashInValue",
             {{"value", std::move(whole)}, {"truncated", std::string(value)}});
}

std::optional<std::string_view> find_placeholder(std::string_view lowered_value) {
  return placeholder_table().first_in(lowered_value);
}

void check_placeholder(std::string_view value, std::uint32_t n, IssueSink& sink) {
  if (value.empty()) return;
  std::array<char, kLowerBuffer> buffer;
  std::string owned;
  raise_placeholder(value, find_placeholder(lowered_view(value, buffer, owned)), n, sink);
}

void raise_placeholder(std::string_view value, std::optional<std::string_view> placeholder, std::uint32_t n,
                       IssueSink& sink) {
  if (!placeholder) return;
  push_issue(sink, Level::warning, n, "parser.placeholder", {{"value", value}, {"placeholder", *placeholder}});
}

ValueMarkers find_value_markers(std::string_view value) {
  std::array<char, kLowerBuffer> buffer;
  std::string owned;
  return ValueMarkerTable::get().find(lowered_view(value, buffer, owned));
}

// Like every marker table, compared against the lowercased text, so a
// character class written "[A-Z" counts as well.
bool contains_regex_marker(std::string_view value) {
  std::array<char, kLowerBuffer> buffer;
  std::string owned;
  return regex_marker_table().first_in(lowered_view(value, buffer, owned)).has_value();
}

namespace {

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// clean_field_name for an ASCII field: no invisible characters and no
// look-alikes to find, white space and case by the byte.
CleanedName clean_ascii_field_name(std::string_view field) {
  const std::string_view trimmed = ascii::trim_space(field);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - field.data());
  const std::size_t end = begin + trimmed.size();
  std::size_t junk = begin;
  while (junk < end && !ascii::is_alnum(static_cast<unsigned char>(field[junk]))) ++junk;
  CleanedName out;
  const auto lower = [](std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return lowered;
  };
  if (junk > begin && junk < end) {
    out.junk = lower(field.substr(begin, junk - begin));
    out.name = lower(field.substr(junk, end - junk));
  } else {
    out.name = lower(field.substr(begin, end - begin));
  }
  return out;
}

}  // namespace

CleanedName clean_field_name(std::string_view field) {
  if (all_ascii(field)) return clean_ascii_field_name(field);
  CleanedName out;
  std::string kept;
  kept.reserve(field.size());
  for (std::size_t pos = 0; pos < field.size();) {
    const std::size_t start = pos;
    const char32_t cp = unicode::next_code_point(field, pos);
    if (is_invisible(cp)) {
      out.had_invisible = true;
      continue;
    }
    // A visible character after an invisible one: the invisible one stood
    // before the name or inside it.
    if (out.had_invisible && !unicode::is_white_space(cp)) out.invisible_in_name = true;
    if (const auto latin = homoglyph(cp)) {
      out.had_homoglyph = true;
      kept.push_back(*latin);
    } else {
      kept.append(field.substr(start, pos - start));
    }
  }
  // Crawlers strip only ASCII white space before a name: any other space
  // character there is junk they do not read past. What follows the name is
  // not read by them anyway.
  std::string lowered = unicode::to_lower(unicode::trim_end(ascii::trim_space_start(kept)));

  // Leading characters that cannot begin a field name are junk, unless the
  // whole name is made of them.
  std::size_t junk_bytes = 0;
  std::size_t junk_chars = 0;
  while (junk_bytes < lowered.size()) {
    std::size_t next = junk_bytes;
    if (ascii::is_alnum(unicode::next_code_point(lowered, next))) break;
    junk_bytes = next;
    ++junk_chars;
  }
  if (junk_chars >= 1 && junk_bytes < lowered.size()) {
    out.junk = lowered.substr(0, junk_bytes);
    out.name = lowered.substr(junk_bytes);
  } else {
    out.name = std::move(lowered);
  }
  return out;
}

namespace {

// Levenshtein distance of two ASCII texts of at most 13 characters, on the
// stack; `cap` once it is certain to be `cap` or more (a row's least value
// never falls in the rows below it).
std::size_t ascii_edit_distance(std::string_view a, std::string_view b, std::size_t cap) {
  std::array<std::size_t, 16> row{};
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t least = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
      least = std::min(least, row[j]);
    }
    if (least >= cap) return cap;
  }
  return std::min(row[b.size()], cap);
}

// match_misspelling for a name whose characters are its bytes.
std::optional<Directive> match_ascii_misspelling(std::string_view name) {
  std::optional<Directive> best;
  std::size_t best_distance = 3;
  for (Directive d : kDirectives) {
    const std::string_view candidate = directive_name(d);
    const std::size_t diff =
        name.size() > candidate.size() ? name.size() - candidate.size() : candidate.size() - name.size();
    if (diff >= 3) continue;
    const std::size_t distance = ascii_edit_distance(name, candidate, best_distance);
    if (distance < best_distance) {
      best_distance = distance;
      best = d;
    }
  }
  return best;
}

}  // namespace

std::optional<Directive> match_misspelling(std::string_view name) {
  if (name.size() < 4) return std::nullopt;
  // No directive name is longer than 11 characters; anything 3 or more
  // longer is never compared, so long lines cost nothing here.
  if (name.size() > 4 * 13) return std::nullopt;
  const std::size_t name_chars = unicode::char_count(name);
  if (name_chars > 13) return std::nullopt;
  if (name_chars == name.size()) return match_ascii_misspelling(name);
  const auto name_cps = code_points(name);

  std::optional<Directive> best;
  std::size_t best_distance = 3;
  for (Directive d : kDirectives) {
    const std::string_view candidate = directive_name(d);  // ASCII: bytes are characters
    const std::size_t diff = name_chars > candidate.size() ? name_chars - candidate.size()
                                                           : candidate.size() - name_chars;
    if (diff >= 3) continue;
    const std::vector<char32_t> candidate_cps(candidate.begin(), candidate.end());
    const std::size_t distance = edit_distance(name_cps, candidate_cps);
    if (distance < best_distance) {
      best_distance = distance;
      best = d;
    }
  }
  return best;
}

}  // namespace korvex::parser
