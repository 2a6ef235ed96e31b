#pragma once
// What a track run tells about its changes besides the status lines: the
// webhook body, the social drafts, the digest and the changed-domains list.
// The diff renderings they carry are made by the caller.

#include <string>
#include <string_view>
#include <vector>

namespace korvex::cli {

struct UnavailableSite {
  std::string domain;
  std::string reason;
};

struct FailedSite {
  std::string domain;
  std::string error;
};

// The JSON body of a webhook post: {"content": text, "text": text}.
std::string webhook_payload(std::string_view social_text);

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
