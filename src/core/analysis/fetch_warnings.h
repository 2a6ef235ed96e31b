#pragma once
// What the HTTP answer of a fetched robots.txt says beyond its text: server
// errors, rate limiting, forbidden answers, a wrong content type, an HTML page
// in place of the file, and redirects to another host or path.

#include <vector>

#include "i18n/locale.h"
#include "model/issue.h"
#include "model/options.h"

namespace korvex {

// The fetch issues of one fetch, in order: at most one status issue (for a
// 2xx answer, a content-type issue and then the HTML-body issue), then either
// the redirect-limit issue or at most one host issue followed by the path
// issue. Every issue has kind fetch and no line.
std::vector<Issue> fetch_warnings(const FetchInfo& fetch, const Locale& locale);

}  // namespace korvex
