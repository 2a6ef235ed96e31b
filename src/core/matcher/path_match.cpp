#include "matcher/path_match.h"

#include <array>
#include <cstdint>
#include <vector>

#include "url/percent_encode.h"

namespace korvex {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char upper_hex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// RFC 3986 unreserved characters: an escape of one of them means the character itself.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The bytes the canonical form writes as escapes, by the browsers' own sets,
// so a path typed, a rule as written and an address the URL parser read all
// meet in one form. Before the first "?" that is the URL path set; after it
// the http query set adds "'", which is reserved and kept as written in a
// path. The path set stays in force in the query because a "*" can carry a
// pattern's text from one part into the other, and its "{", "}", "^" and
// "`" are not reserved, so their escapes mean the same on either side. "?"
// and "#" only ever delimit the parts of an address and stay as they are.
// Controls, the space and non-ASCII bytes are in every set.
constexpr std::array<bool, 256> escaped_bytes(bool in_query) {
  std::array<bool, 256> out{};
  for (unsigned b = 0; b < out.size(); ++b) {
    const auto c = static_cast<unsigned char>(b);
    out[b] = c != '?' && c != '#' &&
             (in_encode_set(c, EncodeSet::path) || (in_query && in_encode_set(c, EncodeSet::special_query)));
  }
  return out;
}

constexpr std::array<bool, 256> kEscapedInPath = escaped_bytes(false);
constexpr std::array<bool, 256> kEscapedInQuery = escaped_bytes(true);

// The bytes at which a scan for plain text stops: those to escape, "%",
// and in the path the "?" that starts the query.
constexpr std::array<bool, 256> stop_bytes(const std::array<bool, 256>& escaped, bool in_query) {
  std::array<bool, 256> out = escaped;
  out['%'] = true;
  if (!in_query) out['?'] = true;
  return out;
}

constexpr std::array<bool, 256> kStopInPath = stop_bytes(kEscapedInPath, false);
constexpr std::array<bool, 256> kStopInQuery = stop_bytes(kEscapedInQuery, true);

// Text without "%" and without a byte to escape is its own canonical form.
// Most rules and paths are, and each is checked once per decision, so the
// scan looks up one table per byte.
bool is_plain(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end && !kStopInPath[*p]) ++p;
  if (p == end) return true;
  if (*p != '?') return false;
  ++p;
  while (p != end && !kStopInQuery[*p]) ++p;
  return p == end;
}

void normalise_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  const std::size_t n = text.size();
  const std::array<bool, 256>* escaped = &kEscapedInPath;
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < n && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      const auto v = static_cast<unsigned char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      if (is_unreserved(v)) {
        out.push_back(static_cast<char>(v));
      } else {
        out.push_back('%');
        out.push_back(upper_hex(text[i + 1]));
        out.push_back(upper_hex(text[i + 2]));
      }
      i += 3;
      continue;
    }
    // Bytes are escaped one by one, which for UTF-8 text is exactly the
    // escape of each character's bytes. An escaped "?" ("%3F") is part of
    // the path; only the first "?" as written starts the query.
    if (c == '?') escaped = &kEscapedInQuery;
    if ((*escaped)[c]) {
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0x0F]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

// Needles up to this length are searched naively: the cost stays a small
// constant times the haystack.
constexpr std::size_t kShortNeedle = 16;

// Leftmost occurrence of `needle` in `hay` at or after `from`, or npos, in
// time linear in both (Knuth-Morris-Pratt for longer needles).
std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.size() <= kShortNeedle) return hay.find(needle, from);
  const std::size_t m = needle.size();
  std::vector<std::uint32_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = static_cast<std::uint32_t>(k);
  }
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == m) return i + 1 - m;
  }
  return std::string_view::npos;
}

}  // namespace

std::string normalise_path(std::string_view text) {
  if (is_plain(text)) return std::string(text);
  std::string out;
  normalise_into(text, out);
  return out;
}

bool has_percent_escape(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '%' && is_hex(text[i + 1]) && is_hex(text[i + 2])) return true;
  }
  return false;
}

std::optional<std::string> canonical_lowered(std::string_view text) {
  std::string out = normalise_path(text);
  bool lowered = false;
  for (std::size_t i = 0; i < out.size();) {
    if (out[i] == '%' && i + 2 < out.size() && is_hex(out[i + 1]) && is_hex(out[i + 2])) {
      i += 3;
      continue;
    }
    if (out[i] >= 'A' && out[i] <= 'Z') {
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
      lowered = true;
    }
    ++i;
  }
  if (!lowered) return std::nullopt;
  return out;
}

namespace detail {

std::string_view canonical_view(std::string_view text, std::string& scratch) {
  if (is_plain(text)) return text;
  normalise_into(text, scratch);
  return scratch;
}

bool canonical_pattern_matches(std::string_view pattern, std::string_view path) {
  // Only a closing "$" anchors; any other "$" is a literal dollar sign.
  const bool anchored = !pattern.empty() && pattern.back() == '$';
  if (anchored) pattern.remove_suffix(1);

  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return anchored ? path == pattern : path.starts_with(pattern);

  const std::string_view head = pattern.substr(0, first_star);
  if (!path.starts_with(head)) return false;
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view tail = pattern.substr(last_star + 1);

  // The pieces between the stars are placed leftmost, one after the other:
  // any placement that works can be shifted left onto this one, so the
  // greedy scan never needs to back up.
  std::size_t lo = head.size();
  std::string_view window = path;
  if (anchored) {
    // The tail must end the path, so the middle pieces must fit before it.
    if (path.size() < head.size() + tail.size() || !path.ends_with(tail)) return false;
    window = path.substr(0, path.size() - tail.size());
  }
  std::size_t pos = first_star + 1;
  while (pos < last_star) {
    const std::size_t next = pattern.find('*', pos);
    const std::string_view piece = pattern.substr(pos, next - pos);
    pos = next + 1;
    if (piece.empty()) continue;
    const std::size_t at = find_from(window, piece, lo);
    if (at == std::string_view::npos) return false;
    lo = at + piece.size();
  }
  if (anchored) return true;
  return tail.empty() || find_from(path, tail, lo) != std::string_view::npos;
}

}  // namespace detail

bool pattern_matches(std::string_view pattern, std::string_view path) {
  std::string pattern_scratch;
  std::string path_scratch;
  return detail::canonical_pattern_matches(detail::canonical_view(pattern, pattern_scratch),
                                           detail::canonical_view(path, path_scratch));
}

RuleMatch best_rule(std::span<const Rule* const> rules, std::string_view path) {
  std::string path_scratch;
  const std::string_view canonical_path = detail::canonical_view(path, path_scratch);
  std::string scratch;
  const Rule* best = nullptr;
  std::size_t best_len = 0;
  for (const Rule* rule : rules) {
    const std::string_view pattern = detail::canonical_view(rule->path, scratch);
    if (!detail::canonical_pattern_matches(pattern, canonical_path)) continue;
    const std::size_t len = pattern.size();
    if (best == nullptr || rule_outranks(*rule, len, *best, best_len)) {
      best = rule;
      best_len = len;
    }
  }
  if (best == nullptr) return RuleMatch{};
  return RuleMatch{best->type == RuleType::allow, best};
}

}  // namespace korvex
