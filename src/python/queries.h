#pragma once
// The two questions the Python class answers about an analysed file instead
// of rendering its report: may a crawler fetch a path, and what does a
// crawler that honours Clean-param make of a path with a query. Plain C++
// over the parsed document; each answer is one compact JSON object.

#include <span>
#include <string>
#include <string_view>

#include "model/robots.h"

namespace korvex::py {

// {"token","specific","crawlDelay","always","allowed","rule","path"}: the
// groups the tokens select, the first crawl delay among them, and the
// decision for the path as `access_path` normalises it. "/robots.txt" itself
// is always allowed.
std::string check_access_json(const ParsedRobots& document, std::span<const std::string> tokens,
                              std::string_view path);

// {"path","removed"}: the normalised path with the query items removed whose
// key a valid Clean-param directive for that path names, and those keys in
// query order.
std::string clean_params_json(const ParsedRobots& document, std::string_view path);

}  // namespace korvex::py
