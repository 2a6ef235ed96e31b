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

#include "model/options.h"
#include "util/result.h"

namespace korvex::cli {

struct TrackRun {
  std::string config;    // the site list
  std::string data_dir;  // snapshots and README.md
  std::optional<std::string> rules;
  std::optional<std::string> social_out;
  std::optional<std::string> summary_out;
  std::optional<std::string> changed_out;
  std::optional<std::string> webhook;
  bool webhook_high_impact_only = false;
  std::optional<std::string> git_base_url;
  std::string title;
  std::size_t concurrency = 16;
  bool dry_run = false;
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

struct TrackArgs;

// The track command: fetches over HTTPS with one HTTP client per worker and
// posts webhooks with a client of their own.
Result<int> track_command(const TrackArgs& args);

// Whether the answer is an HTML page rather than a robots.txt.
bool is_html_answer(const FetchInfo& fetch);

}  // namespace korvex::cli
