#include "cli/crawl/crawl.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "analysis/engine.h"
#include "cli/crawl/domain_list.h"
#include "cli/crawl/gzip_file.h"
#include "cli/definition.h"
#include "cli/fetch.h"
#include "cli/http_client.h"
#include "cli/io.h"
#include "cli/resolver.h"
#include "cli/workers.h"
#include "cli/rules_file.h"
#include "cli/clock.h"
#include "cli/signals.h"
#include "cli/stop_report.h"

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

// The domains still to hand out. Closing it, or a stop signal, hands out no
// more.
class DomainQueue {
 public:
  DomainQueue(std::deque<std::string> domains, const StopSignals& signals)
      : domains_(std::move(domains)), signals_(signals) {}

  std::optional<std::string> take() {
    std::lock_guard lock(mu_);
    if (domains_.empty() || signals_.received() != 0) return std::nullopt;
    std::string d = std::move(domains_.front());
    domains_.pop_front();
    return d;
  }

  void close() {
    std::lock_guard lock(mu_);
    domains_.clear();
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return domains_.size();
  }

  // Calls `each` with every domain never handed out, in list order.
  template <typename Each>
  void for_each_left(Each each) {
    std::lock_guard lock(mu_);
    for (const std::string& domain : domains_) each(domain);
  }

  // The run stops at once: the sites in flight are abandoned.
  bool abandoning() const { return signals_.at_once() != 0; }

 private:
  std::mutex mu_;
  std::deque<std::string> domains_;
  const StopSignals& signals_;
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
  struct Received {
    std::optional<CensusRecord> record;
    bool closed = false;  // no record now or later
  };
  // The next record; none once the channel is closed and empty, nor when the
  // deadline (if any) passes first.
  Received receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !records_.empty() || senders_ == 0; };
    if (!deadline)
      cv_.wait(lock, ready);
    else if (!cv_.wait_until(lock, *deadline, ready))
      return {};
    if (records_.empty()) return {std::nullopt, true};
    Received r{std::move(records_.front())};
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

// The line that tells which domain a stopping worker had in hand, written
// whole under the stream's lock so it stays apart from the progress lines:
// not crawled for a failure on this side (memory, the TLS library, the CA
// store), failed for a broken invariant. Nothing here allocates: the
// worker may be stopping for want of memory.
void report_stopped_worker(std::FILE* err, const std::string& domain, const char* what, bool this_side) {
  flockfile(err);
  write_stream(err, "  ");
  write_stream(err, domain);
  write_stream(err, this_side ? " not crawled: " : " failed: worker stopped on an internal error: ");
  write_stream(err, what);
  write_stream(err, "\n");
  funlockfile(err);
}

// The line of a domain not crawled because every worker stopped before it
// was handed out, or because this machine failed its request (`what` null:
// the reason is said once, at the end).
void report_uncrawled_domain(std::FILE* err, const std::string& domain, const char* what) {
  flockfile(err);
  write_stream(err, "  ");
  write_stream(err, domain);
  write_stream(err, " not crawled");
  if (what != nullptr) {
    write_stream(err, ": ");
    write_stream(err, what);
  }
  write_stream(err, "\n");
  funlockfile(err);
}

// The line of a worker that stopped before it took a domain: the domains
// stay in the queue for the other workers.
void report_unstarted_worker(std::FILE* err, const char* what) {
  flockfile(err);
  write_stream(err, "  a worker stopped before its first domain: ");
  write_stream(err, what);
  write_stream(err, "\n");
  funlockfile(err);
}

// What a worker stopped on, for its line.
const char* stop_reason(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The first failure of this machine's met by any worker (no name server
// could be reached, no socket could be had): said once, at the end, however
// many domains it cost.
struct MachineLoss {
  std::mutex mu;
  std::optional<std::string> reason;
  std::size_t domains = 0;

  void note(const MachineFailure& failure) noexcept {
    std::lock_guard lock(mu);
    ++domains;
    if (reason) return;
    try {
      reason.emplace(failure.what());
    } catch (const std::bad_alloc&) {
    }
  }
};

// Whether a worker stopped on a failure on this side rather than a broken
// invariant.
bool is_failure_here(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const LocalFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A domain is crawled when its record is sent; a domain that a stopping
// worker had in hand is counted in `lost`, as lost to a local failure (an
// internal error, exhausted memory), never as unreachable.
void crawl_worker(DomainQueue& queue, RecordChannel& channel, const CrawlJobMaker& make_job,
                  const CompiledConfigPtr& config, const LocalePtr& locale, std::FILE* err,
                  std::atomic<std::size_t>& lost, MachineLoss& machine, std::atomic<bool>& kept_said) {
  SenderGuard sender{channel};
  CrawlJob job;
  try {
    job = make_job(config, locale);
  } catch (...) {
    report_unstarted_worker(err, stop_reason(std::current_exception()));
    throw;
  }
  while (auto domain = queue.take()) {
    // A broken invariant still ends the worker (its state may be spoiled),
    // but never without naming the domain it loses.
    try {
      CensusRecord record = job(*domain);
      // Its fetch may have been cut short by the stop: no record of it.
      if (queue.abandoning()) break;
      // A stop kept a redirect hop or the "www." retry from starting: the
      // domain is not done, and its record would blame it.
      if (!record.ok && record.error && stopped_failure(*record.error)) break;
      channel.send(std::move(record));
    } catch (const MachineFailure& e) {
      // This machine failed the request: the domain is not crawled, and the
      // worker goes on (a name server may come back, as when resolv.conf
      // changes); the reason is said once, at the end.
      ++lost;
      machine.note(e);
      report_uncrawled_domain(err, *domain, nullptr);
    } catch (const TlsUnusable& e) {
      // Said whole once per run; what it costs each later domain, shortly.
      ++lost;
      report_stopped_worker(err, *domain, kept_said.exchange(true) ? kTlsKeptShort : e.what(), true);
      throw;
    } catch (...) {
      ++lost;
      report_stopped_worker(err, *domain, stop_reason(std::current_exception()),
                            is_failure_here(std::current_exception()));
      throw;
    }
  }
}

// The census is flushed this often and after this many records, so a run
// that dies loses only the records of its last second.
constexpr auto kFlushEvery = std::chrono::seconds(1);
constexpr std::size_t kFlushRecords = 256;

}  // namespace

Result<int> run_crawl(const CrawlRun& run, const CrawlJobMaker& make_job) {
  // From here on Ctrl-C and SIGTERM stop the run cleanly.
  const StopSignals signals(StopRule::after_work_in_flight);
  // A failure of the start, or the stop that cut one of its waits short.
  const auto failed_start = [&](std::string message) -> Result<int> {
    if (const int signal_number = signals.received(); signal_number != 0) return report_stop(signal_number);
    return make_error(std::move(message));
  };

  const std::size_t workers = std::max<std::size_t>(run.concurrency, 1);
  std::unique_ptr<GzipFile> census;
  std::optional<HeldOutput> held_summary;
  std::vector<FileRole> kept_roles;  // the list, the census and the rules: what the summary may not be
  std::deque<std::string> domains;
  CompiledConfigPtr shared_config;
  {
    // Until the workers start no site is in flight: a stop ends any wait of
    // the start (a list from a FIFO no one writes, a census FIFO no one
    // reads) at once, and the run with nothing written.
    const NothingInFlight starting;
    // An output that is an input, or the other output, would destroy it:
    // refused before anything is touched.
    std::vector<FileRole> roles{{run.input, run.input, false}, {run.out, run.out, true}};
    if (run.rules) roles.push_back({*run.rules, *run.rules, false});
    kept_roles = roles;
    if (run.summary) roles.push_back({*run.summary, *run.summary, true});
    if (auto distinct = refuse_shared_files(roles); !distinct) return make_error(distinct.error());
    // The census is held first, before anything is read: a second run over
    // the same census ends here, having read, written and fetched nothing.
    // It is opened without emptying it: a run that cannot start leaves the
    // old census whole.
    auto opened = GzipFile::open(run.out);
    if (!opened) return failed_start(opened.error());
    census = std::move(*opened);
    // The summary is walked once, here: its folder held to the end of the
    // run, and the file checked there, so that a summary that cannot be
    // written fails the run before any fetch.
    if (run.summary) {
      auto held = hold_output(*run.summary, false);
      if (!held) return failed_start(held.error());
      held_summary.emplace(std::move(*held));
      const FileRole summary_role = held_summary->role();
      if (auto distinct = refuse_clash(std::span(&summary_role, 1), kept_roles); !distinct)
        return make_error(distinct.error());
      if (auto fits = check_held_output(*held_summary); !fits) return failed_start(fits.error());
    }

    auto list = read_domain_list(run.input, run.offset, run.limit);
    if (!list) return failed_start(list.error());
    domains = std::move(*list);
    write_stream(run.err, "crawling " + std::to_string(domains.size()) + " domain(s) with " +
                              std::to_string(workers) + " worker(s)\n");

    auto config = load_rules_file(run.rules);
    if (!config) return failed_start(config.error());
    shared_config = *config;
  }
  const std::size_t n = domains.size();
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  if (const int signal_number = signals.received(); signal_number != 0) return report_stop(signal_number);

  // A worker beyond the number of domains would find the queue empty and end
  // at once, so none is started: a huge --concurrency over a short list costs
  // nothing, and over a long one the run goes on with the threads the system
  // gives it.
  const std::size_t threads_wanted = std::min(workers, std::max<std::size_t>(n, 1));
  DomainQueue queue(std::move(domains), signals);
  // Every worker is counted as a sender before any starts, so the channel
  // cannot close while workers are still being started; one that takes no
  // part lets its place go.
  RecordChannel channel(threads_wanted);
  std::atomic<std::size_t> lost{0};
  MachineLoss machine;
  std::atomic<bool> kept_said{false};
  auto threads = start_workers(
      threads_wanted,
      [&] { crawl_worker(queue, channel, make_job, shared_config, locale, run.err, lost, machine, kept_said); },
      [&] { channel.drop_sender(); }, run.err);
  if (!threads) return make_error(threads.error());

  // A failure from here on stops handing out domains and joins the workers
  // (each ends within its time limit) before the error is returned.
  auto fail = [&](std::string message) -> Result<int> {
    queue.close();
    channel.stop_receiving();
    for (WorkerThread& t : threads->threads) join_worker(t);
    return make_error(std::move(message));
  };

  // The workers run and the configuration has loaded: only now is the old
  // census given up.
  if (auto b = census->begin(); !b) return fail(b.error());

  CensusSummary summary;
  summary.generated_at = run.now();
  summary.domains = n;

  using Clock = std::chrono::steady_clock;
  std::size_t received = 0;
  std::size_t unflushed = 0;
  Clock::time_point oldest_unflushed;
  std::string line;
  for (;;) {
    // With records not yet on disk, wait no longer than their flush is due.
    auto got = channel.receive(unflushed > 0 ? std::optional(oldest_unflushed + kFlushEvery) : std::nullopt);
    if (got.closed) break;
    // Stopped at once: nothing more goes into the census.
    if (got.record && signals.at_once() != 0) continue;
    if (got.record) {
      ++received;
      if (received == n || received % 100 == 0)
        write_stream(run.err, "  " + std::to_string(received) + "/" + std::to_string(n) + "\n");
      summary.add(*got.record);
      line = census_json(*got.record);
      line.push_back('\n');
      if (auto w = census->write(line); !w) return fail(run.out + ": " + w.error());
      if (unflushed++ == 0) oldest_unflushed = Clock::now();
      if (unflushed < kFlushRecords && Clock::now() - oldest_unflushed < kFlushEvery) continue;
    }
    if (auto f = census->flush(); !f) return fail(run.out + ": " + f.error());
    unflushed = 0;
  }
  std::size_t stopped_workers = 0;
  for (WorkerThread& t : threads->threads) stopped_workers += join_worker(t) == WorkerEnd::stopped ? 1 : 0;
  if (auto f = census->finish(); !f) return make_error(run.out + ": " + f.error());

  // Stopped at once: the census is closed with the records it holds, and no
  // summary is written. At the process's exit nothing more is said.
  const bool at_once = signals.at_once() != 0;
  if (at_once && process_exiting()) return 128 + signals.at_once();
  if (held_summary && !at_once) {
    // No domain is in flight any more: a stop ends a wait for the summary's
    // reader (a FIFO no one reads) at once, and the run with it.
    const NothingInFlight writing;
    if (auto w = write_held_output(*held_summary, summary_json(summary), kept_roles, OnStop::finish); !w) {
      const int signal_number = signals.received();
      if (signal_number != 0 && w.error().ends_with(stopped_by_text(signal_number))) return report_stop(signal_number);
      return make_error(w.error());
    }
  }

  // Domains are left in the queue by a stop signal, or when every worker
  // has stopped; only the latter is a local failure, and each domain it
  // costs is named, as those the stopping workers had in hand were.
  // Naming them allocates nothing: memory may be what stopped the workers.
  const std::size_t left = queue.size();
  const bool signalled = signals.received() != 0;
  const std::size_t every_worker_stopped = stopped_workers == threads->threads.size() && !signalled ? left : 0;
  if (every_worker_stopped > 0)
    queue.for_each_left([&](const std::string& domain) {
      report_uncrawled_domain(run.err, domain, "every worker stopped");
    });
  const std::size_t not_crawled = lost.load() + every_worker_stopped;
  std::string wrote = "wrote " + run.out + " (" + std::to_string(summary.fetched) + " fetched, " +
                      std::to_string(summary.unreachable) + " unreachable";
  if (not_crawled > 0) wrote += ", " + std::to_string(not_crawled) + " not crawled";
  write_stream(run.err, wrote + ")\n");
  if (const int signal_number = signals.received(); signal_number != 0) {
    write_stream(run.err, stopped_by_text(signal_number) + ": " + std::to_string(received) + " of " +
                              std::to_string(n) + " domain(s) done\n");
    return 128 + signal_number;
  }
  if (every_worker_stopped > 0)
    write_stream(run.err,
                 "every worker stopped: " + std::to_string(every_worker_stopped) + " domain(s) never handed out\n");
  // A domain lost to a failure here, not at the site, fails the run: the
  // census is short of it.
  if (not_crawled > 0) {
    std::string failure = std::to_string(not_crawled) + " domain(s) not crawled";
    if (machine.reason)
      failure = machine.domains == not_crawled ? *machine.reason : failure + "; " + *machine.reason;
    return make_error(std::move(failure));
  }
  return 0;
}

Result<int> crawl_command(const CrawlArgs& args) {
  // What every request shares is made before the workers start.
  prepare_http();
  CrawlRun run{args, utc_timestamp, stderr};
  const std::uint64_t timeout = args.timeout;
  return run_crawl(run, [timeout](const CompiledConfigPtr& config, const LocalePtr& locale) -> CrawlJob {
    const auto& crawlers = config->config.crawlers;
    const std::string user_agent = crawlers.bot_ua.value_or(crawlers.browser_ua);
    return [user_agent, timeout, config, locale](const std::string& domain) {
      std::string fetched_at = utc_timestamp();
      auto fetched = fetch_robots_txt("https://" + domain, user_agent, timeout);
      return census_of(domain, std::move(fetched_at), std::move(fetched), config, locale);
    };
  });
}

}  // namespace korvex::cli
