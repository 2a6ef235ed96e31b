// The crawl run around its workers: queue, record channel, progress, census
// file, summary, a stopped worker, write failures and thread limits. The work
// per domain is a stand-in here; fetching is tested end to end in Python.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "cli/crawl/crawl.h"
#include "cli/crawl/gzip_file.h"
#include "cli/signals.h"
#include "cli/workers.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

class CrawlRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_temp_dir("cr");
    err_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(err_);
    fs::remove_all(dir_);
  }
  std::string list(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += std::to_string(i) + ",d" + std::to_string(i) + ".example\n";
    const fs::path p = dir_ / "list.csv";
    std::ofstream(p) << text;
    return p.string();
  }
  CrawlRun run(std::string input) {
    CrawlRun r;
    r.input = std::move(input);
    r.out = (dir_ / "census.jsonl.gz").string();
    r.now = [] { return std::string("2024-05-01T00:00:00.000Z"); };
    r.err = err_;
    return r;
  }
  std::string stderr_text() {
    std::fflush(err_);
    std::rewind(err_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) out.append(buf, n);
    return out;
  }
  fs::path dir_;
  std::FILE* err_ = nullptr;
};

// Odd domains answer, even ones cannot be reached.
CrawlJobMaker simple_jobs(std::atomic<std::size_t>* calls = nullptr, std::string_view boom = "") {
  return [=](const CompiledConfigPtr&, const LocalePtr&) -> CrawlJob {
    return [=](const std::string& domain) {
      if (calls) ++*calls;
      if (domain == boom) throw std::logic_error("broken invariant");
      const int i = std::stoi(domain.substr(1));
      if (i % 2 == 0) return unreachable_record(domain, "t", "could not reach");
      CensusRecord r;
      r.domain = domain;
      r.ok = true;
      r.status = 200;
      return r;
    };
  };
}

TEST_F(CrawlRunTest, ProgressLinesCensusAndSummary) {
  for (const std::size_t n : {250u, 300u}) {
    SCOPED_TRACE(n);
    std::fclose(err_);
    err_ = std::tmpfile();
    CrawlRun r = run(list(n));
    r.concurrency = 3;
    r.summary = (dir_ / "out" / "..").string() + "/summary.json";
    fs::create_directories(dir_ / "out");
    auto code = run_crawl(r, simple_jobs());
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, 0);
    const std::string last = std::to_string(n);
    EXPECT_EQ(stderr_text(), "crawling " + last + " domain(s) with 3 worker(s)\n  100/" + last + "\n  200/" + last +
                                 "\n" + (n == 300 ? "" : "  250/250\n") + (n == 300 ? "  300/300\n" : "") + "wrote " +
                                 r.out + " (" + std::to_string(n / 2) + " fetched, " + std::to_string(n / 2) +
                                 " unreachable)\n");
    const std::string census = gunzip(read_file(r.out));
    std::set<std::string> domains;
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < census.size(); ++lines) {
      const std::size_t nl = census.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      const std::string line = census.substr(pos, nl - pos);
      domains.insert(line.substr(11, line.find('"', 11) - 11));
      pos = nl + 1;
    }
    EXPECT_EQ(lines, n);
    EXPECT_EQ(domains.size(), n);
    const std::string summary = read_file(dir_ / "summary.json");
    EXPECT_EQ(summary.rfind("{\n  \"domains\": " + last + ",\n  \"fetched\": " + std::to_string(n / 2) +
                                ",\n  \"unreachable\": " + std::to_string(n / 2) + ",\n  \"with_robots\": " +
                                std::to_string(n / 2) + ",\n  \"status\": {\n    \"200\": " + std::to_string(n / 2),
                            0),
              0u)
        << summary;
  }
}

TEST_F(CrawlRunTest, AnEmptyListStillWritesACompleteCensusAndSummary) {
  CrawlRun r = run(list(0));
  r.concurrency = 0;
  r.summary = (dir_ / "s.json").string();
  auto code = run_crawl(r, simple_jobs());
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(stderr_text(), "crawling 0 domain(s) with 1 worker(s)\nwrote " + r.out + " (0 fetched, 0 unreachable)\n");
  EXPECT_EQ(gunzip(read_file(r.out)), "");
  EXPECT_EQ(read_file(dir_ / "s.json"),
            "{\n  \"domains\": 0,\n  \"fetched\": 0,\n  \"unreachable\": 0,\n  \"with_robots\": 0,\n  \"status\": {},\n"
            "  \"platforms\": {},\n  \"crawlers\": {},\n  \"generated_at\": \"2024-05-01T00:00:00.000Z\"\n}\n");
}

TEST_F(CrawlRunTest, AStoppedWorkerLosesOnlyItsDomain) {
  CrawlRun r = run(list(100));
  r.concurrency = 4;
  r.summary = (dir_ / "s.json").string();
  std::atomic<std::size_t> calls{0};
  auto code = run_crawl(r, simple_jobs(&calls, "d7.example"));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "1 domain(s) not crawled");
  EXPECT_EQ(calls.load(), 100u);  // the other workers took the rest
  const std::string err = stderr_text();
  EXPECT_EQ(err.find("100/100"), std::string::npos) << err;
  EXPECT_NE(err.find("(49 fetched, 50 unreachable, 1 not crawled)\n"), std::string::npos) << err;
  EXPECT_NE(read_file(dir_ / "s.json").find("\"domains\": 100,"), std::string::npos);
}

TEST_F(CrawlRunTest, FailuresBeforeTheWorkersStartLeaveTheOldCensusAlone) {
  std::ofstream(dir_ / "census.jsonl.gz") << "old";
  std::ofstream(dir_ / "bad.toml") << "[rules\n";
  std::atomic<std::size_t> calls{0};
  CrawlRun r = run(list(5));
  r.rules = (dir_ / "bad.toml").string();
  auto code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().rfind("config: ", 0), 0u) << code.error();
  EXPECT_EQ(read_file(dir_ / "census.jsonl.gz"), "old");

  r.rules = (dir_ / "missing.toml").string();
  code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), *r.rules + ": No such file or directory");

  r.rules.reset();
  r.out = (dir_ / "no" / "census.gz").string();
  code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), r.out + ": No such file or directory");
  EXPECT_EQ(calls.load(), 0u);

  r.out = (dir_ / "census.jsonl.gz").string();
  r.input = (dir_ / "none.csv").string();
  code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), r.input + ": No such file or directory");
  EXPECT_EQ(read_file(dir_ / "census.jsonl.gz"), "old");

  // A census the run made for itself goes with a run that could not start.
  r.input = list(5);
  r.out = (dir_ / "new.jsonl.gz").string();
  r.rules = (dir_ / "bad.toml").string();
  code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_FALSE(fs::exists(r.out));
  EXPECT_EQ(calls.load(), 0u);
}

// A census another run holds (its lock, taken here through a description
// of our own) is left alone: the run ends at once, having read, written and
// crawled nothing, not even its start line. Once it is let go, a run goes.
TEST_F(CrawlRunTest, ACensusAnotherRunHoldsIsLeftAlone) {
  const fs::path census = dir_ / "census.jsonl.gz";
  std::ofstream(census) << "old";
  const int held = ::open(census.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  std::atomic<std::size_t> calls{0};
  CrawlRun r = run(list(5));
  r.summary = (dir_ / "s.json").string();
  auto code = run_crawl(r, simple_jobs(&calls));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), census.string() + ": another korvex run is using it");
  EXPECT_EQ(calls.load(), 0u);
  EXPECT_EQ(read_file(census), "old");
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));
  EXPECT_EQ(stderr_text(), "");

  ::close(held);
  code = run_crawl(r, simple_jobs(&calls));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(calls.load(), 5u);
  const std::string records = gunzip(read_file(census));
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 5);
}

TEST_F(CrawlRunTest, AWriteFailureStopsHandingOutDomainsAndJoinsTheWorkers) {
  const std::size_t n = 20000;
  CrawlRun r = run(list(n));
  r.out = "/dev/full";
  r.concurrency = 4;
  std::atomic<std::size_t> calls{0};
  // Records that do not compress, so the file is written early.
  CrawlJobMaker jobs = [&](const CompiledConfigPtr&, const LocalePtr&) -> CrawlJob {
    auto rng = std::make_shared<std::mt19937_64>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return [&, rng](const std::string& domain) {
      ++calls;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::string noise;
      for (int i = 0; i < 64; ++i) noise += std::to_string((*rng)());
      return unreachable_record(domain, "t", noise);
    };
  };
  auto code = run_crawl(r, jobs);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), r.out + ": No space left on device");
  const std::size_t at_return = calls.load();
  EXPECT_LT(at_return, n / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), at_return) << "no worker goes on after the command returned";
}

TEST_F(CrawlRunTest, WorkersAuditWithOneSharedConfiguration) {
  CrawlRun r = run(list(300));
  r.concurrency = 8;
  const std::string body = "User-agent: *\nDisallow: /admin/\nDisallow: /backup.zip\n\nUser-agent: GPTBot\nDisallow: /\n"
                           "# contact: ops@example.com\nSitemap: https://example.com/sitemap.xml\n";
  CrawlJobMaker jobs = [&](const CompiledConfigPtr& config, const LocalePtr& locale) -> CrawlJob {
    return [&body, config, locale](const std::string& domain) {
      FetchInfo f;
      f.source = "cli";
      f.robots_url = f.final_url = "https://" + domain + "/robots.txt";
      f.status = 200;
      f.text = body;
      f.bytes = body.size();
      return census_of(domain, "t", f, config, locale);
    };
  };
  auto code = run_crawl(r, jobs);
  ASSERT_TRUE(code.ok()) << code.error();
  const std::string census = gunzip(read_file(r.out));
  std::set<std::string> bodies;  // every record alike from its hash on
  for (std::size_t pos = 0; pos < census.size();) {
    const std::size_t nl = census.find('\n', pos);
    const std::string line = census.substr(pos, nl - pos);
    bodies.insert(line.substr(line.find("\"hash\"")));
    pos = nl + 1;
  }
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies.begin()->find("\"groups\":2,\"rules\":3,\"sitemaps\":1,"), std::string::npos) << *bodies.begin();
}

TEST_F(CrawlRunTest, AFlushPutsEverythingWrittenOnDiskAndTheStreamGoesOn) {
  const std::string path = (dir_ / "c.gz").string();
  auto file = GzipFile::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE((*file)->begin().ok());
  std::string written;
  std::mt19937_64 rng(7);
  // Rounds small and large, so flushes fall inside and across output blocks.
  for (const int records : {1, 300, 2500, 0, 40}) {
    SCOPED_TRACE(records);
    for (int i = 0; i < records; ++i) {
      const std::string line = "{\"domain\":\"d" + std::to_string(rng()) + ".example\",\"ok\":true}\n";
      ASSERT_TRUE((*file)->write(line).ok());
      written += line;
    }
    ASSERT_TRUE((*file)->flush().ok());
    EXPECT_EQ(gunzip_until(read_file(path), Z_BUF_ERROR), written);
  }
  ASSERT_TRUE((*file)->finish().ok());
  EXPECT_EQ(gunzip(read_file(path)), written);
}

TEST_F(CrawlRunTest, AStoppingWorkerNamesTheDomainItLoses) {
  CrawlRun r = run(list(40));
  r.concurrency = 2;
  auto code = run_crawl(r, simple_jobs(nullptr, "d7.example"));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "1 domain(s) not crawled");
  const std::string err = stderr_text();
  EXPECT_NE(err.find("\n  d7.example failed: worker stopped on an internal error: broken invariant\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(19 fetched, 20 unreachable, 1 not crawled)\n"), std::string::npos) << err;

  // When every worker has stopped, the domains left are counted too.
  std::fclose(err_);
  err_ = std::tmpfile();
  r.err = err_;
  CrawlJobMaker failing = [](const CompiledConfigPtr&, const LocalePtr&) -> CrawlJob {
    return [](const std::string&) -> CensusRecord { throw 42; };
  };
  code = run_crawl(r, failing);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "40 domain(s) not crawled");
  const std::string all = stderr_text();
  std::size_t lines = 0;
  for (std::size_t p = all.find("failed: worker stopped on an internal error: unknown error\n"); p != std::string::npos;
       p = all.find("failed: worker stopped", p + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << all;
  EXPECT_NE(all.find("(0 fetched, 0 unreachable, 40 not crawled)\nevery worker stopped: 38 domain(s) never "
                     "handed out\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(gunzip(read_file(r.out)), "");

  // A domain from the list is quoted as it is into a file (a terminal shows
  // it escaped, as every stream of the tool does).
  // (A line holding a control character is no domain: a bidirectional
  // control is the most a domain may hold.)
  std::ofstream(r.input) << "d1.example\nd3\xE2\x80\xAE" "Ab.example\n";
  std::fclose(err_);
  err_ = std::tmpfile();
  r.err = err_;
  code = run_crawl(r, simple_jobs(nullptr, "d3\xE2\x80\xAE" "ab.example"));
  ASSERT_FALSE(code.ok());
  EXPECT_NE(stderr_text().find("\n  d3\xE2\x80\xAE" "ab.example failed: worker stopped on an internal error: "
                               "broken invariant\n"),
            std::string::npos)
      << stderr_text();
}

// A failure on this side (a broken invariant, exhausted memory, a job that
// cannot be made) is never an unreachable site: the domains it costs are
// counted on the last line and fail the run, after a whole census and summary.
TEST_F(CrawlRunTest, ADomainLostToALocalFailureFailsTheRun) {
  enum class Fails { one_domain, every_domain, one_maker, every_maker };
  const struct {
    const char* name;
    Fails fails;
    std::exception_ptr failure;
    const char* reason;  // as the worker's line gives it
    std::size_t fetched, unreachable, not_crawled;
  } cases[] = {
      {"one worker out of memory", Fails::one_domain, std::make_exception_ptr(std::bad_alloc()), "out of memory", 9,
       10, 1},
      {"every worker out of memory", Fails::every_domain, std::make_exception_ptr(std::bad_alloc()),
       "out of memory", 0, 0, 20},
      {"every worker on a broken invariant", Fails::every_domain,
       std::make_exception_ptr(std::logic_error("broken invariant")), "broken invariant", 0, 0, 20},
      {"one job not made", Fails::one_maker, std::make_exception_ptr(std::bad_alloc()), "out of memory", 10, 10, 0},
      {"no job made", Fails::every_maker, std::make_exception_ptr(std::runtime_error("no client")), "no client", 0, 0,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fclose(err_);
    err_ = std::tmpfile();
    CrawlRun r = run(list(20));
    r.concurrency = 3;
    r.summary = (dir_ / "s.json").string();
    std::atomic<std::size_t> makers{0};
    const CrawlJobMaker base = simple_jobs();
    CrawlJobMaker jobs = [&](const CompiledConfigPtr& config, const LocalePtr& locale) -> CrawlJob {
      if (c.fails == Fails::every_maker || (c.fails == Fails::one_maker && makers++ == 0))
        std::rethrow_exception(c.failure);
      CrawlJob job = base(config, locale);
      return [&, job](const std::string& domain) {
        if (c.fails == Fails::every_domain || (c.fails == Fails::one_domain && domain == "d7.example"))
          std::rethrow_exception(c.failure);
        return job(domain);
      };
    };
    auto code = run_crawl(r, jobs);
    const std::string err = stderr_text();
    const std::string counts = "(" + std::to_string(c.fetched) + " fetched, " + std::to_string(c.unreachable) +
                               " unreachable" +
                               (c.not_crawled > 0 ? ", " + std::to_string(c.not_crawled) + " not crawled" : "") + ")\n";
    EXPECT_NE(err.find("wrote " + r.out + " " + counts), std::string::npos) << err;
    if (c.not_crawled > 0) {
      ASSERT_FALSE(code.ok());
      EXPECT_EQ(code.error(), std::to_string(c.not_crawled) + " domain(s) not crawled");
    } else {
      ASSERT_TRUE(code.ok()) << code.error();
      EXPECT_EQ(*code, 0);
    }
    const bool in_hand = c.fails == Fails::one_domain || c.fails == Fails::every_domain;
    // A failure on this side leaves the domain not crawled; a broken
    // invariant is a failure of the worker's.
    const bool here = std::string_view(c.reason) == "out of memory";
    const std::string in_hand_line = here ? " not crawled: " : " failed: worker stopped on an internal error: ";
    const std::string line = in_hand ? in_hand_line + c.reason + "\n"
                                     : std::string("  a worker stopped before its first domain: ") + c.reason + "\n";
    std::size_t lines = 0;
    for (std::size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++lines;
    EXPECT_EQ(lines, c.fails == Fails::one_domain || c.fails == Fails::one_maker ? 1u : 3u) << err;
    // The census holds the sites reached or not, and nothing else; the
    // summary counts the same.
    const std::string census = gunzip(read_file(r.out));
    EXPECT_EQ(static_cast<std::size_t>(std::count(census.begin(), census.end(), '\n')), c.fetched + c.unreachable);
    // Every domain of the list has a record, or one line that names it and
    // says why; the names agree with the count.
    std::size_t named = 0;
    for (int i = 0; i < 20; ++i) {
      const std::string domain = "d" + std::to_string(i) + ".example";
      const bool recorded = census.find("\"domain\":\"" + domain + "\"") != std::string::npos;
      std::size_t lines_naming = 0;
      for (const char* why : {" failed: worker stopped on an internal error: ", " not crawled: out of memory\n",
                              " not crawled: every worker stopped\n"})
        for (std::size_t p = err.find("\n  " + domain + why); p != std::string::npos;
             p = err.find("\n  " + domain + why, p + 1))
          ++lines_naming;
      EXPECT_EQ(lines_naming, recorded ? 0u : 1u) << domain << "\n" << err;
      named += lines_naming;
    }
    EXPECT_EQ(named, c.not_crawled) << err;
    EXPECT_EQ(read_file(dir_ / "s.json").rfind("{\n  \"domains\": 20,\n  \"fetched\": " + std::to_string(c.fetched) +
                                                  ",\n  \"unreachable\": " + std::to_string(c.unreachable) + ",\n",
                                              0),
              0u);
  }
}

void count_signal(int) {}

// The first SIGINT or SIGTERM hands out no more domains; the domain in hand
// is finished, the census and the summary are whole, and the code tells the
// signal. The handlers found before the run are back after it.
TEST_F(CrawlRunTest, AStopSignalEndsTheRunWithAWholeCensus) {
  struct sigaction mine {};
  mine.sa_handler = count_signal;
  sigemptyset(&mine.sa_mask);
  struct sigaction before_int {}, before_term {};
  ASSERT_EQ(sigaction(SIGINT, &mine, &before_int), 0);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &before_term), 0);
  const struct {
    int signal_number;
    int code;
    std::string_view name;
  } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fclose(err_);
    err_ = std::tmpfile();
    CrawlRun r = run(list(50));
    r.concurrency = 1;
    r.summary = (dir_ / "s.json").string();
    const CrawlJobMaker base = simple_jobs();
    CrawlJobMaker jobs = [&](const CompiledConfigPtr& config, const LocalePtr& locale) -> CrawlJob {
      CrawlJob job = base(config, locale);
      return [&, job](const std::string& domain) {
        if (domain == "d10.example") raise(c.signal_number);
        return job(domain);
      };
    };
    auto code = run_crawl(r, jobs);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, c.code);
    const std::string census = gunzip(read_file(r.out));
    EXPECT_EQ(std::count(census.begin(), census.end(), '\n'), 11);
    EXPECT_EQ(stderr_text(), "crawling 50 domain(s) with 1 worker(s)\nwrote " + r.out +
                                 " (5 fetched, 6 unreachable)\nstopped by " + std::string(c.name) +
                                 ": 11 of 50 domain(s) done\n");
    EXPECT_EQ(read_file(dir_ / "s.json").rfind("{\n  \"domains\": 50,\n  \"fetched\": 5,\n  \"unreachable\": 6,\n", 0),
              0u);
    struct sigaction now {};
    ASSERT_EQ(sigaction(c.signal_number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &count_signal);
  }
  sigaction(SIGINT, &before_int, nullptr);
  sigaction(SIGTERM, &before_term, nullptr);
}

TEST_F(CrawlRunTest, ASecondStopSignalEndsTheProcessAtOnce) {
  const std::string input = list(50);
  auto body = [&] {
    // The process is the tool's own command line.
    act_as_command_line();
    CrawlRun r = run(input);
    r.concurrency = 1;
    CrawlJobMaker jobs = [](const CompiledConfigPtr&, const LocalePtr&) -> CrawlJob {
      return [](const std::string& domain) {
        raise(SIGINT);
        raise(SIGTERM);
        return unreachable_record(domain, "t", "x");
      };
    };
    (void)run_crawl(r, jobs);
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(CrawlRunTest, InsideAProgramASecondStopSignalEndsTheCrawlAtOnce) {
  // The site in flight when the second signal comes is abandoned, no other
  // is handed out, the census is closed whole, no summary is written, and
  // the program goes on with its own handlers and the crawl's exit code.
  struct sigaction mine {};
  mine.sa_handler = count_signal;
  sigemptyset(&mine.sa_mask);
  struct sigaction before_int {};
  ASSERT_EQ(sigaction(SIGINT, &mine, &before_int), 0);
  CrawlRun r = run(list(50));
  r.concurrency = 1;
  r.summary = (dir_ / "s.json").string();
  CrawlJobMaker jobs = [](const CompiledConfigPtr&, const LocalePtr&) -> CrawlJob {
    return [](const std::string& domain) {
      raise(SIGINT);
      raise(SIGTERM);
      return unreachable_record(domain, "t", "x");
    };
  };
  auto code = run_crawl(r, jobs);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 128 + SIGINT);
  EXPECT_EQ(gunzip(read_file(r.out)), "");
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));
  EXPECT_EQ(stderr_text(), "crawling 50 domain(s) with 1 worker(s)\nwrote " + r.out +
                               " (0 fetched, 0 unreachable)\nstopped by SIGINT: 0 of 50 domain(s) done\n");
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, &before_int, &now), 0);
  EXPECT_EQ(now.sa_handler, &count_signal);
}

// The address space capped below leaves a sanitizer's runtime without the
// room it maps. GCC says it builds with one through these macros, clang 14
// through __has_feature only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEX_TEST_SANITIZED 1
#endif
#endif

#ifndef KORVEX_TEST_SANITIZED
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

// A worker makes its per-thread caches before any work. When memory has run
// out by then (the address space capped where it stands and the heap used
// up), the worker runs nothing, since it may not even be able to throw, and
// says so through its outcome and the command's `unready`: no abort, and the
// command goes on. The thread itself starts without new memory (the stack of
// a thread ended before is used again), and what the starting thread needs
// comes from blocks it freed into its own cache, where the worker cannot
// reach them.
TEST(Workers, AWorkerWhoseCachesCannotBeMadeRunsNothing) {
  // In a process of its own: threads of earlier tests leave their arenas
  // behind, with memory free in them.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::thread([] {}).join();
    std::vector<void*> hoard;
    hoard.reserve(1u << 22);
    std::vector<void*> kept_for_this_thread;
    for (std::size_t size = 16; size <= 1024; size += 16)
      for (int i = 0; i < 7; ++i) kept_for_this_thread.push_back(std::malloc(size));
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    rlimit capped{address_space_bytes(), before.rlim_max};
    setrlimit(RLIMIT_AS, &capped);
    void* (*volatile allocate)(std::size_t) = std::malloc;
    for (std::size_t size = 1u << 20; size >= 16 && hoard.size() < hoard.capacity(); size /= 2) {
      while (hoard.size() < hoard.capacity()) {
        void* p = allocate(size);
        if (p == nullptr) break;
        hoard.push_back(p);
      }
    }
    for (void* p : kept_for_this_thread) std::free(p);

    std::atomic<bool> ran{false}, unready{false};
    std::FILE* err = std::tmpfile();
    auto workers = start_workers(1, [&] { ran = true; }, [&] { unready = true; }, err);

    for (void* p : hoard) std::free(p);
    setrlimit(RLIMIT_AS, &before);
    // With no worker able to run, the start fails, naming the memory and the
    // option that asks for fewer.
    const bool named = !workers.ok() && workers.error() ==
                                            "cannot start any of 1 worker threads: not enough memory; try a lower "
                                            "--concurrency";
    std::fprintf(stderr, "failed %d, named %d, body ran %d, unready %d\n", !workers.ok(), named, ran.load(),
                 unready.load());
    std::exit(named && !ran && unready ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "failed 1, named 1, body ran 0, unready 1");
  GTEST_FLAG_SET(death_test_style, style);
}

// Workers the system refuses (no address space left for their stacks) take
// no part: the run goes on with those that started, says once how many, and
// writes every domain's record. Stacks of 64 MiB make each thread cost far
// more than the work, so the cap decides how many start and leaves the
// work its room.
TEST_F(CrawlRunTest, TheRunGoesOnWithTheWorkersTheSystemGives) {
  const std::string input = list(500);
  auto body = [&] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{64} << 20);
    pthread_setattr_default_np(&attr);
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    rlimit limit{address_space_bytes() + (std::size_t{48} << 20) + 3 * (std::size_t{65} << 20), before.rlim_max};
    setrlimit(RLIMIT_AS, &limit);
    CrawlRun r = run(input);
    r.concurrency = 32;
    auto code = run_crawl(r, simple_jobs());
    setrlimit(RLIMIT_AS, &before);
    const std::string err = stderr_text();
    const std::size_t only = err.find("\nonly ");
    const bool told = only != std::string::npos &&
                      err.find(" of 32 worker threads could start: not enough memory (Resource temporarily "
                               "unavailable); the run goes on with ",
                               only) != std::string::npos;
    const bool whole = code.ok() && *code == 0 &&
                       err.find("wrote " + r.out + " (250 fetched, 250 unreachable)\n") != std::string::npos;
    std::fprintf(stderr, "told %d, whole %d\n%s\n", told, whole, code.ok() ? err.c_str() : code.error().c_str());
    std::exit(told && whole ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "told 1, whole 1");
}
#endif

}  // namespace
}  // namespace korvex::cli
