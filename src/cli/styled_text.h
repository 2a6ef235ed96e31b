#pragma once
// Text with spans that are coloured on a terminal: the parser's help and
// error texts, written by the tool's writers for standard output and
// standard error.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::cli {

enum class Style : std::uint8_t { plain, header, literal, placeholder, error, valid, invalid };

class StyledText {
 public:
  StyledText& add(std::string_view text, Style style = Style::plain);
  // For a terminal: the text with ANSI colour codes, its spans (which may
  // quote the command line) shown as `terminal_text` shows them. Otherwise
  // the plain text, as it is.
  std::string render(bool terminal) const;

 private:
  std::vector<std::pair<Style, std::string>> spans_;
};

}  // namespace korvex::cli
