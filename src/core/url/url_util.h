#pragma once
// Small pure helpers on hosts, addresses, rule paths and lists that the
// parser, the checks, the matcher and the reconnaissance share. None of them
// fails or keeps state; all are safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/robots.h"
#include "url/url.h"

namespace korvex {

// True when some element equals `value` byte for byte (no case folding).
bool list_contains(std::string_view value, std::span<const std::string> list);

// True when the text, ASCII letters lower-cased, begins with "http://" or "https://".
bool is_http_url(std::string_view text);

// The "."-separated labels of `s` in order, empty ones included: "a..b"
// gives "a", "", "b", and "" one empty label.
std::vector<std::string_view> split_dots(std::string_view s);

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

// The rule pattern with one trailing "$" removed and then every "*" removed.
std::string literal_pattern(std::string_view pattern);

// The non-empty "/"-separated segments of a rule path, lower-cased, with the
// wildcards and end anchor dropped and everything from the first "?" cut off.
std::vector<std::string> path_segments(std::string_view path);

// One Allow or Disallow rule seen through its lower-cased path. The pointers
// borrow from the ParsedRobots, which must outlive the list; never null.
struct LowercasedRule {
  std::string path;
  const Rule* rule = nullptr;
  const Group* group = nullptr;
};

// Every rule with a non-empty path, in file order (groups in order, rules in
// order within a group).
std::vector<LowercasedRule> lowercased_rules(std::span<const Group> groups);

// The line number in decimal, or "" when there is none.
std::string line_text(std::optional<std::uint32_t> line);

}  // namespace korvex
