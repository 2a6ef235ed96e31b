/*
 * Formats what a track run writes about its changes: a JSON webhook body, a social drafts file, a
 * Markdown digest with counts and per-site sections, and a list of changed domains.
 * webhook_error_text decides whether a client error may be shown as it stands. It checks whether
 * the error contains the address's user information, its path, query and fragment, or a long
 * enough piece of them. If it does, only the scheme, host and port are named.
 */
#include "cli/track/change_reports.h"

#include "diff/diff_text.h"
#include "util/json_writer.h"

namespace korvex::cli {

std::string webhook_payload(const ReportDiff& diff, std::string_view domain,
                            std::optional<std::string_view> diff_url) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("content");
  // Each member gets its own rendering, cut to its own limit, so one body serves both kinds of
  // receiver.
  w.string(render_diff_social(diff, domain, diff_url, kWebhookContentChars));
  w.key("text");
  w.string(render_diff_social(diff, domain, diff_url, kWebhookTextChars));
  w.end_object();
  return out;
}

std::string social_drafts(std::string_view today, const std::vector<std::string>& social_texts) {
  std::string out = "# robots.txt changes, " + std::string(today) + "\n\n";
  // A day without changes still yields the heading and a line saying so.
  if (social_texts.empty()) return out + "No changes among the monitored domains today.\n";
  for (const std::string& text : social_texts) out.append(text).append("\n---\n\n");
  return out;
}

std::string run_digest(std::string_view today, std::size_t checked, const std::vector<std::string>& change_markdowns,
                       const std::vector<UnavailableSite>& unavailable, const std::vector<FailedSite>& failed) {
  // The changed count is simply the number of Markdown sections passed in.
  std::string out = "## robots.txt tracking, " + std::string(today) + "\n\n- checked: " + std::to_string(checked) +
                    "\n- changed: " + std::to_string(change_markdowns.size()) +
                    "\n- unavailable (snapshot kept): " + std::to_string(unavailable.size()) +
                    "\n- failed: " + std::to_string(failed.size()) + "\n\n";
  for (const std::string& md : change_markdowns) out.append(md).append("\n");
  // The unavailable and failed sections appear only when they have entries.
  if (!unavailable.empty()) {
    out.append("### Unavailable this run (last snapshot kept)\n\n");
    for (const auto& u : unavailable) out.append("- ").append(u.domain).append(": ").append(u.reason).append("\n");
    out.append("\n");
  }
  if (!failed.empty()) {
    out.append("### Not reachable\n\n");
    for (const auto& f : failed) out.append("- ").append(f.domain).append(": ").append(f.error).append("\n");
  }
  return out;
}

std::string changed_list(const std::vector<std::string>& domains) {
  if (domains.empty()) return "\n";
  std::string out;
  for (const std::string& d : domains) out.append(d).append("\n");
  return out;
}

std::string webhook_error_text(std::string_view address, std::string_view client_error) {
  const auto scheme_end = address.find("://");
  // Without "://" there is no way to tell the host apart, so an error that quotes the whole
  // address is replaced.
  if (scheme_end == std::string_view::npos) {
    // No structure to tell the host from the token: none of it is shown.
    if (!address.empty() && client_error.find(address) != std::string_view::npos)
      return "the webhook address is not an http or https address";
    return std::string(client_error);
  }
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = address.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  const std::string_view authority = address.substr(authority_start, authority_end - authority_start);
  // Splitting at the last "@" leaves only the host and port after it, even if the user information
  // holds another "@".
  const auto at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::string_view rest = address.substr(authority_end);
  const std::string origin = std::string(address.substr(0, authority_start)) + std::string(host_port);

  auto shows = [&](std::string_view part) { return client_error.find(part) != std::string_view::npos; };
  // A rest of just "/" names nothing secret, so it does not count.
  bool names_secret = (!userinfo.empty() && shows(userinfo)) || (!rest.empty() && rest != "/" && shows(rest));
  // A token may also show up alone, cut out of its address.
  for (std::size_t pos = 0; !names_secret && pos < rest.size();) {
    std::size_t end = rest.find_first_of("/?&=#;", pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(pos, end - pos);
    if (piece.size() >= 6 && shows(piece)) names_secret = true;
    pos = end + 1;
  }
  if (!names_secret) return std::string(client_error);
  // The replacement names only the origin, never the client's own text.
  return "the request to " + origin + " failed";
}

}  // namespace korvex::cli
