/*
 * Turns a FetchInfo into issues of kind fetch, with no line. The status check runs first and the
 * redirect check second, both appending to one vector, which fixes the order of the issues. The
 * status branches exclude each other, so an answer gives at most one status issue. A 2xx answer is
 * further checked for its media type and for an HTML body.
 */
#include "analysis/fetch_warnings.h"

#include <optional>
#include <string>
#include <string_view>

#include "model/options.h"
#include "url/url.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex {
namespace {

Issue fetch_issue(const Locale& locale, Level level, std::string_view id, const MessageArgs& args = {}) {
  return new_issue(locale, IssueKind::fetch, level, std::nullopt, id, args);
}

// The host as the parser serialises it (empty without one), with ":port" when
// the address names a port other than its scheme's default.
std::string authority(const Url& url) {
  // For example, a URL with port 8080 gives "example.com:8080", while a default port adds nothing.
  std::string out(url.host().value_or(std::string_view{}));
  if (url.port()) {
    out += ':';
    out += std::to_string(*url.port());
  }
  return out;
}

std::string_view without_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

void status_warnings(const FetchInfo& fetch, const Locale& locale, std::vector<Issue>& out) {
  const auto status = fetch.status;
  const std::string status_text = std::to_string(status);
  // Statuses outside these branches, such as 404 or a 3xx, give no status issue.
  if (is_server_error(status)) {
    out.push_back(fetch_issue(locale, Level::error, "fetch.warn.serverError", {{"status", status_text}}));
  } else if (status == 429) {
    out.push_back(fetch_issue(locale, Level::warning, "fetch.warn.rateLimited"));
  } else if (status == 401 || status == 403) {
    out.push_back(fetch_issue(locale, Level::info, "fetch.warn.forbidden", {{"status", status_text}}));
  } else if (status >= 200 && status <= 299) {
    std::string media_type;
    if (fetch.content_type) {
      std::string_view type = *fetch.content_type;
      // Parameters after ";" are dropped, then the text is trimmed and lower-cased: "Text/Plain;
      // charset=utf-8" becomes "text/plain".
      type = type.substr(0, type.find(';'));
      media_type = unicode::to_lower(unicode::trim(type));
    }
    if (media_type.empty()) {
      out.push_back(fetch_issue(locale, Level::warning, "fetch.warn.contentTypeMissing"));
    } else if (media_type != "text/plain") {
      out.push_back(fetch_issue(locale, Level::warning, "fetch.warn.contentType", {{"type", media_type}}));
    }
    // The body as fetched, which is what a crawler received.
    if (looks_like_html(fetch.text)) {
      out.push_back(fetch_issue(locale, Level::error, "fetch.warn.htmlBody"));
    }
  }
}

void redirect_warnings(const FetchInfo& fetch, const Locale& locale, std::vector<Issue>& out) {
  // Hitting the redirect limit gives only this issue; the host and path checks are skipped.
  if (fetch.redirect_limit) {
    out.push_back(fetch_issue(locale, Level::error, "fetch.warn.redirectLimit"));
    return;
  }
  auto requested = Url::parse(fetch.robots_url);
  auto landed = Url::parse(fetch.final_url);
  // If either address fails to parse, no redirect issue is given.
  if (!requested || !landed) return;

  const std::string from = authority(*requested);
  const std::string to = authority(*landed);
  if (from != to) {
    if (without_www(from) == without_www(to)) {
      out.push_back(fetch_issue(locale, Level::info, "fetch.warn.redirectSameSite", {{"host", to}}));
    } else {
      out.push_back(
          fetch_issue(locale, Level::warning, "fetch.warn.redirectOtherHost", {{"from", from}, {"to", to}}));
    }
  }
  // The path is checked even when the host did not change, so a redirect to another path on the
  // same host is still reported.
  if (landed->path() != "/robots.txt") {
    out.push_back(fetch_issue(locale, Level::warning, "fetch.warn.notRobotsPath", {{"path", landed->path()}}));
  }
}

}  // namespace

std::vector<Issue> fetch_warnings(const FetchInfo& fetch, const Locale& locale) {
  std::vector<Issue> out;
  status_warnings(fetch, locale, out);
  redirect_warnings(fetch, locale, out);
  return out;
}

}  // namespace korvex
