#pragma once
// The robots.txt fetch of the command line: one GET of "/robots.txt" at a
// site's origin, redirects followed by hand (five at most), the body capped,
// and one more attempt with "www." before the host when the site cannot be
// reached at all. Whatever the server answers is a result; only the lack of
// a usable answer is a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/options.h"
#include "cli/http_client.h"
#include "util/result.h"

namespace korvex::cli {

inline constexpr std::string_view kRobotsPath = "/robots.txt";
inline constexpr std::string_view kRobotsAccept = "text/plain,*/*;q=0.8";
inline constexpr std::size_t kRobotsBytesKept = 524288;
inline constexpr std::size_t kRobotsBytesRead = kRobotsBytesKept + 1;
inline constexpr std::size_t kRobotsRedirects = 5;

// Fetches origin + "/robots.txt" ("https://example.com", no trailing slash),
// retrying once with "www." after "://" when the first attempt fails and the
// origin holds no "://www." yet. When both fail, the first failure is
// returned. Each request, each redirect hop included, goes out on a handle
// of its own.
Result<FetchInfo> fetch_robots_txt(std::string_view origin, std::string_view user_agent, std::uint64_t timeout_seconds);

// Where a redirect answer sends its request: none when `answer` is no
// redirect (a 3xx status with a Location field), else the Location resolved
// against `from`, the address that answered, or the failure to resolve it.
// Every caller that follows redirects follows them by hand through this,
// each hop a request of its own, its host looked up by the client.
std::optional<Result<std::string>> redirect_target(const std::string& from, const HttpResponse& answer);

// Whether a fetch's failure is a stop's: a request, a redirect hop or the
// "www." retry that a stop signal cut short or kept from starting, which
// says nothing of the site.
bool stopped_failure(std::string_view error);

// One attempt, without the "www." retry.
Result<FetchInfo> get_robots_txt(std::string_view origin, std::string_view user_agent, std::uint64_t timeout_seconds);

}  // namespace korvex::cli
