/*
 * Builds text from styled spans, merging neighbouring pieces of one style, and renders it either
 * plain or with an escape code before each styled span and a reset after it.
 */
#include "cli/styled_text.h"

#include "cli/terminal_text.h"

namespace korvex::cli {

StyledText& StyledText::add(std::string_view text, Style style) {
  if (text.empty()) return *this;
  // A piece in the same style as the last span joins that span, so one code pair covers the whole
  // run. Empty text is dropped so that it never opens a span.
  if (!spans_.empty() && spans_.back().first == style) {
    spans_.back().second += text;
  } else {
    spans_.emplace_back(style, std::string(text));
  }
  return *this;
}

std::string StyledText::render(bool terminal) const {
  std::string out;
  for (const auto& [style, text] : spans_) {
    // Off a terminal the text goes out raw, without the terminal_text escaping.
    if (!terminal) {
      out += text;
      continue;
    }
    std::string_view on;
    switch (style) {
      case Style::plain:
      case Style::placeholder:
        break;
      case Style::header:
        on = "\x1b[1m\x1b[4m";
        break;
      case Style::literal:
        on = "\x1b[1m";
        break;
      case Style::error:
        on = "\x1b[1m\x1b[31m";
        break;
      case Style::valid:
        on = "\x1b[32m";
        break;
      case Style::invalid:
        on = "\x1b[33m";
        break;
    }
    out += on;
    // Spans quote the command line's own arguments: shown, never obeyed.
    out += terminal_text(text);
    // Plain and placeholder spans open no code, so they get no reset either.
    if (!on.empty()) out += "\x1b[0m";
  }
  return out;
}

}  // namespace korvex::cli
