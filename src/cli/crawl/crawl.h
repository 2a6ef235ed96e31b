#pragma once
// `korvex crawl`: a census of the robots.txt files of many domains. Worker
// threads fetch and audit one domain at a time from a shared queue; the main
// thread alone counts, reports progress and writes the gzip JSON Lines file
// and the summary.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "model/options.h"
#include "cli/crawl/census.h"
#include "cli/definition.h"
#include "config/compiled_config.h"
#include "i18n/locale.h"
#include "util/result.h"

namespace korvex::cli {

// What one run needs besides the work per domain: the command line as parsed
// (its timeout goes to the fetches, see crawl_command), and what a test
// replaces, the clock and the progress stream.
struct CrawlRun : CrawlArgs {
  std::function<std::string()> now;  // the timestamp of the summary
  std::FILE* err = stderr;           // progress lines
};

// The work of one worker on one domain: its census record.
using CrawlJob = std::function<CensusRecord(const std::string& domain)>;
// Builds one worker's job on that worker's thread, so a job may keep
// per-thread state (an HTTP handle) for the worker's whole run.
using CrawlJobMaker = std::function<CrawlJob(const CompiledConfigPtr&, const LocalePtr&)>;

// One domain's record from the outcome of its fetch: an unreachable record
// for a failed fetch, else the audit of the answer, whatever its status.
CensusRecord census_of(std::string domain, std::string fetched_at, Result<FetchInfo> fetched,
                       const CompiledConfigPtr& config, const LocalePtr& locale);

// Runs a crawl; returns exit code 0 or the failure message.
Result<int> run_crawl(const CrawlRun& run, const CrawlJobMaker& make_job);

// The crawl command: fetches over HTTPS with one HTTP client per worker.
Result<int> crawl_command(const CrawlArgs& args);

}  // namespace korvex::cli
