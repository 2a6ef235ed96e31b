#pragma once
// The domain list of `korvex crawl`: one domain per line, or CSV lines whose
// last column is the domain (rank,domain lists). Lines are cleaned and
// lower-cased, lines that hold no domain are dropped, duplicates are listed once.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvex::cli {

// The domain one line gives, or none when the line is dropped (blank, a
// comment, a header, a name without a dot, an address with a path, a line
// holding a control character). A byte-order mark that begins the line is
// no part of it.
std::optional<std::string> domain_of_line(std::string_view line);

// Reads the list at `path` in file order without duplicates, then skips the
// first `offset` domains and keeps at most `limit` of the rest.
// Failures: "{path}: {error}" when the file cannot be opened or read;
// "{path}: stream did not contain valid UTF-8".
Result<std::deque<std::string>> read_domain_list(const std::string& path, std::size_t offset,
                                                 std::optional<std::size_t> limit);

}  // namespace korvex::cli
