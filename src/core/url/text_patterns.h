#pragma once
// Fixed patterns and word sets that the reconnaissance uses to find web
// addresses and domain names in free text. Each is built once per process,
// as the library initialises (util/process_init.h), and only read
// afterwards; none is ever destroyed.

#include <functional>
#include <set>
#include <string>

#include "util/regex.h"

namespace korvex {

// A web address in free text: "http://" or "https://" in any case, then one or
// more characters other than white space, quotes, angle brackets, parentheses
// and square brackets.
const Regex& url_in_text_regex();
// A domain name in free text, captured in group 1: labels of letters, digits
// and inner hyphens, each followed by a dot, then a final label of 2 to 10
// letters, between word boundaries.
const Regex& domain_in_text_regex();
// A text that begins with digits, a dot and digits (a version number rather
// than a domain name).
const Regex& version_prefix_regex();

using WordSet = std::set<std::string, std::less<>>;
// Lower-case file extensions, so that file names such as index.php found in
// text are not taken for host names.
const WordSet& file_extensions();
// The two-level public suffixes (co.uk, com.au, ...) that registrable_domain knows.
const WordSet& two_level_suffixes();

}  // namespace korvex
