#pragma once
// Views of a parsed robots.txt that several reconnaissance steps share.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/robots.h"

namespace korvex::recon {

// The comment of one line: its 1-based number and its comment text.
struct CommentLine {
  std::uint32_t line = 0;
  std::string text;

  bool operator==(const CommentLine&) const = default;
};

// Every line that carries a comment (see comment_text), in file order. The
// reconnaissance reads comments only through this.
std::vector<CommentLine> collect_comments(const ParsedRobots& document);

// Hash for string-keyed sets and maps that are looked up with string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace korvex::recon
