#pragma once
// What a track run tells about its changes besides the status lines: the
// webhook body, the social drafts, the digest and the changed-domains list.
// The diff renderings the files carry are made by the caller; the webhook
// body makes its own, fitted to what its receivers take.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diff/report_diff.h"

namespace korvex::cli {

struct UnavailableSite {
  std::string domain;
  std::string reason;
};

struct FailedSite {
  std::string domain;
  std::string error;
};

// Characters (code points) a chat receiver takes in its member of a webhook
// body: Discord answers a longer "content" with HTTP 400; Slack reads "text"
// and takes far more.
inline constexpr std::size_t kWebhookContentChars = 2000;
inline constexpr std::size_t kWebhookTextChars = 40000;

// The JSON body of a webhook post: {"content": text, "text": text}, each the
// social text of the change, shortened to what that member's receiver takes
// (the whole text when it fits).
std::string webhook_payload(const ReportDiff& diff, std::string_view domain,
                            std::optional<std::string_view> diff_url);

// The social drafts file from the social text of every change, in order.
std::string social_drafts(std::string_view today, const std::vector<std::string>& social_texts);

// The digest from the Markdown of every change, in order.
std::string run_digest(std::string_view today, std::size_t checked, const std::vector<std::string>& change_markdowns,
                       const std::vector<UnavailableSite>& unavailable, const std::vector<FailedSite>& failed);

// One changed domain per line; a single line end when nothing changed.
std::string changed_list(const std::vector<std::string>& domains);

// A webhook address carries its token in its path, query or user
// information. The error of a failed post is shown as the client gave it only
// when it names no more of the address than its scheme, host and port;
// otherwise a text that names just those stands in its place.
std::string webhook_error_text(std::string_view address, std::string_view client_error);

}  // namespace korvex::cli
