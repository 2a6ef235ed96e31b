// Text for a terminal: control characters and stray bytes from outside are
// shown as escapes, everything else as it is.
#include "cli/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::cli {
namespace {

TEST(TerminalText, ControlsAreShownNotObeyed) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "Disallow: /a\tb\n", "Disallow: /a\tb\n"},
      {"letters beyond ASCII", "/caf\xc3\xa9/\xe2\x9c\x85/\xf0\x9f\x9b\x91", "/caf\xc3\xa9/\xe2\x9c\x85/\xf0\x9f\x9b\x91"},
      {"clipboard", "/a\x1b]52;c;ZXZpbA==\x07x", "/a\\x1b]52;c;ZXZpbA==\\x07x"},
      {"colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"carriage return", "ok\rFAKE", "ok\\x0dFAKE"},
      {"nul and backspace", std::string("a\0b\x08", 4), "a\\x00b\\x08"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 introducer", "/backup/\xc2\x9b" "31m", "/backup/\\u009b31m"},
      {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},
      {"stray bytes", "\x9b\xff\xc0\xaf", "\\x9b\\xff\\xc0\\xaf"},
      {"cut character", "ab\xe2\x9c", "ab\\xe2\\x9c"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"backslash kept", "a\\x1b", "a\\x1b"},
      // "/backup/<RLO>lqs.pmud" would read "/backup/dump.sql".
      {"right-to-left override", "/backup/\xe2\x80\xaelqs.pmud", "/backup/\\u202elqs.pmud"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"beside the bidirectional controls", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"cut override", "a\xe2\x80", "a\\xe2\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_text(c.text), c.shown);
    // Piece by piece, as a writer that allocates nothing gets it.
    std::string pieces;
    // Every piece handed to the callback must be non-empty, and the pieces joined must equal what
    // terminal_text returns, so both forms escape alike.
    put_terminal_text(c.text, [&pieces](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      pieces += piece;
    });
    EXPECT_EQ(pieces, c.shown);
  }
}

}  // namespace
}  // namespace korvex::cli
