#include "url/url_util.h"

#include <algorithm>

#include "url/text_patterns.h"
#include "util/unicode.h"

namespace korvex {

bool list_contains(std::string_view value, std::span<const std::string> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_http_url(std::string_view text) {
  return unicode::starts_with_ignore_ascii_case(text, "http://") ||
         unicode::starts_with_ignore_ascii_case(text, "https://");
}

std::string normalize_host(std::string_view host) {
  std::string lower = unicode::to_lower(host);
  if (lower.starts_with("www.")) lower.erase(0, 4);
  return lower;
}

std::string registrable_domain(std::string_view host) {
  const std::string lower = unicode::to_lower(host);
  const std::string_view text = lower;
  // Labels are counted from the end; empty labels count like any other.
  const std::size_t last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos || last_dot == 0) return lower;
  const std::size_t second_dot = text.rfind('.', last_dot - 1);
  if (second_dot == std::string_view::npos) return lower;  // two labels
  const std::string_view last_two = text.substr(second_dot + 1);
  if (!two_level_suffixes().contains(last_two)) return std::string(last_two);
  const std::size_t third_dot = second_dot == 0 ? std::string_view::npos : text.rfind('.', second_dot - 1);
  return std::string(third_dot == std::string_view::npos ? text : text.substr(third_dot + 1));
}

// The track command has a test of its own, is_html_answer in
// cli/track/track.cpp: it decides whether an answer may replace a stored
// snapshot, believes a text/html Content-Type and looks only at the first
// bytes. This one sees the text alone, as a local file has no header, and
// reads it as a crawler would, past leading white space and an XML prolog.
bool looks_like_html(std::string_view body) {
  // The usual robots.txt: after any ASCII white space, an ASCII character
  // other than "<" (or nothing) begins the text, so no lowercased start can
  // be markup.
  const std::size_t first = body.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return false;
  if (static_cast<unsigned char>(body[first]) < 0x80 && body[first] != '<') return false;

  // The first 2000 characters never take more than 8000 bytes; bytes that are
  // not UTF-8 count as one replacement character each.
  std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 8000));
  std::string decoded;
  if (!unicode::is_valid_utf8(head)) {
    decoded = unicode::decode_utf8_lossy(head);
    head = decoded;
  }
  head = unicode::take_chars(head, 2000);
  const std::string start = unicode::to_lower(unicode::trim_start(head));
  if (start.size() < 5) return false;
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) return true;
  return start.starts_with("<?xml") && start.find("<html") != std::string::npos;
}

std::string url_path_and_query(const Url& url) {
  std::string out = url.path();
  if (const auto query = url.query()) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string line_text(std::optional<std::uint32_t> line) {
  return line ? std::to_string(*line) : std::string();
}

}  // namespace korvex
