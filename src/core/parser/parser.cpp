#include "parser/parser.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "parser/diagnostics.h"
#include "parser/directives.h"
#include "url/url_util.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace korvex {
namespace {

using namespace std::string_view_literals;
using parser::Directive;
using parser::FieldLine;
using parser::ParseState;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kFullwidthColon = "\xEF\xBC\x9A";  // U+FF1A

struct Variant {
  std::string_view spelling;
  Directive directive;
};

// Spellings read as a directive without the misspelling search.
constexpr std::array kDirectiveVariants = {
    Variant{"user-agent", Directive::user_agent},   Variant{"useragent", Directive::user_agent},
    Variant{"user agent", Directive::user_agent},   Variant{"user_agent", Directive::user_agent},
    Variant{"user -agent", Directive::user_agent},  Variant{"user - agent", Directive::user_agent},
    Variant{"allow", Directive::allow},             Variant{"disallow", Directive::disallow},
    Variant{"disalow", Directive::disallow},        Variant{"dissalow", Directive::disallow},
    Variant{"dissallow", Directive::disallow},      Variant{"crawl-delay", Directive::crawl_delay},
    Variant{"crawldelay", Directive::crawl_delay},  Variant{"crawl delay", Directive::crawl_delay},
    Variant{"sitemap", Directive::sitemap},         Variant{"sitemaps", Directive::sitemap},
    Variant{"site-map", Directive::sitemap},        Variant{"host", Directive::host},
    Variant{"clean-param", Directive::clean_param}, Variant{"cleanparam", Directive::clean_param},
};

// The spellings of the User-agent, Allow and Disallow names that crawlers
// read (Google's parser; RFC 9309 reads only the exact names): a cleaned name
// that begins with one of them is read as its directive.
constexpr std::array kReadUserAgent = {"user-agent"sv, "useragent"sv, "user agent"sv};
constexpr std::array kReadAllow = {"allow"sv};
constexpr std::array kReadDisallow = {"disallow"sv, "dissallow"sv, "dissalow"sv,
                                      "disalow"sv,  "diasllow"sv,  "disallaw"sv};

// Whether crawlers read `cleaned_name` as `directive`. The lines that access
// rests on are read only in the spellings crawlers take; the other
// directives keep every spelling the parser recognises.
bool crawlers_read_spelling(Directive directive, std::string_view cleaned_name) {
  const auto begins_with_one = [&](const auto& spellings) {
    return std::any_of(spellings.begin(), spellings.end(),
                       [&](std::string_view spelling) { return cleaned_name.starts_with(spelling); });
  };
  switch (directive) {
    case Directive::user_agent: return begins_with_one(kReadUserAgent);
    case Directive::allow: return begins_with_one(kReadAllow);
    case Directive::disallow: return begins_with_one(kReadDisallow);
    default: return true;
  }
}

// The directive's name as it is written in a file.
std::string_view written_name(Directive directive) {
  switch (directive) {
    case Directive::user_agent: return "User-agent";
    case Directive::allow: return "Allow";
    case Directive::disallow: return "Disallow";
    default: return directive_name(directive);
  }
}

// For a field part whose first separator is a full-width colon: whether
// crawlers take that colon for one. Google's parser, the only one that does,
// falls back to white space when a line has no ":", and then reads a line of
// exactly two words whose first ends in the full-width colon ("Disallow： /x").
// A line that also has a plain colon is read at that one and keeps the
// reading it always had.
bool fullwidth_colon_separates(std::string_view field_part) {
  const std::string_view line = ascii::trim_space(field_part);
  if (line.find(':') != std::string_view::npos) return true;
  const std::size_t blank = line.find_first_of(" \t");
  if (blank == std::string_view::npos || !line.substr(0, blank).ends_with(kFullwidthColon)) return false;
  const std::string_view rest = line.substr(line.find_first_not_of(" \t", blank));
  return rest.find_first_of(" \t") == std::string_view::npos;
}

// Findings that are reported once per file.
struct OncePerFile {
  bool long_line = false;
  bool invisible_char = false;
  bool fullwidth_colon = false;
};

// `text` is a view into `source`, which outlives the document's lines;
// a value that had to be rewritten is kept in its store of rewritten values.
void parse_line(ParseState& state, RobotsSource& source, OncePerFile& once, std::string_view text, std::uint32_t n) {
  IssueSink& sink = state.sink;
  RobotsLine record;
  record.text = text;
  record.line = n;

  if (!once.long_line) once.long_line = parser::check_long_line(text, n, sink);

  // Everything from the first "#" is a comment; full-width colons in the
  // field part are read as plain ones.
  const std::size_t hash_pos = text.find('#');
  const std::optional<std::size_t> hash =
      hash_pos == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(hash_pos);
  std::string_view field_part = text.substr(0, hash_pos);
  const std::size_t fullwidth_colon = field_part.find(kFullwidthColon);
  const bool had_fullwidth_colon = fullwidth_colon != std::string_view::npos;
  // A full-width colon before any plain one where crawlers find no separator:
  // the line is read as it looks, for its findings, but obeyed by no crawler.
  const bool unread_separator = had_fullwidth_colon && fullwidth_colon < field_part.find(':') &&
                                !fullwidth_colon_separates(field_part);
  if (had_fullwidth_colon) {
    std::string& replaced = source.rewritten.emplace_back();
    replaced.reserve(field_part.size());
    for (std::size_t i = 0; i < field_part.size();) {
      if (field_part.substr(i, kFullwidthColon.size()) == kFullwidthColon) {
        replaced.push_back(':');
        i += kFullwidthColon.size();
      } else {
        replaced.push_back(field_part[i++]);
      }
    }
    field_part = replaced;
  }
  const std::string_view content = unicode::trim(field_part);

  if (hash) parser::check_comment_rules(text, *hash, content.empty(), n, sink);

  if (content.empty()) {
    record.kind = hash ? LineKind::comment : LineKind::blank;
    state.doc.lines.push_back(std::move(record));
    return;
  }

  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) {
    const auto cleaned = parser::clean_field_name(content);
    if (const auto near = parser::match_misspelling(cleaned.name)) {
      push_issue_with_suffix(sink, Level::error, n, "parser.notFieldValue",
                             {{"field", std::string(directive_name(*near))}}, "hint");
    } else {
      push_issue(sink, Level::error, n, "parser.notFieldValue");
    }
    record.kind = LineKind::not_field_value;
    state.doc.lines.push_back(std::move(record));
    return;
  }

  // The name from the line's start: only the ASCII white space before it is
  // not part of it (clean_field_name).
  const std::size_t name_start = static_cast<std::size_t>(content.data() - field_part.data());
  const std::string_view after_colon = content.substr(colon + 1);
  const auto cleaned = parser::clean_field_name(field_part.substr(0, name_start + colon));
  if (cleaned.had_invisible && !once.invisible_char) {
    push_issue(sink, Level::warning, n, "parser.invisibleChar");
    once.invisible_char = true;
  }
  if (cleaned.had_homoglyph) {
    push_issue(sink, Level::warning, n, "parser.homoglyph", {{"field", cleaned.name}});
  }
  if (had_fullwidth_colon && !once.fullwidth_colon) {
    push_issue(sink, Level::warning, n, "parser.fullwidthColon");
    once.fullwidth_colon = true;
  }

  std::string_view value = unicode::trim(after_colon);
  if (const auto directive = parser::recognise_directive(cleaned.name)) {
    const std::string_view name = directive_name(*directive);
    bool skipped = cleaned.unreadable() || unread_separator;
    if (*directive == Directive::user_agent || *directive == Directive::allow || *directive == Directive::disallow) {
      // Crawlers strip only ASCII white space around these values; any other
      // space character is part of the path or name.
      const char* const end = field_part.data() + field_part.size();
      value = ascii::trim_space(std::string_view(after_colon.data(), static_cast<std::size_t>(end - after_colon.data())));
    }
    if (cleaned.name != name) {
      if (crawlers_read_spelling(*directive, cleaned.name)) {
        push_issue(sink, Level::info, n, "parser.misspelling", {{"raw", cleaned.name}, {"field", std::string(name)}});
      } else {
        push_issue_with_suffix(sink, Level::warning, n, "parser.misspelling",
                               {{"raw", cleaned.name},
                                {"field", std::string(name)},
                                {"directive", std::string(written_name(*directive))}},
                               "unread");
        skipped = true;
      }
    }
    if (cleaned.junk) {
      push_issue(sink, Level::warning, n, "parser.junkBeforeField",
                 {{"junk", *cleaned.junk}, {"field", std::string(name)}});
    }
    record.kind = parser::handle_directive(state, *directive, FieldLine{value, n, text, hash, skipped});
    record.directive = std::string(name);
  } else {
    parser::handle_other_field(state, cleaned.name, FieldLine{value, n, text, hash, false});
    record.kind = LineKind::other;
    record.directive = cleaned.name;
  }
  record.value = value;
  state.doc.lines.push_back(std::move(record));
}

void check_whole_file(ParseState& state) {
  const auto& groups = state.doc.groups;
  IssueSink& sink = state.sink;

  if (groups.empty()) {
    push_issue(sink, Level::info, std::nullopt, "parser.noRules");
  } else {
    for (const Group& group : groups) {
      if (group.rules.empty() && !group.crawl_delay) {
        push_issue(sink, Level::info, group.start_line, "parser.emptyGroup");
      }
    }
  }

  // Tokens named by more than one group, in the order first named.
  struct TokenCount {
    std::string_view token;
    std::size_t groups = 0;
    std::size_t last_group = 0;
  };
  std::vector<TokenCount> counts;
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const UserAgent& agent : groups[g].user_agents) {
      if (agent.token.empty()) continue;
      auto [it, inserted] = index.try_emplace(agent.token, counts.size());
      if (inserted) {
        counts.push_back({agent.token, 1, g});
      } else if (TokenCount& count = counts[it->second]; count.last_group != g) {
        ++count.groups;
        count.last_group = g;
      }
    }
  }
  for (const TokenCount& count : counts) {
    if (count.groups > 1) {
      push_issue(sink, Level::info, std::nullopt, "parser.tokenRepeated",
                 {{"token", std::string(count.token)}, {"n", std::to_string(count.groups)}});
    }
  }

  // The "*" groups together shut out every crawler without its own group.
  bool blocks_all = false;
  bool allows_some = false;
  for (const Group& group : groups) {
    bool star = false;
    for (const UserAgent& agent : group.user_agents) star = star || agent.token == "*";
    if (!star) continue;
    for (const Rule& rule : group.rules) {
      if (rule.type == RuleType::disallow && blocks_everything(rule.path)) blocks_all = true;
      if (rule.type == RuleType::allow && !matches_no_path(rule.path)) allows_some = true;
    }
  }
  if (blocks_all && !allows_some) {
    push_issue(sink, Level::warning, std::nullopt, "parser.starBlocksAll");
  }

  if (!groups.empty() && state.doc.sitemaps.empty()) {
    push_issue(sink, Level::info, std::nullopt, "parser.noSitemap");
  }
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.find('\r') == std::string_view::npos) {
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    // Line feeds alone, the usual case: each found with memchr.
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
      lines.push_back(text.substr(start, lf - start));
      start = lf + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

namespace parser {

std::optional<Directive> recognise_directive(std::string_view cleaned_name) {
  for (const Variant& variant : kDirectiveVariants) {
    if (variant.spelling == cleaned_name) return variant.directive;
  }
  if (parser::is_known_other_field(cleaned_name)) return std::nullopt;
  return match_misspelling(cleaned_name);
}

}  // namespace parser

ParsedRobots parse_robots(std::string_view input, LocalePtr locale) {
  // The document's own copy of the text, which its lines are views of. The
  // text should arrive as UTF-8; bytes that are not are read as U+FFFD here
  // rather than trusted, so no step below walks past a broken sequence.
  auto source = std::make_shared<RobotsSource>();
  source->text = unicode::is_valid_utf8(input) ? std::string(input) : unicode::decode_utf8_lossy(input);
  std::string_view text = source->text;

  ParseState state(std::move(locale));
  IssueSink& sink = state.sink;

  if (input.size() > kMaxRobotsBytes) {
    push_issue(sink, Level::warning, std::nullopt, "parser.tooLarge",
               {{"kib", std::to_string(input.size() / 1024)}});
  }
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
    push_issue(sink, Level::info, 1u, "parser.bom");
  }
  if (auto utf8 = parser::repair_utf16(text)) {
    source->text = std::move(*utf8);
    text = source->text;
    push_issue(sink, Level::error, 1u, "parser.utf16");
  }

  const std::vector<std::string_view> lines = split_lines(text);
  // In an HTML page every marker would fire; its lines speak for themselves.
  if (!looks_like_html(text)) parser::check_content_markers(text, lines, sink);

  state.doc.lines.reserve(lines.size());
  OncePerFile once;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    parse_line(state, *source, once, lines[i], static_cast<std::uint32_t>(i + 1));
  }
  check_whole_file(state);

  ParsedRobots doc = std::move(state.doc);
  doc.source = std::move(source);
  doc.issues = std::move(sink.issues);
  doc.byte_len = input.size();
  return doc;
}

}  // namespace korvex
