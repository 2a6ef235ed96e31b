#pragma once
// Text bound for a terminal. Whatever a file, a server or an argument holds
// is shown, never obeyed: control characters reach the terminal as visible
// escapes, so that no robots.txt can move the cursor, recolour the screen,
// set the window title, write the clipboard or reorder the characters of the
// line in front of the person reading it.

#include <string>
#include <string_view>

namespace korvex::cli {

// `text` with every C0 control character other than TAB and LF, and DEL,
// written as "\xHH"; every C1 control character (U+0080 to U+009F) as
// "\u00HH"; the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) as "\uHHHH"; and every byte that does not belong
// to a UTF-8 character as "\xHH". Everything else is kept as it is.
std::string terminal_text(std::string_view text);

namespace detail {
void put_terminal_text(std::string_view text, void* sink, void (*put)(void* sink, std::string_view piece));
}  // namespace detail

// The same text handed to `put` piece by piece, in order, without allocating
// anything: for a writer that must still work when memory is exhausted.
template <class Put>
void put_terminal_text(std::string_view text, Put&& put) {
  detail::put_terminal_text(text, &put,
                            [](void* sink, std::string_view piece) { (*static_cast<decltype(&put)>(sink))(piece); });
}

}  // namespace korvex::cli
