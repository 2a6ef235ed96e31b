#pragma once
// What a caller tells one analysis besides the robots.txt text: the command
// line builds these records directly, the Python class reads them from JSON.
// The engine only reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// One followed redirect.
struct Redirect {
  std::string from;
  std::optional<std::uint16_t> status;  // the 3xx status, when known
  std::string to;                       // the target, resolved against `from`

  bool operator==(const Redirect&) const = default;
};

// How one robots.txt was fetched.
struct FetchInfo {
  std::string source;      // who fetched: "cli" from the command line
  std::string robots_url;  // the requested address: the site's origin and "/robots.txt"
  std::string final_url;   // the address whose answer was kept
  std::uint16_t status = 0;                 // HTTP status of the kept answer; 4xx/5xx are results
  std::optional<std::string> status_text;   // carried along, not read by the engine
  std::optional<std::string> content_type;  // the Content-Type header as sent; absent when none
  std::uint64_t bytes = 0;                  // body bytes kept
  bool truncated = false;                   // the body was cut at the size limit
  std::vector<Redirect> redirects;          // in the order followed
  bool redirect_limit = false;              // stopped at the redirect limit; `text` is then empty
  std::string text;                         // the body as text

  bool operator==(const FetchInfo&) const = default;
};

// Whether an HTTP status is a server error: the 5xx class, 500 to 599. A
// status of 600 or more belongs to no HTTP class and is no server error.
constexpr bool is_server_error(std::uint16_t status) { return status >= 500 && status <= 599; }

// Per-analysis options; every one may be absent (not given). An empty string
// is a given value, not an absent one.
struct Options {
  std::optional<std::string> site_url;
  std::optional<FetchInfo> fetch;          // absent for pasted text
  std::optional<std::string> config;       // user configuration TOML, merged over the defaults
  std::optional<std::string> lang;         // language code of the messages
  std::optional<std::string> locale;       // message dictionary as JSON text
  std::optional<std::string> now;          // report timestamp, e.g. "2024-05-01T12:00:00.000Z"
  std::optional<std::string> schema_url;   // the report's "$schema" value

  bool operator==(const Options&) const = default;
};

}  // namespace korvex
