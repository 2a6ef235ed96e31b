/*
 * Handles each recognised robots.txt field line. handle_directive sends each of the seven
 * directives to its own handler, and handle_other_field sorts every other field name into a
 * finding. Each handler pushes findings to state.sink and appends what its line adds to state.doc:
 * groups with their user agents and rules, sitemaps, the host, Clean-param entries and other
 * fields. Groups are built in line order: a User-agent line opens a new group unless the previous
 * grouped line was also a User-agent line, and rules and Crawl-delay attach to the last group, so
 * lines must arrive in file order. Lines marked skipped still raise findings but leave the groups
 * unchanged.
 */
#include "parser/directives.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "parser/diagnostics.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/ascii.h"
#include "util/decimal_text.h"
#include "util/unicode.h"

namespace korvex::parser {
namespace {

using namespace std::string_view_literals;

// Meta-robots values written as fields; handle_other_field warns when it meets one of these.
constexpr std::array kMetaRobotsWords = {
    "nofollow"sv,          "noarchive"sv,   "nosnippet"sv,         "noimageindex"sv,
    "unavailable_after"sv, "notranslate"sv, "max-snippet"sv,       "max-image-preview"sv,
    "max-video-preview"sv, "noodp"sv,       "noydir"sv,            "index"sv,
    "follow"sv,
};
constexpr std::array kAiPolicyFields = {
    "license"sv, "disallowaitraining"sv, "allowaitraining"sv, "ai"sv,
    "tdm-reservation"sv, "tdmrep"sv, "tdm-policy"sv, "content-usage"sv,
};
constexpr std::array kNonStandardFields = {"request-rate"sv, "visit-time"sv, "schemamap"sv};
// The only keys a Content-Signal pair may use, and each must be set to yes or no.
constexpr std::array kContentSignalKeys = {"search"sv, "ai-input"sv, "ai-train"sv};

// A Crawl-delay at or above this many seconds draws a warning with the pages allowed per day, for
// example 86400 / 60 = 1440.
constexpr double kHighCrawlDelay = 60.0;
constexpr double kSecondsPerDay = 86400.0;
// Counted in characters with unicode::char_count, not in bytes.
constexpr std::size_t kMaxCleanParamChars = 500;

template <typename Table>
bool in_table(std::string_view name, const Table& table) {
  for (std::string_view entry : table) {
    if (entry == name) return true;
  }
  return false;
}

// Any name starting with "ai-" or "llm" counts as an AI-policy field even when kAiPolicyFields
// does not list it.
bool has_ai_prefix(std::string_view name) {
  return name.starts_with("ai-") || name.starts_with("llm");
}

// The characters of a product token. is_param_name also accepts these, plus dots.
bool is_token_char(char c) {
  return ascii::is_alnum(c) || c == '_' || c == '-';
}


// An empty name passes, but parse_clean_param never stores an empty one.
bool is_param_name(std::string_view param) {
  for (char c : param) {
    if (!is_token_char(c) && c != '.') return false;
  }
  return true;
}

// Precondition: groups is not empty. Each caller either checks this or has just pushed a group.
Group& current_group(ParseState& state) { return state.doc.groups.back(); }

// --- User-agent -----------------------------------------------------------

void handle_user_agent(ParseState& state, const FieldLine& line) {
  // The token is compared with the lowercased full value. "Googlebot/2.1" gives "googlebot", which
  // differs from "googlebot/2.1", so the tokenTail info is raised.
  std::string token = product_token(line.value);
  if (line.value.empty()) {
    push_issue(state.sink, Level::error, line.number, "parser.emptyUserAgent");
  } else if (token == "*") {
    // The wildcard group; a comment may follow the star after white space.
  } else if (token.empty()) {
    push_issue(state.sink, Level::warning, line.number, "parser.invalidToken",
               {{"value", std::string(line.value)}});
  } else if (token != unicode::to_lower(line.value)) {
    push_issue(state.sink, Level::info, line.number, "parser.tokenTail",
               {{"token", token}, {"value", std::string(line.value)}});
  }
  // The placeholder check also runs for skipped lines; only the group bookkeeping below is
  // skipped.
  check_placeholder(line.value, line.number, state.sink);
  if (line.skipped) return;

  auto& groups = state.doc.groups;
  // A run of consecutive User-agent lines shares one group. A new group starts only when there is
  // none yet or when a rule came after the last User-agent.
  if (groups.empty() || !state.last_was_user_agent) {
    Group group;
    group.start_line = line.number;
    group.end_line = line.number;
    groups.push_back(std::move(group));
  }
  Group& group = current_group(state);
  group.end_line = line.number;
  group.user_agents.push_back(UserAgent{std::string(line.value), std::move(token), line.number});
  state.last_was_user_agent = true;
}

// --- Allow and Disallow ---------------------------------------------------

void handle_rule(ParseState& state, RuleType type, const FieldLine& line) {
  const bool allow = type == RuleType::allow;
  check_hash_in_value(line.text, line.hash, line.value, line.number, state.sink);
  // A rule before any User-agent line is reported and dropped, skipped or not.
  if (state.doc.groups.empty()) {
    push_issue(state.sink, Level::error, line.number, "parser.ruleBeforeAgent",
               {{"directive", std::string(rule_directive(allow ? RuleType::allow : RuleType::disallow))}});
    return;
  }
  const std::string_view value = line.value;
  if (value.empty()) {
    push_issue(state.sink, Level::info, line.number, allow ? "parser.emptyAllow" : "parser.emptyDisallow");
  } else {
    // Absolute addresses are left to the absolute-URL lint check.
    const bool http_url = is_http_url(value);
    const ValueMarkers markers = find_value_markers(value);
    if (matches_no_path(value) && !http_url) {
      push_issue(state.sink, Level::warning, line.number, "parser.pathNoSlash", {{"value", value}});
    }
    // Flags a Disallow made only of stars, such as "*" or "**".
    if (!allow && value.find_first_not_of('*') == std::string_view::npos) {
      push_issue(state.sink, Level::warning, line.number, "parser.wildcardOnly", {{"value", value}});
    }
    if (value.find(' ') != std::string_view::npos) {
      push_issue(state.sink, Level::warning, line.number, "parser.spaceInPath", {{"value", value}});
    }
    if (!http_url && markers.regex_marker) {
      push_issue(state.sink, Level::warning, line.number, "parser.regexSyntax", {{"value", value}});
    }
    // Stops at the first byte of 0x80 or above, so a line gets at most one non-ASCII notice.
    for (char c : value) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        push_issue(state.sink, Level::info, line.number, "parser.nonAsciiPath", {{"value", value}});
        break;
      }
    }
    raise_placeholder(value, markers.placeholder, line.number, state.sink);
  }
  Rule rule{std::string(value), line.number, type};
  if (line.skipped) {
    // The group index is size - 1, which is valid because the empty case returned above. A skipped
    // rule changes neither end_line nor last_was_user_agent.
    const auto group = static_cast<std::uint32_t>(state.doc.groups.size() - 1);
    state.doc.skipped_rules.push_back(SkippedRule{std::move(rule), group});
    return;
  }
  Group& group = current_group(state);
  group.end_line = line.number;
  group.rules.push_back(std::move(rule));
  // A rule ends the User-agent run, so the next User-agent line opens a new group.
  state.last_was_user_agent = false;
}

// --- Crawl-delay ----------------------------------------------------------

void handle_crawl_delay(ParseState& state, const FieldLine& line) {
  if (state.doc.groups.empty()) {
    push_issue(state.sink, Level::error, line.number, "parser.crawlDelayBeforeAgent");
    return;
  }
  Group& group = current_group(state);
  if (!line.skipped) group.end_line = line.number;

  // read_decimal accepts inf and nan; isfinite rejects them here, and negative values are rejected
  // too.
  const auto number = read_decimal(line.value);
  if (!number || !std::isfinite(*number) || *number < 0.0) {
    push_issue(state.sink, Level::warning, line.number, "parser.crawlDelayNaN",
               {{"value", std::string(line.value)}});
  } else {
    // -0.0 == 0.0 is true, so a minus zero is stored as +0.0.
    const double seconds = *number == 0.0 ? 0.0 : *number;  // minus zero is zero
    // The first valid, unskipped value is kept; a later valid value only raises the duplicate
    // notice.
    if (group.crawl_delay) {
      push_issue(state.sink, Level::info, line.number, "parser.crawlDelayDuplicate");
    } else if (!line.skipped) {
      group.crawl_delay = seconds;
    }
    if (seconds >= kHighCrawlDelay) {
      // Safe to divide because seconds is at least 60. For 90 seconds, floor(86400 / 90) = 960
      // pages.
      const auto pages = static_cast<std::uint64_t>(std::floor(kSecondsPerDay / seconds));
      push_issue(state.sink, Level::warning, line.number, "parser.crawlDelayHigh",
                 {{"seconds", shortest_decimal(seconds)}, {"pages", std::to_string(pages)}});
    }
  }
  // Raised once per parse, on the first Crawl-delay line that follows a group.
  if (!state.crawl_delay_notice_given) {
    push_issue(state.sink, Level::info, line.number, "parser.crawlDelayNonStandard");
    state.crawl_delay_notice_given = true;
  }
  // A Crawl-delay between User-agent lines does not end their run: crawlers
  // that do not read it still see one group.
}

// --- Sitemap, Host, Clean-param -------------------------------------------

void handle_sitemap(ParseState& state, const FieldLine& line) {
  check_hash_in_value(line.text, line.hash, line.value, line.number, state.sink);
  const auto url = Url::parse(line.value);
  // An invalid sitemap is still stored, with valid set to false, after its warning.
  const bool valid = url.ok() && (url->scheme() == "http" || url->scheme() == "https");
  if (!valid) {
    push_issue(state.sink, Level::warning, line.number, "parser.sitemapInvalid",
               {{"value", std::string(line.value)}});
  }
  check_placeholder(line.value, line.number, state.sink);
  state.doc.sitemaps.push_back(SitemapRef{std::string(line.value), line.number, valid});
}

void handle_host(ParseState& state, const FieldLine& line) {
  // The first Host line wins and later ones are only reported. The skipped flag plays no part
  // here.
  if (!state.doc.host) {
    state.doc.host = HostDirective{std::string(line.value), line.number};
    push_issue(state.sink, Level::info, line.number, "parser.hostObsolete");
  } else {
    push_issue(state.sink, Level::info, line.number, "parser.hostDuplicate");
  }
}

void handle_clean_param(ParseState& state, const FieldLine& line) {
  CleanParamValue parsed = parse_clean_param(line.value);
  if (!parsed.valid) {
    push_issue(state.sink, Level::warning, line.number, "parser.cleanParamMalformed");
  } else if (unicode::char_count(line.value) <= kMaxCleanParamChars) {
    push_issue(state.sink, Level::info, line.number, "parser.cleanParamInfo");
  } else {
    push_issue(state.sink, Level::warning, line.number, "parser.cleanParamTooLong",
               {{"max", std::to_string(kMaxCleanParamChars)}});
  }
  state.doc.clean_params.push_back(
      CleanParam{std::move(parsed.params), std::move(parsed.path), line.number, parsed.valid});
}

// --- Content-Signal -------------------------------------------------------

void evaluate_content_signal(ParseState& state, const FieldLine& line) {
  std::string bad;
  std::string_view rest = line.value;
  // Splits at commas and trims each piece, ignoring empty pieces as in "a,,b". A piece with no "="
  // has an empty setting, so it is never well formed.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = unicode::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      std::string key;
      std::string setting;
      if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
        key = unicode::to_lower(unicode::trim(piece.substr(0, eq)));
        setting = unicode::to_lower(unicode::trim(piece.substr(eq + 1)));
      } else {
        key = unicode::to_lower(piece);
      }
      const bool well_formed = in_table(key, kContentSignalKeys) && (setting == "yes" || setting == "no");
      if (!well_formed) {
        // Bad pieces are collected as written and joined with ", ". For "search=yes,
        // ai-train=maybe" this gives "ai-train=maybe".
        if (!bad.empty()) bad += ", ";
        bad += piece;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bad.empty()) {
    push_issue(state.sink, Level::info, line.number, "parser.contentSignal",
               {{"value", std::string(line.value)}});
  } else {
    push_issue(state.sink, Level::warning, line.number, "parser.contentSignalInvalid",
               {{"parts", std::move(bad)}});
  }
}

// Decimal exponent of the leading significant digit of a number text that
// reads (sign, digits, fraction, exponent), for telling overflow from
// underflow when the value is out of range.
long long magnitude_of(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  long long integer_digits = 0;
  long long leading_fraction_zeros = 0;
  bool significant = false;
  // Leading integer zeros are not counted, so "007" has 1 integer digit.
  for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
      // Once the integer part has a significant digit, the fraction cannot move the lead.
      if (significant) break;
      if (text[i] != '0') {
        significant = true;
        break;
      }
      ++leading_fraction_zeros;
    }
    while (i < text.size() && ascii::is_digit(text[i])) ++i;
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && ascii::is_digit(text[i]); ++i) {
      // Digits beyond a billion are still read but no longer added, so the exponent cannot
      // overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "0.00123e-400": no integer digits and 2 leading fraction zeros give a lead of -3, so the
  // result is -403. "123e400": 3 integer digits give 2 + 400 = 402.
  const long long lead = integer_digits > 0 ? integer_digits - 1 : -leading_fraction_zeros - 1;
  return lead + exponent;
}

}  // namespace

// The returned kind is recorded on the line's record. The final return is reached only for a value
// outside the enum.
LineKind handle_directive(ParseState& state, Directive directive, const FieldLine& line) {
  switch (directive) {
    case Directive::user_agent:
      handle_user_agent(state, line);
      return LineKind::user_agent;
    case Directive::allow:
      handle_rule(state, RuleType::allow, line);
      return LineKind::rule;
    case Directive::disallow:
      handle_rule(state, RuleType::disallow, line);
      return LineKind::rule;
    case Directive::crawl_delay:
      handle_crawl_delay(state, line);
      return LineKind::crawl_delay;
    case Directive::sitemap:
      handle_sitemap(state, line);
      return LineKind::sitemap;
    case Directive::host:
      handle_host(state, line);
      return LineKind::host;
    case Directive::clean_param:
      handle_clean_param(state, line);
      return LineKind::clean_param;
  }
  return LineKind::other;
}

void handle_other_field(ParseState& state, std::string_view name, const FieldLine& line) {
  auto& sink = state.sink;
  // The first matching branch wins. "http" whose value does not start with "//" falls through to
  // the unknownDirective warning.
  if (name == "noindex") {
    push_issue(sink, Level::warning, line.number, "parser.noindex");
  } else if ((name == "http" || name == "https") && line.value.starts_with("//")) {
    // A bare address, split at the colon of its scheme.
    std::string url(name);
    url += ':';
    url += line.value;
    push_issue(sink, Level::error, line.number, "parser.bareUrl", {{"url", std::move(url)}});
  } else if (in_table(name, kMetaRobotsWords)) {
    push_issue(sink, Level::warning, line.number, "parser.metaRobots", {{"field", name}});
  } else if (in_table(name, kAiPolicyFields) || has_ai_prefix(name)) {
    push_issue(sink, Level::info, line.number, "parser.aiDirective", {{"field", name}});
  } else if (name == "content-signal") {
    evaluate_content_signal(state, line);
  } else if (in_table(name, kNonStandardFields)) {
    push_issue(sink, Level::info, line.number, "parser.nonStandardDirective", {{"field", name}});
  } else {
    push_issue(sink, Level::warning, line.number, "parser.unknownDirective", {{"field", name}});
  }
  // Every other field is stored whatever its finding.
  state.doc.other_directives.push_back(
      OtherDirective{std::string(name), std::string(line.value), line.number});
}

// recognise_directive checks this before the misspelling search, so these names are never matched
// to a near directive. Keep it in step with handle_other_field's branches.
bool is_known_other_field(std::string_view name) {
  return in_table(name, kAiPolicyFields) || in_table(name, kNonStandardFields) ||
         in_table(name, kMetaRobotsWords) || name == "noindex" || has_ai_prefix(name) ||
         name == "http" || name == "https" || name == "content-signal";
}

std::string product_token(std::string_view value) {
  // "*bot" is not the wildcard: the loop below stops at once on "*" and gives an empty token.
  if (value == "*" || (value.size() > 1 && value[0] == '*' && ascii::is_space(value[1]))) return "*";
  std::size_t end = 0;
  while (end < value.size() && is_token_char(value[end])) ++end;
  return unicode::ascii_lower(value.substr(0, end));
}

CleanParamValue parse_clean_param(std::string_view value) {
  // Only the first two words are read, and a third word makes the value invalid.
  const auto words = unicode::split_white_space(value);
  CleanParamValue out;
  std::string_view list = words.empty() ? std::string_view() : words[0];
  while (!list.empty()) {
    const std::size_t amp = list.find('&');
    const std::string_view param = list.substr(0, amp);
    // Empty names, as from "a&&b" or a trailing "&", are dropped.
    if (!param.empty()) out.params.emplace_back(param);
    if (amp == std::string_view::npos) break;
    list.remove_prefix(amp + 1);
  }
  out.path = words.size() >= 2 ? std::string(words[1]) : std::string("/");
  bool names_ok = true;
  for (const auto& param : out.params) names_ok = names_ok && is_param_name(param);
  // "ref&utm_source /blog" gives params {ref, utm_source} and path "/blog" and is valid. The path
  // must begin with "/" or "*", and at least one name is required.
  out.valid = words.size() <= 2 && !out.params.empty() && names_ok &&
              (out.path.starts_with('/') || out.path.starts_with('*'));
  return out;
}

std::optional<double> read_decimal(std::string_view text) {
  if (!is_decimal_text(text)) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  // The sign is stripped here and applied at the end, since std::from_chars does not accept a
  // leading "+".
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  const std::string_view body = text.substr(i);
  if (unicode::equals_ignore_ascii_case(body, "inf") ||
      unicode::equals_ignore_ascii_case(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (unicode::equals_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value,
                                         std::chars_format::general);
  // from_chars reports overflow and underflow alike. magnitude_of tells them apart: "1e400" gives
  // 400, so infinity; "1e-400" gives -400, so 0.
  if (ec == std::errc::result_out_of_range) {
    value = magnitude_of(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string shortest_decimal(double value) {
  // Fixed notation of a double has at most 309 integer digits and, for the
  // shortest round trip, no more fraction digits than that.
  char buffer[800];
  // Fixed format without a precision gives the shortest text that reads back exactly.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // Falls back to std::to_string, which prints six fraction digits.
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

}  // namespace korvex::parser
