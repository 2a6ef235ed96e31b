#include "model/robots.h"

#include "util/unicode.h"

namespace korvex {

std::optional<std::pair<std::uint32_t, std::string>> comment_text(const RobotsLine& line) {
  const std::size_t hash = line.text.find('#');
  if (hash == std::string::npos) return std::nullopt;
  const std::string_view comment = unicode::trim(std::string_view(line.text).substr(hash + 1));
  if (comment.empty()) return std::nullopt;
  return std::pair<std::uint32_t, std::string>(line.line,
                                              std::string(unicode::take_chars(comment, kMaxCommentChars)));
}

}  // namespace korvex
