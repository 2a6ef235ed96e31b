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

// The work of one worker on one domain: its census record. A site that
// cannot be reached gives a record; a failure on this side (a broken
// invariant, exhausted memory) is thrown, and stops the worker.
using CrawlJob = std::function<CensusRecord(const std::string& domain)>;
// Builds one worker's job on that worker's thread, before its first domain;
// a job may keep state of its own for the worker's whole run. A maker that
// throws stops its worker too.
using CrawlJobMaker = std::function<CrawlJob(const CompiledConfigPtr&, const LocalePtr&)>;

// One domain's record from the outcome of its fetch: an unreachable record
// for a failed fetch, else the audit of the answer, whatever its status.
CensusRecord census_of(std::string domain, std::string fetched_at, Result<FetchInfo> fetched,
                       const CompiledConfigPtr& config, const LocalePtr& locale);

// Runs a crawl; returns exit code 0, or 128 + the number of the stop signal
// that ended it early, or the failure message. A domain not crawled for a
// reason on this side (a worker stopped with it in hand, or every worker
// stopped before it was handed out) is a failure, though the census and the
// summary are written whole first; each such domain is named on `err`.
Result<int> run_crawl(const CrawlRun& run, const CrawlJobMaker& make_job);

// The crawl command: fetches over HTTPS with one HTTP client per worker.
Result<int> crawl_command(const CrawlArgs& args);

}  // namespace korvex::cli
