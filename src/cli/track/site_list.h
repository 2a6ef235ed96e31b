#pragma once
// The site list of `korvex track`: a JSON array of sites, each an object
// with named fields or an array of up to six values in field order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvex::cli {

struct SiteEntry {
  std::string domain;
  std::optional<std::string> name;
  std::optional<std::string> category;
  bool enabled = true;
  std::optional<std::string> notify_email;  // accepted and carried, used by nothing
  std::optional<std::string> webhook_url;   // wins over --webhook when not empty
};

// Reads the site list. Failure: the reader's message ending in
// " at line {} column {}" ("missing field `domain`", "duplicate field `name`",
// an invalid type or length, a webhook_url that is not empty and does not
// begin with "https://" or "http://", or a JSON syntax error).
Result<std::vector<SiteEntry>> parse_site_list(std::string_view json_text);

// Whether a tracked domain may be used: it becomes a folder under the data
// directory and the host of "https://{}", so it must be a host name or
// address with an optional ":port", nothing that could name another path or
// another host. International names, capitals, a trailing dot and
// "[v6]:port" pass.
bool is_trackable_domain(std::string_view domain);

// What a webhook address without "https://" or "http://" is refused with,
// after the name of its option or field. The address itself is never shown:
// its path and query carry the token.
inline constexpr std::string_view kWebhookWithoutScheme = "the address must begin with https:// or http://";

// The failure recorded for a site whose domain is refused.
inline constexpr std::string_view kRefusedDomain =
    "refused: the domain must be a host name or address with an optional port";

}  // namespace korvex::cli
