#include "model/robots.h"

#include "util/unicode.h"

namespace korvex {

std::string rule_text(const Rule& rule) {
  std::string out(rule_directive(rule.type));
  out += ": ";
  out += rule.path;
  return out;
}

bool blocks_everything(std::string_view path) {
  std::string_view rest = path;
  // A closing "$" after a "*" still lets the "*" run to the end of any path;
  // after "/" alone it would only match paths ending there.
  if (rest.ends_with('$')) {
    rest.remove_suffix(1);
    if (!rest.ends_with('*')) return false;
  }
  if (rest.empty()) return false;
  // Every path begins with "/", so one "/" among "*" characters matches at
  // the path's first character whatever the "*" take; a second "/" would
  // need a second one in the path.
  std::size_t slashes = 0;
  for (const char c : rest) {
    if (c == '/') {
      ++slashes;
    } else if (c != '*') {
      return false;
    }
  }
  return slashes <= 1;
}

bool matches_no_path(std::string_view path) { return path.empty() || (path.front() != '/' && path.front() != '*'); }

std::optional<std::pair<std::uint32_t, std::string>> comment_text(const RobotsLine& line) {
  const std::size_t hash = line.text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view comment = unicode::trim(line.text.substr(hash + 1));
  if (comment.empty()) return std::nullopt;
  return std::pair<std::uint32_t, std::string>(line.line,
                                              std::string(unicode::take_chars(comment, kMaxCommentChars)));
}

}  // namespace korvex
