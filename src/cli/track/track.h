#pragma once
// `korvex track`: fetch every enabled site of a list in worker threads, then,
// on the main thread and in list order, audit each answer, compare it with
// the site's stored snapshot, store seeds and changes, post changes to
// webhooks, and write the requested reports and the leaderboard README.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cli/definition.h"
#include "model/options.h"
#include "util/result.h"

namespace korvex::cli {

// The command line as parsed (its timeout goes to the fetches and webhook
// posts, see track_command), and what a test replaces: the clock and the
// status stream.
struct TrackRun : TrackArgs {
  std::function<std::string()> now;  // the current timestamp
  std::FILE* err = stderr;           // status lines
};

// One worker's fetch of "https://{domain}": the answer or the failure message.
using TrackFetch = std::function<Result<FetchInfo>(const std::string& origin)>;
// Builds one worker's fetch on that worker's thread for the given user agent.
using TrackFetchMaker = std::function<TrackFetch(const std::string& user_agent)>;
// Posts a JSON body to a webhook address: the answer's status, or the HTTP
// client's failure text.
using WebhookPost = std::function<Result<std::uint16_t>(const std::string& address, const std::string& body)>;

// Runs a track; returns exit code 0 or the failure message.
Result<int> run_track(const TrackRun& run, const TrackFetchMaker& make_fetch, const WebhookPost& post);

// The track command: fetches over HTTPS with one HTTP client per worker and
// posts webhooks with a client of their own.
Result<int> track_command(const TrackArgs& args);

// Whether the answer is an HTML page rather than a robots.txt.
bool is_html_answer(const FetchInfo& fetch);

}  // namespace korvex::cli
