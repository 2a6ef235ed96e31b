#include "cli/fetch.h"

#include <string>
#include <utility>

#include "cli/signals.h"
#include "url/url.h"
#include "util/unicode.h"

namespace korvex::cli {

Result<FetchInfo> get_robots_txt(std::string_view origin, std::string_view user_agent,
                                 std::uint64_t timeout_seconds) {
  const std::string robots_url = std::string(origin) + std::string(kRobotsPath);
  std::string current = robots_url;
  std::vector<Redirect> redirects;

  HttpRequest request;
  request.headers = {{"User-Agent", std::string(user_agent)}, {"Accept", std::string(kRobotsAccept)}};
  request.timeout_seconds = timeout_seconds;
  request.body_limit = kRobotsBytesRead;
  request.skip_redirect_body = true;

  for (;;) {
    request.url = current;
    HttpResponse answer = http_get(request);
    if (answer.transport_error) return make_error("could not reach " + current + ": " + *answer.transport_error);

    const std::optional<std::string> location = answer.header("Location");
    if (answer.status >= 300 && answer.status <= 399 && location) {
      Result<Url> from = Url::parse(current);
      if (!from) return make_error(from.error());
      Result<Url> to = from->join(*location);
      if (!to) return make_error(to.error());
      redirects.push_back(Redirect{current, answer.status, to->href()});
      if (redirects.size() > kRobotsRedirects) {
        FetchInfo info;
        info.source = "cli";
        info.robots_url = robots_url;
        info.final_url = current;
        info.status = answer.status;
        info.redirects = std::move(redirects);
        info.redirect_limit = true;
        return info;
      }
      current = to->href();
      continue;
    }

    if (answer.body_error) return make_error(*answer.body_error);
    FetchInfo info;
    info.source = "cli";
    info.robots_url = robots_url;
    info.final_url = current;
    info.status = answer.status;
    info.status_text = answer.reason;
    info.content_type = answer.header("Content-Type");
    const std::size_t kept = std::min(answer.body.size(), kRobotsBytesKept);
    info.bytes = kept;
    info.truncated = answer.body.size() > kRobotsBytesKept;
    info.text = unicode::decode_utf8_lossy(std::string_view(answer.body).substr(0, kept));
    info.redirects = std::move(redirects);
    return info;
  }
}

Result<FetchInfo> fetch_robots_txt(std::string_view origin, std::string_view user_agent, std::uint64_t timeout_seconds) {
  Result<FetchInfo> first = get_robots_txt(origin, user_agent, timeout_seconds);
  if (first) return first;
  // A first attempt cut short by a stop signal is not retried.
  if (stop_signal_received() != 0) return first;
  if (origin.find("://www.") != std::string_view::npos) return first;
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return first;
  const std::string www = std::string(origin.substr(0, scheme_end)) + "://www." + std::string(origin.substr(scheme_end + 3));
  Result<FetchInfo> second = get_robots_txt(www, user_agent, timeout_seconds);
  if (second) return second;
  return first;
}

}  // namespace korvex::cli
