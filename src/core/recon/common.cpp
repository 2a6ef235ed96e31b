#include "recon/common.h"

namespace korvex::recon {

std::vector<CommentLine> collect_comments(const ParsedRobots& document) {
  std::vector<CommentLine> out;
  for (const RobotsLine& line : document.lines) {
    if (auto comment = comment_text(line)) out.push_back(CommentLine{comment->first, std::move(comment->second)});
  }
  return out;
}

std::vector<std::string_view> dot_labels(std::string_view text) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

}  // namespace korvex::recon
