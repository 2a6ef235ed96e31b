#pragma once
// Small pure helpers on hosts, addresses, texts and lists that the parser,
// the checks, the matcher and the reconnaissance share. None of them
// fails or keeps state; all are safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "url/labels.h"
#include "url/url.h"

namespace korvex {

// True when some element equals `value` byte for byte (no case folding).
bool list_contains(std::string_view value, std::span<const std::string> list);

// True when the text, ASCII letters lower-cased, begins with "http://" or "https://".
bool is_http_url(std::string_view text);

// The host lower-cased, with one leading "www." removed.
std::string normalize_host(std::string_view host);

// The registrable domain of a host, lower-cased: its last two labels, or its
// last three under a known two-level public suffix such as co.uk.
std::string registrable_domain(std::string_view host);

// True when the body is an HTML page rather than a robots.txt.
bool looks_like_html(std::string_view body);

// The address's path, then "?" and the query when it has one (even an empty
// one); never the fragment.
std::string url_path_and_query(const Url& url);

// The line number in decimal, or "" when there is none.
std::string line_text(std::optional<std::uint32_t> line);

}  // namespace korvex
