#include "recon/common.h"

namespace korvex::recon {

std::vector<CommentLine> collect_comments(const ParsedRobots& document) {
  std::vector<CommentLine> out;
  for (const RobotsLine& line : document.lines) {
    if (auto comment = comment_text(line)) out.push_back(CommentLine{comment->first, std::move(comment->second)});
  }
  return out;
}

}  // namespace korvex::recon
