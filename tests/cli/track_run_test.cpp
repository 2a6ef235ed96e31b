// The track run around its fetches: the per-site decisions, status lines,
// snapshots, webhook targets, reports and README. Fetches and posts are
// stand-ins here; the real client is exercised end to end in Python.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "cli/http_client.h"
#include "cli/track/snapshot.h"
#include "cli/track/track.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

// A successful fetch result with the given status and body. bytes is set to the body's length, and
// a null type leaves Content-Type absent.
FetchInfo answer(std::uint16_t status, std::string body, std::optional<std::string> type = "text/plain") {
  FetchInfo f;
  f.source = "cli";
  f.status = status;
  f.text = std::move(body);
  f.bytes = f.text.size();
  f.content_type = std::move(type);
  return f;
}

// Each test runs run_track in its own scratch folder, with a fetch that answers from answers_ and
// a post that records what it sends.
class TrackRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_temp_dir("tr");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs over the given site list; answers come from `answers_` by origin.
  Result<int> track(std::string_view sites, std::function<void(TrackRun&)> tweak = {}) {
    // The list is written afresh on each call, so a test can run again with another list.
    std::ofstream(dir_ / "sites.json") << sites;
    TrackRun r;
    r.config = (dir_ / "sites.json").string();
    r.data_dir = (dir_ / "data").string();
    r.title = "AI crawler leaderboard";
    r.concurrency = 4;
    // A fixed clock keeps fetched_at and the report dates the same on every run.
    r.now = [] { return std::string("2024-05-01T10:00:00.000Z"); };
    // Status lines go to a temporary file, read back into stderr_ once the run returns, so they
    // can be compared whole.
    std::FILE* err = std::tmpfile();
    r.err = err;
    // tweak runs after the defaults above, so a test can replace any of them.
    if (tweak) tweak(r);
    fetched_.clear();
    // run_track asks for a fetch along with the user agent it will use. The function returned may
    // be called from several workers at once, so origins and the agent are recorded under mu_.
    auto make = [this](const std::string& ua) -> TrackFetch {
      return [this, ua](const std::string& origin) -> Result<FetchInfo> {
        {
          std::lock_guard lock(mu_);
          fetched_.push_back(origin);
          user_agent_ = ua;
        }
        // on_fetch_ runs outside the lock and may throw or raise a signal from within a fetch.
        if (on_fetch_) on_fetch_(origin);
        const auto it = answers_.find(origin);
        // An origin without an entry fails as an unreachable site would, with the message the
        // status line and digest then show.
        if (it == answers_.end()) return make_error("could not reach " + origin + "/robots.txt: refused");
        // A null entry throws instead of returning, which stops the worker; the run reports the
        // site as not fetched.
        if (!it->second) throw std::logic_error("broken invariant");
        return *it->second;
      };
    };
    // Every post is recorded before its outcome is chosen, so on_post_ sees a count that includes
    // itself. An address containing "down" fails to connect, one containing "404" answers 404, and
    // any other answers 204.
    auto post = [this](const std::string& address, const std::string& body) -> Result<std::uint16_t> {
      posts_.push_back({address, body});
      if (on_post_) on_post_(address);
      if (address.find("down") != std::string::npos) return make_error("Failed to connect to " + address);
      if (address.find("404") != std::string::npos) return std::uint16_t{404};
      return std::uint16_t{204};
    };
    auto code = run_track(r, make, post);
    // Flushed and rewound so that everything written through err is read from the start.
    std::fflush(err);
    std::rewind(err);
    stderr_.clear();
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) stderr_.append(buf, n);
    std::fclose(err);
    return code;
  }

  fs::path dir_;
  std::map<std::string, std::optional<FetchInfo>> answers_;
  std::mutex mu_;
  // Origins in the order the workers asked for them, guarded by mu_.
  std::vector<std::string> fetched_;
  std::string user_agent_;
  std::vector<std::pair<std::string, std::string>> posts_;
  std::string stderr_;
  // Called inside each fetch, after it is recorded.
  std::function<void(const std::string& origin)> on_fetch_;
  // Called inside each post, after it is recorded.
  std::function<void(const std::string& address)> on_post_;
};

// A 200 seeds its text. A 404 HTML page seeds an empty robots.txt with html true in meta.json. A
// 503 on first fetch stores nothing. A disabled site is neither counted nor given a folder. Each
// status line pads the domain to 32 columns after two spaces. The 503 counts as unavailable and
// still gets a README row.
TEST_F(TrackRunTest, SeedUnchangedChangedKeepAndNotSeeded) {
  const std::string sites = R"([{"domain": "a.example"}, {"domain": "b.example"}, {"domain": "c.example"},
                                {"domain": "off.example", "enabled": false}])";
  answers_["https://a.example"] = answer(200, "User-agent: *\nDisallow: /private\n");
  answers_["https://b.example"] = answer(404, "<html>not here</html>", "text/html");
  answers_["https://c.example"] = answer(503, "busy");
  auto code = track(sites);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(stderr_,
            "tracking 3 domain(s)\n"
            "  a.example                        HTTP 200 new, seeding\n"
            "  b.example                        HTTP 404 new, seeding\n"
            "  c.example                        HTTP 503 on first fetch, not seeded\n"
            "checked 3, changed 0, unavailable 1, failed 0\n");
  EXPECT_EQ(read_file(dir_ / "data" / "a.example" / "robots.txt"), "User-agent: *\nDisallow: /private\n");
  EXPECT_EQ(read_file(dir_ / "data" / "b.example" / "robots.txt"), "");
  EXPECT_NE(read_file(dir_ / "data" / "b.example" / "meta.json").find("\"html\": true"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "c.example"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "off.example"));
  const std::string readme = read_file(dir_ / "data" / "README.md");
  EXPECT_NE(readme.find("| [b.example](./b.example/robots.txt) (HTML page) | general |"), std::string::npos) << readme;
  EXPECT_NE(readme.find("| [c.example](./c.example/robots.txt) (HTTP 503) | general | Open |"), std::string::npos);
  // Some user agent reached the fetch.
  EXPECT_EQ(user_agent_.empty(), false);

  // Second run: a unchanged apart from a comment, b now has rules, c still down.
  std::ofstream(dir_ / "data" / "README.md") << "mine";
  // The new text differs only in a comment and indentation, so a is unchanged and its stored bytes
  // stay the old ones. b's rules turn GPTBot from Open to Blocked, one flip, which is posted once
  // to the webhook given.
  answers_["https://a.example"] = answer(200, "# hello\nUser-agent: *\n  Disallow: /private\n");
  answers_["https://b.example"] = answer(200, "User-agent: GPTBot\nDisallow: /\n");
  code = track(sites, [](TrackRun& r) { r.webhook = "https://hooks.example/T/secret"; });
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(stderr_,
            "tracking 3 domain(s)\n"
            "  a.example                        HTTP 200 unchanged\n"
            "  b.example                        HTTP 200 CHANGED (1 crawler flip(s), 0 new sensitive path(s))\n"
            "  c.example                        HTTP 503 on first fetch, not seeded\n"
            "checked 3, changed 1, unavailable 1, failed 0\n");
  EXPECT_EQ(read_file(dir_ / "data" / "a.example" / "robots.txt"), "User-agent: *\nDisallow: /private\n");
  EXPECT_EQ(read_file(dir_ / "data" / "b.example" / "robots.txt"), "User-agent: GPTBot\nDisallow: /\n");
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "https://hooks.example/T/secret");
  // The post's body starts with the content field and the site's change line.
  EXPECT_EQ(posts_[0].second.rfind("{\"content\":\"robots.txt change at b.example\\n\\n", 0), 0u) << posts_[0].second;
  EXPECT_NE(read_file(dir_ / "data" / "README.md"), "mine");  // a change rewrites it

  // Third run: a now refuses with text stored, so its snapshot stays.
  std::ofstream(dir_ / "data" / "README.md") << "mine";
  // A refusal with a body, and an HTML page with no Content-Type, both count as unavailable and
  // keep the last snapshot. With nothing changed and the README present, the README is not
  // rewritten.
  answers_["https://a.example"] = answer(403, "no");
  answers_["https://b.example"] = answer(200, "<!DOCTYPE html><p>x", std::nullopt);
  code = track(sites);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(stderr_,
            "tracking 3 domain(s)\n"
            "  a.example                        HTTP 403, keeping the last snapshot\n"
            "  b.example                        HTTP 200 HTML page, keeping the last snapshot\n"
            "  c.example                        HTTP 503 on first fetch, not seeded\n"
            "checked 3, changed 0, unavailable 3, failed 0\n");
  EXPECT_EQ(read_file(dir_ / "data" / "README.md"), "mine");  // nothing changed and it exists
}

// A dry run makes no data folder, yet still writes the report files it is given, making their
// folders. An empty changed list is a lone newline.
TEST_F(TrackRunTest, DryRunWritesNoSnapshotNorReadmeButPostsAndReports) {
  answers_["https://a.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  auto code = track(R"([{"domain": "a.example"}])", [this](TrackRun& r) {
    r.dry_run = true;
    r.webhook = "https://hooks.example/x";
    r.social_out = (dir_ / "out" / "social.md").string();
    r.summary_out = (dir_ / "out" / "digest.md").string();
    r.changed_out = (dir_ / "out" / "changed.txt").string();
  });
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(stderr_, "tracking 1 domain(s) (dry run)\n  a.example                        HTTP 200 new, seeding\n"
                     "checked 1, changed 0, unavailable 0, failed 0\n");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_EQ(read_file(dir_ / "out" / "changed.txt"), "\n");
  EXPECT_EQ(read_file(dir_ / "out" / "social.md"), "# robots.txt changes, 2024-05-01\n\nNo changes among the monitored domains today.\n");

  // A stored snapshot and a changed answer in a dry run: the change is
  // reported and posted, nothing on disk moves.
  fs::create_directories(dir_ / "data" / "a.example");
  std::ofstream(dir_ / "data" / "a.example" / "robots.txt") << "User-agent: *\nDisallow: /old\n";
  code = track(R"([{"domain": "a.example"}])", [this](TrackRun& r) {
    r.dry_run = true;
    r.webhook = "https://hooks.example/x";
    r.changed_out = (dir_ / "out" / "changed.txt").string();
    r.git_base_url = "https://git.example/data/noltavi/";
  });
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_NE(stderr_.find("a.example                        HTTP 200 CHANGED"), std::string::npos) << stderr_;
  EXPECT_EQ(read_file(dir_ / "data" / "a.example" / "robots.txt"), "User-agent: *\nDisallow: /old\n");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "a.example" / "meta.json"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "README.md"));
  EXPECT_EQ(read_file(dir_ / "out" / "changed.txt"), "a.example\n");
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_NE(posts_[0].second.find("https://git.example/data/noltavi/a.example/robots.txt"), std::string::npos);
}

// Each site posts to its own webhook_url when it has one, and to the default when that is absent
// or empty. With high-impact only set, map.example, whose only change is a Sitemap line, is
// counted as changed but not posted. Posts follow the site list's order although four workers
// fetch.
TEST_F(TrackRunTest, WebhookTargetsFilterAndFailures) {
  // Every site starts from a stored snapshot, so every answer is compared.
  const std::vector<std::string> domains = {"own.example", "def.example", "map.example", "bad.example", "down.example"};
  for (const std::string& d : domains) {
    fs::create_directories(dir_ / "data" / d);
    std::ofstream(dir_ / "data" / d / "robots.txt") << "User-agent: *\nDisallow: /a\n";
  }
  answers_["https://own.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  answers_["https://def.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  answers_["https://map.example"] = answer(200, "User-agent: *\nDisallow: /a\nSitemap: https://map.example/s.xml\n");
  answers_["https://bad.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  answers_["https://down.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  auto code = track(R"([
      {"domain": "own.example", "webhook_url": "https://own.hooks/T/own-secret"},
      {"domain": "def.example", "webhook_url": ""},
      {"domain": "map.example"},
      {"domain": "bad.example", "webhook_url": "https://hooks/404"},
      {"domain": "down.example", "webhook_url": "https://u:p@down.hooks/services/T0KEN99"}])",
                    [](TrackRun& r) {
                      r.webhook = "https://default.hooks/D/default-secret";
                      r.webhook_high_impact_only = true;
                    });
  ASSERT_TRUE(code.ok()) << code.error();
  std::vector<std::string> targets;
  for (const auto& p : posts_) targets.push_back(p.first);
  EXPECT_EQ(targets, (std::vector<std::string>{"https://own.hooks/T/own-secret", "https://default.hooks/D/default-secret",
                                               "https://hooks/404", "https://u:p@down.hooks/services/T0KEN99"}));
  // A post that gets an HTTP error or cannot connect adds a status line of its own and fails
  // neither the site nor the run. The down address is shown by scheme and host alone.
  EXPECT_NE(stderr_.find("  bad.example                      webhook failed: webhook answered HTTP 404\n"), std::string::npos)
      << stderr_;
  EXPECT_NE(stderr_.find("  down.example                     webhook failed: the request to https://down.hooks failed\n"),
            std::string::npos)
      << stderr_;
  // Neither the path tokens nor the user info of any address reaches the status output.
  EXPECT_EQ(stderr_.find("secret"), std::string::npos);
  EXPECT_EQ(stderr_.find("T0KEN"), std::string::npos);
  EXPECT_NE(stderr_.find("checked 5, changed 5, unavailable 0, failed 0\n"), std::string::npos);
}

// A webhook address without its scheme would be posted as plain HTTP, its
// token in clear: the run ends before any fetch, naming the option and
// nothing of the address but what the option is.
TEST_F(TrackRunTest, AWebhookAddressWithoutItsSchemeEndsTheRunBeforeAnyFetch) {
  answers_["https://a.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  const struct {
    const char* name;
    std::string_view sites;
    std::optional<std::string> webhook;
    std::string_view error;  // after the site list's path when it starts with ":"; empty when accepted
  } cases[] = {
      {"option without scheme", R"([{"domain": "a.example"}])", "127.0.0.1:18080/services/T0/B0/SECRET",
       "--webhook: the address must begin with https:// or http://"},
      {"option of another scheme", R"([{"domain": "a.example"}])", "ftp://hooks.example/SECRET?token=SECRET",
       "--webhook: the address must begin with https:// or http://"},
      {"site list without scheme", R"([{"domain": "a.example", "webhook_url": "hooks.slack.com/services/SECRET"}])",
       std::nullopt, ": webhook_url: the address must begin with https:// or http:// at line 1 column 73"},
      {"disabled site without scheme",
       R"([{"domain": "a.example", "enabled": false, "webhook_url": "h.example/SECRET"}])", std::nullopt,
       ": webhook_url: the address must begin with https:// or http:// at line 1 column 76"},
      {"scheme in capitals", R"([{"domain": "a.example", "webhook_url": "HTTPS://hooks.example/SECRET"}])",
       "Http://hooks.example/SECRET", ""},
      {"empty site address, option given", R"([{"domain": "a.example", "webhook_url": ""}])",
       "https://hooks.example/SECRET", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posts_.clear();
    auto code = track(c.sites, [&](TrackRun& r) { r.webhook = c.webhook; });
    if (c.error.empty()) {
      ASSERT_TRUE(code.ok()) << code.error();
      EXPECT_EQ(fetched_.size(), 1u);
      continue;
    }
    ASSERT_FALSE(code.ok());
    // Site list errors are prefixed with the list's path; the option's error stands alone.
    const std::string want = c.error.front() == ':' ? (dir_ / "sites.json").string() + std::string(c.error)
                                                    : std::string(c.error);
    EXPECT_EQ(code.error(), want);
    // The error never quotes the address, so its token is not shown.
    EXPECT_EQ(code.error().find("SECRET"), std::string::npos);
    EXPECT_TRUE(fetched_.empty());
    EXPECT_TRUE(posts_.empty());
    EXPECT_EQ(stderr_, "");
  }
}

// A data folder another run holds (its lock, taken here through a
// description of our own) is left alone, in a dry run too: the run ends at
// once, having read, fetched, posted, written and removed nothing there.
TEST_F(TrackRunTest, ADataFolderAnotherRunHoldsIsLeftAlone) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data / "a.example");
  std::ofstream(data / "a.example" / "robots.txt") << "User-agent: *\nDisallow: /old\n";
  const fs::path staged = data / "a.example" / ".robots.txt.0123456789abcdef.tmp";
  std::ofstream(staged) << "another run's staged snapshot";
  answers_["https://a.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  const int held = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Both modes stop at the lock. No fetch, post, status line or digest follows, the folder is not
  // changed, and another run's staged temporary file is left.
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    auto code = track(R"([{"domain": "a.example"}])", [&](TrackRun& r) {
      r.dry_run = dry_run;
      r.webhook = "https://hooks.example/x";
      r.summary_out = (dir_ / "digest.md").string();
    });
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), data.string() + ": another korvex run is using it");
    EXPECT_TRUE(fetched_.empty());
    EXPECT_TRUE(posts_.empty());
    EXPECT_EQ(stderr_, "");
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_EQ(read_file(data / "a.example" / "robots.txt"), "User-agent: *\nDisallow: /old\n");
    EXPECT_FALSE(fs::exists(dir_ / "digest.md"));
  }
  // Nothing of the lock is left in the folder: only what was there.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(data)) ++entries;
  // The site folder, its robots.txt and the staged file: taking the lock added no file.
  EXPECT_EQ(entries, 3u);

  ::close(held);
  // Once the lock is released, the same run goes ahead, posting the change and storing the new
  // text.
  auto code = track(R"([{"domain": "a.example"}])", [&](TrackRun& r) { r.webhook = "https://hooks.example/x"; });
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_EQ(read_file(data / "a.example" / "robots.txt"), "User-agent: *\nDisallow: /\n");
}

// Refused domains are counted as checked and failed, but are never fetched or given a folder; the
// digest lists them under Not reachable. Only the two valid domains reach the fetch, in whatever
// order the workers take them, hence the sort.
TEST_F(TrackRunTest, RefusedDomainsAreFailedSitesNeverFetchedNorWritten) {
  answers_["https://ok.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  answers_["https://[::1]:8443"] = answer(200, "User-agent: *\nDisallow: /\n");
  auto code = track(R"([{"domain": "../../escape"}, {"domain": "/etc"}, {"domain": "x@evil.example"},
                         {"domain": ".."}, {"domain": ""}, {"domain": "x#y"}, {"domain": "ok.example"},
                         {"domain": "[::1]:8443"}, {"domain": "nul\u0000x"}])",
                    [this](TrackRun& r) { r.summary_out = (dir_ / "digest.md").string(); });
  ASSERT_TRUE(code.ok()) << code.error();
  std::sort(fetched_.begin(), fetched_.end());
  EXPECT_EQ(fetched_, (std::vector<std::string>{"https://[::1]:8443", "https://ok.example"}));
  EXPECT_NE(stderr_.find("  ../../escape                     failed: refused: the domain must be a host name or "
                         "address with an optional port\n"),
            std::string::npos)
      << stderr_;
  // Nine are checked, seven of them refused.
  EXPECT_NE(stderr_.find("checked 9, changed 0, unavailable 0, failed 7\n"), std::string::npos);
  // Written whole, the NUL and what follows it included (a terminal shows
  // the NUL as a visible escape).
  EXPECT_NE(stderr_.find(std::string("  nul\0x", 7) + std::string(27, ' ') + " failed: refused: "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "ok.example" / "robots.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "[::1]:8443" / "robots.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  // Nothing appears beside the list, data and digest, so no refused name made a path outside data.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3u);  // sites.json, data, digest.md
  EXPECT_NE(read_file(dir_ / "digest.md").find("### Not reachable\n\n- ../../escape: refused:"), std::string::npos);
}

// With two workers, gone.example fails as unreachable. boom.example's fetch throws, so that worker
// stops and the site is neither checked nor failed, giving checked 2. The other worker finishes
// a.example, the status lines still come in list order, and the run returns its error only after
// the rest is written.
TEST_F(TrackRunTest, FailuresUnreachableStoppedWorkersAndWriteErrors) {
  answers_["https://boom.example"] = std::nullopt;  // the worker stops on it
  answers_["https://a.example"] = answer(200, "User-agent: *\nDisallow: /\n");
  auto code = track(R"([{"domain": "gone.example"}, {"domain": "boom.example"}, {"domain": "a.example"}])",
                    [](TrackRun& r) { r.concurrency = 2; });
  // The site a stopped worker had in hand is no failure of that site: it is
  // not checked, and the run fails for it once the rest is written.
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "1 site(s) not fetched");
  EXPECT_EQ(stderr_,
            "tracking 3 domain(s)\n"
            "  gone.example                     failed: could not reach https://gone.example/robots.txt: refused\n"
            "  boom.example                     not fetched: broken invariant\n"
            "  a.example                        HTTP 200 new, seeding\n"
            "checked 2, changed 0, unavailable 0, failed 1\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "a.example" / "robots.txt"));

  // A data directory that is no folder: the command fails naming it.
  fs::remove_all(dir_ / "data");
  std::ofstream(dir_ / "data") << "a file";
  code = track(R"([{"domain": "a.example"}])");
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), (dir_ / "data").string() + ": Not a directory");
  EXPECT_EQ(stderr_.find("checked"), std::string::npos);

  fs::remove(dir_ / "data");
  const struct {
    std::string_view list;
    std::string_view error;
  } bad[] = {
      {R"([{"name": "x"}])", ": missing field `domain` at line 1 column 14"},
      {R"([{"domain": "a", "domain": "b"}])", ": duplicate field `domain` at line 1 column 30"},
  };
  // Parse errors end the run, with the list's path in front of the parser's message and position.
  for (const auto& c : bad) {
    code = track(c.list);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), (dir_ / "sites.json").string() + std::string(c.error));
  }
}

// A failure on this side while fetching (exhausted memory, a CA store that
// cannot be loaded) is never written as the site's failure, in the status
// lines or the digest; every site it costs is counted, those in the hands of
// a stopping worker and those no worker was left to take, and the run fails
// after writing what it has. The README, which would lack them, is left.
TEST_F(TrackRunTest, SitesLostToALocalFailureAreNotTheirFailures) {
  const struct {
    const char* name;
    std::size_t concurrency;
    std::exception_ptr failure;  // thrown by the fetch of b.example, and of every site after it when `every`
    bool every;
    const char* lines;
    const char* summary;
    std::size_t lost;
  } cases[] = {
      {"one worker out of memory", 2, std::make_exception_ptr(std::bad_alloc()), false,
       "  b.example                        not fetched: out of memory\n",
       "checked 3, changed 0, unavailable 0, failed 0\n", 1},
      {"the CA store, for the only worker", 1,
       std::make_exception_ptr(LocalFailure("cannot fetch https://b.example/robots.txt: error setting certificate file")),
       true,
       "  b.example                        not fetched: cannot fetch https://b.example/robots.txt: error setting "
       "certificate file\n"
       "  c.example                        not fetched: every worker stopped\n"
       "  d.example                        not fetched: every worker stopped\n",
       "checked 1, changed 0, unavailable 0, failed 0\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without data, so a is seeded again.
    fs::remove_all(dir_ / "data");
    for (const char* d : {"a", "b", "c", "d"})
      answers_[std::string("https://") + d + ".example"] = answer(200, "User-agent: *\nDisallow: /x\n");
    on_fetch_ = [&](const std::string& origin) {
      // Origins compare as strings, so when every is set, c.example and d.example throw as well.
      if (origin == "https://b.example" || (c.every && origin > "https://b.example")) std::rethrow_exception(c.failure);
    };
    auto code = track(R"([{"domain": "a.example"}, {"domain": "b.example"}, {"domain": "c.example"},
                          {"domain": "d.example"}])",
                      [&](TrackRun& r) {
                        r.concurrency = c.concurrency;
                        r.summary_out = (dir_ / "digest.md").string();
                      });
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), std::to_string(c.lost) + " site(s) not fetched");
    EXPECT_NE(stderr_.find(c.lines), std::string::npos) << stderr_;
    EXPECT_NE(stderr_.find(c.summary), std::string::npos) << stderr_;
    // No lost site is written as failed, in the status lines or in the digest.
    EXPECT_EQ(stderr_.find(" failed: "), std::string::npos) << stderr_;
    const std::string digest = read_file(dir_ / "digest.md");
    EXPECT_EQ(digest.find("b.example"), std::string::npos) << digest;
    EXPECT_TRUE(fs::exists(dir_ / "data" / "a.example" / "robots.txt"));
    // A README built without the lost sites is not written.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "README.md"));
  }
  on_fetch_ = {};
}

// A stop signal while fetching: the sites fetched are processed whole, the
// rest are skipped; while processing: the run ends before the next site. The
// leaderboard is left as it was either way, the reports tell what was done.
TEST_F(TrackRunTest, AStopSignalEndsTheRunBetweenWholeSites) {
  std::string list = "[";
  for (int i = 0; i < 6; ++i) {
    const std::string d = "s" + std::to_string(i) + ".example";
    list += std::string(i ? "," : "") + "{\"domain\": \"" + d + "\"}";
    answers_["https://" + d] = answer(200, "User-agent: *\nDisallow: /" + std::to_string(i) + "\n");
  }
  list += "]";
  auto reports = [this](TrackRun& r) {
    r.concurrency = 1;
    r.summary_out = (dir_ / "digest.md").string();
    r.changed_out = (dir_ / "changed.txt").string();
    r.webhook = "https://hooks.example/x";
  };
  on_fetch_ = [](const std::string& origin) {
    if (origin == "https://s2.example") raise(SIGINT);
  };
  auto code = track(list, reports);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 130);
  EXPECT_EQ(fetched_.size(), 3u);
  EXPECT_EQ(stderr_,
            "tracking 6 domain(s)\n"
            "  s0.example                       HTTP 200 new, seeding\n"
            "  s1.example                       HTTP 200 new, seeding\n"
            "  s2.example                       HTTP 200 new, seeding\n"
            "checked 3, changed 0, unavailable 0, failed 0\n"
            "stopped by SIGINT: 3 of 6 domain(s) done\n");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(fs::exists(dir_ / "data" / ("s" + std::to_string(i) + ".example") / "meta.json"), i < 3) << i;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "README.md"));
  EXPECT_NE(read_file(dir_ / "digest.md").find("\n- checked: 3\n"), std::string::npos) << read_file(dir_ / "digest.md");

  // Every site seeded, then every site changes; the signal comes during the
  // second site's webhook post.
  on_fetch_ = nullptr;
  ASSERT_EQ(track(list, reports).value(), 0);
  std::ofstream(dir_ / "data" / "README.md") << "mine";
  // Every text now reads Disallow: /, which differs from each site's own path.
  for (auto& [origin, a] : answers_) a = answer(200, "User-agent: *\nDisallow: /\n");
  // post records before calling on_post_, so the signal comes during s1's post. s0 and s1 are
  // stored and listed as changed, the run returns 143, and s2 onwards keep their old text.
  on_post_ = [this](const std::string&) {
    if (posts_.size() == 2) raise(SIGTERM);
  };
  code = track(list, reports);
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 143);
  EXPECT_EQ(posts_.size(), 2u);
  EXPECT_EQ(stderr_.substr(stderr_.find("checked")),
            "checked 2, changed 2, unavailable 0, failed 0\nstopped by SIGTERM: 2 of 6 domain(s) done\n");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(read_file(dir_ / "data" / ("s" + std::to_string(i) + ".example") / "robots.txt"),
              i < 2 ? "User-agent: *\nDisallow: /\n" : "User-agent: *\nDisallow: /" + std::to_string(i) + "\n")
        << i;
  EXPECT_EQ(read_file(dir_ / "changed.txt"), "s0.example\ns1.example\n");
  EXPECT_EQ(read_file(dir_ / "data" / "README.md"), "mine");
}

// A robots.txt beside a meta.json that does not describe it (an older run
// killed between the two renames, a damaged or missing meta.json) is
// repaired by the next run that finds the site unchanged; a pair that fits
// stays untouched, as does everything in a dry run.
TEST_F(TrackRunTest, AMetaJsonThatDoesNotDescribeItsRobotsTxtIsRewritten) {
  const std::string old_text = "User-agent: *\nDisallow: /private\n";
  const std::string text = "User-agent: GPTBot\nDisallow: /\n";
  const std::string fffd = "User-agent: *\nDisallow: /\xEF\xBF\xBD\xEF\xBF\xBD\n";
  // meta.json text for a body of the given size, with a fixed earlier timestamp.
  auto meta_of = [](std::size_t bytes, std::uint16_t status = 200, bool html = false) {
    FetchInfo f = answer(status, std::string(bytes, 'x'));
    return snapshot_meta_json(snapshot_meta("d", f, html, "2024-01-01T00:00:00.000Z"));
  };
  const struct {
    std::string_view domain;
    std::string stored_text;
    std::optional<std::string> stored_meta;  // none: no meta.json
    FetchInfo fetched;
    bool rewritten;
    std::string stored_after;
  } cases[] = {
      {"mixed.example", text, meta_of(old_text.size()), answer(200, text), true, text},
      {"missing.example", text, std::nullopt, answer(200, text), true, text},
      {"damaged.example", text, "{\n  \"domain\": \"d\",\n  \"bytes\": ", answer(200, text), true, text},
      {"other.example", text, "{\"bytes\": 31, \"html\": 0, \"unavailable\": false}", answer(200, text), true, text},
      // The answer differs in a comment only: the pair is replaced by this one.
      {"comment.example", text, meta_of(old_text.size()), answer(200, "# new\n" + text), true, "# new\n" + text},
      {"whole.example", text, meta_of(text.size()), answer(200, text), false, text},
      {"empty.example", "", meta_of(900, 404, true), answer(404, "<html>gone</html>", "text/html"), false, ""},
      {"unusable.example", "", meta_of(4, 503), answer(404, ""), false, ""},
      // Two invalid bytes decoded as two U+FFFD: 16 bytes of body, 20 of text.
      {"fffd.example", fffd, meta_of(fffd.size() - 4), answer(200, fffd), false, fffd},
      {"fffd-short.example", fffd, meta_of(fffd.size() - 5), answer(200, fffd), true, fffd},
  };
  std::string list = "[";
  for (const auto& c : cases) {
    const fs::path site = dir_ / "data" / c.domain;
    fs::create_directories(site);
    std::ofstream(site / "robots.txt", std::ios::binary) << c.stored_text;
    if (c.stored_meta) std::ofstream(site / "meta.json", std::ios::binary) << *c.stored_meta;
    answers_["https://" + std::string(c.domain)] = c.fetched;
    // A comma goes before every entry but the first, while the list is still just "[".
    list += std::string(list.size() > 1 ? "," : "") + "{\"domain\": \"" + std::string(c.domain) + "\"}";
  }
  list += "]";
  std::ofstream(dir_ / "data" / "README.md") << "mine";

  // A dry run rewrites nothing: every meta.json stays as written, or absent.
  ASSERT_EQ(track(list, [](TrackRun& r) { r.dry_run = true; }).value(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " (dry run)");
    EXPECT_EQ(read_file(dir_ / "data" / c.domain / "meta.json"), c.stored_meta.value_or(""));
  }

  // A real run reports nothing as CHANGED, yet rewrites the pairs that did not fit.
  ASSERT_EQ(track(list).value(), 0);
  EXPECT_EQ(stderr_.find("CHANGED"), std::string::npos) << stderr_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const fs::path site = dir_ / "data" / c.domain;
    EXPECT_NE(stderr_.find("  " + std::string(c.domain)), std::string::npos);
    EXPECT_EQ(read_file(site / "robots.txt"), c.stored_after);
    const std::string meta = read_file(site / "meta.json");
    if (c.rewritten) {
      // A rewritten meta is exactly what the answer and this run's clock give, with html false.
      EXPECT_EQ(meta, snapshot_meta_json(snapshot_meta(std::string(c.domain), c.fetched, false,
                                                       "2024-05-01T10:00:00.000Z")));
      const auto data = DataFolder::hold((dir_ / "data").string(), false);
      ASSERT_TRUE(data.ok()) << data.error();
      // snapshot_meta_describes confirms that the new pair now fits.
      EXPECT_TRUE(snapshot_meta_describes(data->fd(), std::string(c.domain), read_file(site / "robots.txt")));
    } else {
      EXPECT_EQ(meta, c.stored_meta.value_or(""));
    }
  }
  // Nothing changed: the leaderboard stays.
  EXPECT_EQ(read_file(dir_ / "data" / "README.md"), "mine");

  // Repaired once: the next run writes nothing.
  const auto before = fs::last_write_time(dir_ / "data" / "mixed.example" / "meta.json");
  // With a later clock, no meta.json picks up the new date and the rewritten one keeps its
  // modification time, so it is written only once.
  ASSERT_EQ(track(list, [](TrackRun& r) { r.now = [] { return std::string("2024-05-02T10:00:00.000Z"); }; }).value(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " (again)");
    EXPECT_EQ(read_file(dir_ / "data" / c.domain / "meta.json").find("2024-05-02"), std::string::npos);
  }
  EXPECT_EQ(fs::last_write_time(dir_ / "data" / "mixed.example" / "meta.json"), before);
}

// HTML is detected from a text/html Content-Type, in any case and with parameters, or from a body
// that begins at its very first byte with <!DOCTYPE HTML or <html, in any case. A leading newline
// or other leading bytes hide it, and a plain type does not stop the body test.
TEST(TrackHtml, ContentTypeOrTheFirstCharacters) {
  const struct {
    std::optional<std::string> type;
    std::string body;
    bool html;
  } cases[] = {
      {"text/plain", "<!DOCTYPE HTML><html>", true},
      {std::nullopt, "<HtMl lang=en>", true},
      {"text/plain", "\n<html>", false},
      {"text/plain", "\xEF\xBB\xBF<html>", false},
      {"Text/HTML; charset=utf-8", "User-agent: *", true},
      {std::nullopt, "User-agent: *", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FetchInfo f;
    f.content_type = c.type;
    f.text = c.body;
    EXPECT_EQ(is_html_answer(f), c.html);
  }
}

}  // namespace
}  // namespace korvex::cli
