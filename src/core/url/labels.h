#pragma once
// The labels of a dotted name: what the URL parser (hosts, IPv4 addresses)
// and the host helpers above it share.

#include <string_view>
#include <vector>

namespace korvex {

// The "."-separated labels of `s` in order, empty ones included: "a..b"
// gives "a", "", "b", and "" one empty label.
std::vector<std::string_view> split_dots(std::string_view s);

}  // namespace korvex
