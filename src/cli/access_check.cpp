#include "cli/access_check.h"

#include <string>

#include "cli/fetch.h"
#include "cli/signals.h"
#include "util/unicode.h"

namespace korvex::cli {
namespace {

// "{:<28} {:>6}  {}": widths count characters, and a longer value is never cut.
std::string table_line(std::string_view first, std::string_view second, std::string_view third) {
  std::string line(first);
  const std::size_t first_chars = unicode::char_count(first);
  if (first_chars < 28) line.append(28 - first_chars, ' ');
  line += ' ';
  const std::size_t second_chars = unicode::char_count(second);
  if (second_chars < 6) line.append(6 - second_chars, ' ');
  line += second;
  line += "  ";
  line += third;
  return line;
}

// Outcomes are compared, not texts: two probes that got no answer for the
// same reason agree, though their descriptions may differ (a timeout names
// the milliseconds it waited, a refused connection its port).
std::string_view verdict(const ProbeResponse& baseline, const ProbeResponse& probe) {
  const bool baseline_answered = baseline.failure == HttpFailure::none;
  const bool probe_answered = probe.failure == HttpFailure::none;
  if (baseline_answered != probe_answered) return "status differs";
  if (!probe_answered) return probe.failure == baseline.failure ? "same" : "body differs";
  if (probe.status != baseline.status) return "status differs";
  return probe.body != baseline.body ? "body differs" : "same";
}

}  // namespace

ProbeResponse fetch_status_and_body(std::string_view url, std::string_view user_agent,
                                    std::uint64_t timeout_seconds) {
  HttpRequest request;
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(user_agent)}};
  request.removed_headers = {"Accept"};
  request.timeout_seconds = timeout_seconds;
  request.body_limit = kProbeBodyLimit + 1;
  request.skip_redirect_body = true;
  // Redirects are followed hop by hop, as the fetch follows them, so that
  // every hop's host is looked up by the client.
  HttpResponse answer;
  for (int followed = 0;; ++followed) {
    answer = http_get(request);
    if (answer.transport_error) return ProbeResponse{0, std::move(*answer.transport_error), answer.failure};
    std::optional<Result<std::string>> to = redirect_target(request.url, answer);
    if (!to) break;
    if (!*to) return ProbeResponse{0, to->error(), HttpFailure::address};
    if (followed == kProbeRedirects)
      return ProbeResponse{0, "Maximum (" + std::to_string(kProbeRedirects) + ") redirects followed",
                           HttpFailure::redirects};
    request.url = std::move(**to);
  }
  ProbeResponse out;
  out.status = answer.status;
  if (!answer.body_error && answer.body.size() <= kProbeBodyLimit) out.body = unicode::decode_utf8_lossy(answer.body);
  return out;
}

std::string probe_real_access(std::string_view origin, const CompiledConfig& config, std::uint64_t timeout_seconds) {
  const std::string url = std::string(origin) + "/robots.txt";
  const ProbeResponse baseline = fetch_status_and_body(url, config.config.crawlers.browser_ua, timeout_seconds);
  std::string table = table_line("user-agent", "status", "body vs browser");
  table += '\n';
  table += table_line("browser (baseline)", std::to_string(baseline.status), "-");
  for (const Crawler& crawler : config.config.crawlers.list) {
    if (!crawler.ua) continue;
    // After a stop signal the table is not finished; nobody will read it.
    if (stop_signal_received() != 0) break;
    const ProbeResponse probe = fetch_status_and_body(url, *crawler.ua, timeout_seconds);
    table += '\n';
    table += table_line(crawler.name, std::to_string(probe.status), verdict(baseline, probe));
  }
  return table;
}

}  // namespace korvex::cli
