#include "model/robots.h"

#include <algorithm>

#include "util/unicode.h"

namespace korvex {

std::string rule_text(const Rule& rule) {
  std::string out(rule_directive(rule.type));
  out += ": ";
  out += rule.path;
  return out;
}

bool blocks_everything(std::string_view path) {
  if (path.empty()) return false;
  std::string_view rest = path;
  if (rest.front() == '/') rest.remove_prefix(1);
  // A closing "$" after a "*" still lets the "*" run to the end of any path;
  // after "/" alone it would only match the root.
  if (rest.ends_with('$')) {
    rest.remove_suffix(1);
    if (!rest.ends_with('*')) return false;
  }
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == '*'; });
}

std::optional<std::pair<std::uint32_t, std::string>> comment_text(const RobotsLine& line) {
  const std::size_t hash = line.text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view comment = unicode::trim(line.text.substr(hash + 1));
  if (comment.empty()) return std::nullopt;
  return std::pair<std::uint32_t, std::string>(line.line,
                                              std::string(unicode::take_chars(comment, kMaxCommentChars)));
}

}  // namespace korvex
