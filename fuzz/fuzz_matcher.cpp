// The path matcher against a reference written for plainness, not speed.
// The input's first line is a path; every further line is a rule, an Allow
// when it starts with "A" and a Disallow otherwise, its pattern the rest of
// the line. The canonical form, each pattern match and the deciding rule
// must all be the reference's.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "matcher/path_match.h"

using namespace korvex;
using korvex::fuzz::check;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Written as an escape: every byte outside "!".."~", the characters the
// URL parser escapes in a path (" < > ` { } ^), and after the first "?"
// also "'".
bool escaped(unsigned char c, bool in_query) {
  if (c < '!' || c > '~') return true;
  for (const char e : std::string_view("\"<>`{}^"))
    if (c == static_cast<unsigned char>(e)) return true;
  return in_query && c == '\'';
}

// Those bytes escaped, escapes of unreserved characters decoded, other
// escapes with upper-case digits, a lone "%" left alone.
std::string reference_canonical(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool in_query = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '?') in_query = true;
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      const auto decoded = static_cast<unsigned char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      if (unreserved(decoded)) {
        out.push_back(static_cast<char>(decoded));
      } else {
        out += {'%', to_upper(text[i + 1]), to_upper(text[i + 2])};
      }
      i += 2;
    } else if (escaped(c, in_query)) {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Table matching of canonical forms: "*" takes any run of characters, a
// closing "$" asks for the end of the path, and without it the pattern
// needs only to match a prefix.
bool reference_matches(std::string pattern, std::string_view path) {
  const bool anchored = !pattern.empty() && pattern.back() == '$';
  if (anchored) {
    pattern.pop_back();
  } else {
    pattern.push_back('*');
  }
  // at[j]: the pattern read so far matches path[0, j).
  std::vector<char> at(path.size() + 1, 0);
  at[0] = 1;
  for (char p : pattern) {
    std::vector<char> next(path.size() + 1, 0);
    for (std::size_t j = 0; j <= path.size(); ++j) {
      if (p == '*') {
        next[j] = at[j] || (j > 0 && next[j - 1]);
      } else {
        next[j] = j > 0 && at[j - 1] && path[j - 1] == p;
      }
    }
    at.swap(next);
  }
  return at[path.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::size_t cut = input.find('\n');
  const std::string_view path = input.substr(0, cut);
  std::vector<Rule> rules;
  while (cut != std::string_view::npos && rules.size() < 64) {
    const std::size_t start = cut + 1;
    cut = input.find('\n', start);
    const std::string_view line = input.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (line.empty()) continue;
    rules.push_back(Rule{std::string(line.substr(1)), static_cast<std::uint32_t>(rules.size() + 2),
                         line.front() == 'A' ? RuleType::allow : RuleType::disallow});
  }

  const std::string canonical_path = reference_canonical(path);
  check(normalise_path(path) == canonical_path, "canonical form of the path", path);

  const Rule* expected = nullptr;
  std::size_t expected_len = 0;
  for (const Rule& rule : rules) {
    const std::string canonical = reference_canonical(rule.path);
    check(normalise_path(rule.path) == canonical, "canonical form of a pattern", rule.path);
    const bool matches = reference_matches(canonical, canonical_path);
    check(pattern_matches(rule.path, path) == matches, "pattern match", rule.path + " vs " + std::string(path));
    if (!matches) continue;
    // The longest canonical pattern wins; an Allow takes a tie from a
    // Disallow; otherwise the earlier rule stays.
    if (expected == nullptr || canonical.size() > expected_len ||
        (canonical.size() == expected_len && rule.type == RuleType::allow && expected->type == RuleType::disallow)) {
      expected = &rule;
      expected_len = canonical.size();
    }
  }

  std::vector<const Rule*> refs;
  for (const Rule& rule : rules) refs.push_back(&rule);
  const RuleMatch decision = best_rule(refs, path);
  check(decision.rule == expected, "the deciding rule", path);
  check(decision.allowed == (expected == nullptr || expected->type == RuleType::allow), "the decision", path);
  return 0;
}
