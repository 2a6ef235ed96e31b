#include "cli/crawl/crawl.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "analysis/engine.h"
#include "cli/crawl/domain_list.h"
#include "cli/crawl/gzip_file.h"
#include "cli/definition.h"
#include "cli/fetch.h"
#include "cli/io.h"
#include "cli/workers.h"
#include "cli/rules_file.h"
#include "cli/clock.h"

namespace korvex::cli {

CensusRecord census_of(std::string domain, std::string fetched_at, Result<FetchInfo> fetched,
                       const CompiledConfigPtr& config, const LocalePtr& locale) {
  if (!fetched) return unreachable_record(std::move(domain), std::move(fetched_at), fetched.error());
  Options options;
  options.site_url = fetched->final_url;
  options.fetch = std::move(*fetched);  // the body is not copied; the audit reads it from here
  options.now = fetched_at;
  const FetchInfo& fetch = *options.fetch;
  const Analysis analysis = run_audit(fetch.text, options, config, locale);
  return fetched_record(std::move(domain), std::move(fetched_at), fetch, analysis.report);
}

namespace {

// The domains still to hand out. Closing it hands out no more.
class DomainQueue {
 public:
  explicit DomainQueue(std::deque<std::string> domains) : domains_(std::move(domains)) {}

  std::optional<std::string> take() {
    std::lock_guard lock(mu_);
    if (domains_.empty()) return std::nullopt;
    std::string d = std::move(domains_.front());
    domains_.pop_front();
    return d;
  }

  void close() {
    std::lock_guard lock(mu_);
    domains_.clear();
  }

 private:
  std::mutex mu_;
  std::deque<std::string> domains_;
};

// Records from the workers to the main thread: unbounded, so sending never
// waits; it closes when the last sender is gone.
class RecordChannel {
 public:
  explicit RecordChannel(std::size_t senders) : senders_(senders) {}
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    cv_.notify_one();
  }
  void send(CensusRecord record) {
    {
      std::lock_guard lock(mu_);
      if (!receiving_) return;
      records_.push_back(std::move(record));
    }
    cv_.notify_one();
  }
  // The next record; none once the channel is closed and empty.
  std::optional<CensusRecord> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !records_.empty() || senders_ == 0; });
    if (records_.empty()) return std::nullopt;
    CensusRecord r = std::move(records_.front());
    records_.pop_front();
    return r;
  }
  // Records sent from now on are dropped.
  void stop_receiving() {
    std::lock_guard lock(mu_);
    receiving_ = false;
    records_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CensusRecord> records_;
  std::size_t senders_ = 0;
  bool receiving_ = true;
};

struct SenderGuard {
  RecordChannel& channel;
  ~SenderGuard() { channel.drop_sender(); }
};

void crawl_worker(DomainQueue& queue, RecordChannel& channel, const CrawlJobMaker& make_job,
                  const CompiledConfigPtr& config, const LocalePtr& locale) {
  SenderGuard sender{channel};
  const CrawlJob job = make_job(config, locale);
  while (auto domain = queue.take()) channel.send(job(*domain));
}

}  // namespace

Result<int> run_crawl(const CrawlRun& run, const CrawlJobMaker& make_job) {
  auto list = read_domain_list(run.input, run.offset, run.limit);
  if (!list) return make_error(list.error());
  const std::size_t n = list->size();
  const std::size_t workers = std::max<std::size_t>(run.concurrency, 1);
  std::fprintf(run.err, "crawling %zu domain(s) with %zu worker(s)\n", n, workers);
  std::fflush(run.err);

  auto config = load_rules_file(run.rules);
  if (!config) return make_error(config.error());
  const CompiledConfigPtr shared_config = *config;
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());

  // The census file is made before any worker starts, so a failure to make it
  // leaves no thread behind, and after the configuration has loaded, so a bad
  // configuration never empties an existing census.
  auto census = GzipFile::create(run.out);
  if (!census) return make_error(census.error());

  // A worker beyond the number of domains would find the queue empty and end
  // at once, so none is started: a huge --concurrency over a short list costs
  // nothing, and over a long one it fails cleanly when threads run out.
  const std::size_t threads_wanted = std::min(workers, std::max<std::size_t>(n, 1));
  DomainQueue queue(std::move(*list));
  // Every worker is counted as a sender before any starts, so the channel
  // cannot close while workers are still being started.
  RecordChannel channel(threads_wanted);
  auto threads = start_workers(
      threads_wanted, [&] { crawl_worker(queue, channel, make_job, shared_config, locale); },
      [&] { queue.close(); });
  if (!threads) return make_error(threads.error());

  CensusSummary summary;
  summary.generated_at = run.now();
  summary.domains = n;

  // A write failure stops handing out domains and joins the workers (each
  // ends within its time limit) before the error is returned.
  auto fail = [&](std::string message) -> Result<int> {
    queue.close();
    channel.stop_receiving();
    for (WorkerThread& t : *threads) join_worker_threads(t);
    return make_error(std::move(message));
  };

  std::size_t received = 0;
  std::string line;
  while (auto record = channel.receive()) {
    ++received;
    if (received == n || received % 100 == 0) {
      std::fprintf(run.err, "  %zu/%zu\n", received, n);
      std::fflush(run.err);
    }
    summary.add(*record);
    line = census_json(*record);
    line.push_back('\n');
    if (auto w = (*census)->write(line); !w) return fail(w.error());
  }
  for (WorkerThread& t : *threads) join_worker_threads(t);
  if (auto f = (*census)->finish(); !f) return make_error(f.error());

  if (run.summary)
    if (auto w = write_output(*run.summary, summary_json(summary)); !w)
      return make_error(*run.summary + ": " + w.error());

  std::fprintf(run.err, "wrote %s (%llu fetched, %llu unreachable)\n", run.out.c_str(),
               static_cast<unsigned long long>(summary.fetched), static_cast<unsigned long long>(summary.unreachable));
  std::fflush(run.err);
  return 0;
}

Result<int> crawl_command(const CrawlArgs& args) {
  CrawlRun run{args, utc_timestamp, stderr};
  const std::uint64_t timeout = args.timeout;
  return run_crawl(run, [timeout](const CompiledConfigPtr& config, const LocalePtr& locale) -> CrawlJob {
    const auto& crawlers = config->config.crawlers;
    const std::string user_agent = crawlers.bot_ua.value_or(crawlers.browser_ua);
    // Every request of the worker, each redirect hop included, gets a handle of its own.
    auto client = std::make_shared<HttpClient>();
    return [client, user_agent, timeout, config, locale](const std::string& domain) {
      std::string fetched_at = utc_timestamp();
      auto fetched = fetch_robots_txt(*client, "https://" + domain, user_agent, timeout);
      return census_of(domain, std::move(fetched_at), std::move(fetched), config, locale);
    };
  });
}

}  // namespace korvex::cli
