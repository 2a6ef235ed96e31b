#pragma once
// Text bound for a terminal. Whatever a file, a server or an argument holds
// is shown, never obeyed: control characters reach the terminal as visible
// escapes, so that no robots.txt can move the cursor, recolour the screen,
// set the window title or write the clipboard of the person reading it.

#include <string>
#include <string_view>

namespace korvex::cli {

// `text` with every C0 control character other than TAB and LF, and DEL,
// written as "\xHH"; every C1 control character (U+0080 to U+009F) as
// "\u00HH"; and every byte that does not belong to a UTF-8 character as
// "\xHH". Everything else is kept as it is.
std::string terminal_text(std::string_view text);

}  // namespace korvex::cli
