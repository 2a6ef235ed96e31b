#include "cli/fetch.h"

#include <string>
#include <utility>

#include "cli/signals.h"
#include "url/url.h"
#include "util/unicode.h"

namespace korvex::cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The body's text. A byte-order mark cut short at the very start (EF BB or
// EF, where no character follows them) is made whole: crawlers drop the
// bytes of a mark they find there as they drop a whole one, and the parser
// then removes it and says so, rather than reading broken bytes before the
// first field name and skipping that line.
std::string body_text(std::string_view body) {
  const auto continues = [&](std::size_t at) {
    return at < body.size() && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80;
  };
  std::size_t cut = 0;
  if (body.starts_with(kByteOrderMark.substr(0, 2)) && !continues(2)) {
    cut = 2;
  } else if (body.starts_with(kByteOrderMark.substr(0, 1)) && !continues(1)) {
    cut = 1;
  }
  if (cut == 0) return unicode::decode_utf8_lossy(body);
  return std::string(kByteOrderMark) + unicode::decode_utf8_lossy(body.substr(cut));
}

}  // namespace

std::optional<Result<std::string>> redirect_target(const std::string& from, const HttpResponse& answer) {
  const std::optional<std::string> location = answer.header("Location");
  if (answer.status < 300 || answer.status > 399 || !location) return std::nullopt;
  Result<Url> base = Url::parse(from);
  if (!base) return Result<std::string>(make_error(base.error()));
  Result<Url> to = base->join(*location);
  if (!to) return Result<std::string>(make_error(to.error()));
  return Result<std::string>(to->href());
}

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
    // After a stop signal no redirect hop starts.
    if (const int signal_number = stop_requested(); signal_number != 0 && !redirects.empty())
      return make_error("could not reach " + current + ": " + stopped_by_text(signal_number));
    request.url = current;
    HttpResponse answer = http_get(request);
    if (answer.transport_error) return make_error("could not reach " + current + ": " + *answer.transport_error);

    if (std::optional<Result<std::string>> to = redirect_target(current, answer)) {
      if (!*to) return make_error(to->error());
      redirects.push_back(Redirect{current, answer.status, **to});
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
      current = std::move(**to);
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
    info.text = body_text(std::string_view(answer.body).substr(0, kept));
    info.redirects = std::move(redirects);
    return info;
  }
}

bool stopped_failure(std::string_view error) {
  const int signal_number = stop_requested();
  return signal_number != 0 && error.ends_with(": " + stopped_by_text(signal_number));
}

Result<FetchInfo> fetch_robots_txt(std::string_view origin, std::string_view user_agent, std::uint64_t timeout_seconds) {
  Result<FetchInfo> first = get_robots_txt(origin, user_agent, timeout_seconds);
  if (first) return first;
  if (origin.find("://www.") != std::string_view::npos) return first;
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return first;
  const std::string www = std::string(origin.substr(0, scheme_end)) + "://www." + std::string(origin.substr(scheme_end + 3));
  // After a stop signal the retry does not start, and the site's outcome
  // is not known: the failure is the stop's.
  if (const int signal_number = stop_requested(); signal_number != 0)
    return make_error("could not reach " + www + std::string(kRobotsPath) + ": " + stopped_by_text(signal_number));
  Result<FetchInfo> second = get_robots_txt(www, user_agent, timeout_seconds);
  if (second) return second;
  return first;
}

}  // namespace korvex::cli
