// The site list, snapshots and leaderboard of `korvex track`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "analysis/report.h"
#include "cli/track/leaderboard.h"
#include "cli/track/site_list.h"
#include "cli/track/snapshot.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

// Entries come as objects or as arrays. An object's unknown fields, such as "extra", are skipped,
// a null name leaves the name unset, and enabled is true unless given. An array is read by
// position: two elements give the domain and name, and in the six-element form the fourth is
// enabled and the sixth is webhook_url.
TEST(SiteList, ObjectsArraysDefaultsAndErrors) {
  auto ok = parse_site_list(R"([
    {"domain": "a.example", "extra": {"x": [1]}, "name": null},
    {"domain": "b.example", "name": "B", "category": "news", "enabled": false, "notify_email": "m@x", "webhook_url": "https://h/x"},
    ["c.example", "C"],
    ["d.example", null, null, true, null, ""]
  ])");
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(ok->size(), 4u);
  EXPECT_FALSE((*ok)[0].name);
  EXPECT_TRUE((*ok)[0].enabled);
  EXPECT_FALSE((*ok)[1].enabled);
  EXPECT_EQ((*ok)[1].webhook_url, "https://h/x");
  EXPECT_EQ((*ok)[2].name, "C");
  EXPECT_EQ((*ok)[3].webhook_url, "");

  // The column is that of the last character the parser read before raising the error. So a
  // missing field is reported at its object's closing brace, and a duplicate at the end of the
  // second value.
  const struct {
    std::string_view json;
    std::string_view error;
  } bad[] = {
      {"[{\"name\": \"x\"}]", "missing field `domain` at line 1 column 14"},
      {"[{\"domain\": \"a\",\n \"domain\": \"b\"}]", "duplicate field `domain` at line 2 column 14"},
      {"[[]]", "invalid length 0, expected a site entry of 6 elements at line 1 column 3"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected a site entry at line 1 column 2"},
      {"[{\"domain\": \"a\", \"enabled\": \"yes\"}]", "invalid type: string \"yes\", expected a boolean at line 1 column 33"},
      {"[{\"domain\": 1}]", "invalid type: integer `1`, expected a string at line 1 column 13"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.json));
    auto r = parse_site_list(c.json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Text after the closing bracket is refused as well; only the position part of that message is
  // fixed here.
  auto trailing = parse_site_list("[] x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find(" at line 1 column "), std::string::npos) << trailing.error();
}

TEST(SiteList, OnlyHostNamesWithAnOptionalPortAreTracked) {
  const struct {
    std::string_view domain;
    bool ok;
  } cases[] = {
      {"example.com", true},   {"Example.COM.", true},   {"bücher.example", true}, {"localhost:8443", true},
      {"[::1]:8443", true},    {"127.0.0.1", true},      {"...", true},            {"", false},
      {".", false},            {"..", false},            {"../../home/u/.ssh", false}, {"/etc", false},
      {"a/b", false},          {"a\\b", false},          {"x@evil.example", false}, {"x#y", false},
      {"x?y", false},          {"a b", false},           {"a\tb", false},           {"a\nb", false},
      {"a\x7f" "b", false},    {"a\u0085b", false},      {"a\u3000b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain));
    EXPECT_EQ(is_trackable_domain(c.domain), c.ok);
  }
}

// Each test gets its own empty folder named for this process, removed with everything in it
// afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_temp_dir("tf");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Stores one site's snapshot as a run does, through the data folder held.
Result<void> store_snapshot(const fs::path& data_dir, const std::string& site, std::string_view text,
                            const SnapshotMeta& meta) {
  // Held with creation allowed, so a missing data folder and its missing parents are made, as a
  // run does.
  auto data = DataFolder::hold(data_dir.string(), true);
  if (!data) return make_error(data.error());
  // Snapshots are staged relative to the held folder's descriptor and only land in place on
  // commit.
  StagedSnapshots staged(data->fd(), data_dir);
  if (auto r = staged.stage(site, text, meta); !r) return r;
  auto c = staged.commit();
  if (!c) return make_error(c.error());
  // commit reports per-site failures as a list rather than as its own error. The first one's
  // message is returned, and an empty list means the snapshot landed.
  if (!c->empty()) return make_error(c->front().message);
  return {};
}

// This fetch, a 301 that hit the redirect limit, is stored with unavailable true; redirects is the
// length of the list, and an empty text gives bytes 0. meta.json has a fixed key order, a
// two-space indent and a final newline.
TEST_F(TempDir, SnapshotWritesTextAndMetaAndReadsBackOnlyUtf8) {
  FetchInfo f;
  f.robots_url = "https://a.example/robots.txt";
  f.final_url = "https://a.example/x";
  f.status = 301;
  f.redirect_limit = true;
  f.redirects.resize(6);
  const auto meta = snapshot_meta("a.example", f, false, "2024-05-01T00:00:00.000Z");
  const fs::path site = dir_ / "data" / "a.example";
  ASSERT_TRUE(store_snapshot(dir_ / "data", "a.example", "", meta).ok());
  EXPECT_EQ(read_file(site / "robots.txt"), "");
  EXPECT_EQ(read_file(site / "meta.json"),
            "{\n  \"domain\": \"a.example\",\n  \"robots_url\": \"https://a.example/robots.txt\",\n"
            "  \"final_url\": \"https://a.example/x\",\n  \"http_status\": 301,\n  \"bytes\": 0,\n"
            "  \"fetched_at\": \"2024-05-01T00:00:00.000Z\",\n  \"redirects\": 6,\n  \"unavailable\": true,\n"
            "  \"html\": false\n}\n");
  // read_snapshot succeeds both for a missing site and for bytes that are not UTF-8, telling them
  // from text only through kind, so stored() yields a value only for readable text.
  const auto stored = [&](const std::string& domain) {
    const auto data = DataFolder::hold((dir_ / "data").string(), false);
    EXPECT_TRUE(data.ok()) << data.error();
    if (!data) return std::optional<std::string>();
    const Result<StoredSnapshot> r = read_snapshot(data->fd(), dir_ / "data", domain);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() && r->kind == StoredSnapshot::Kind::text ? std::optional(r->text) : std::nullopt;
  };
  EXPECT_EQ(stored("a.example"), "");
  ASSERT_TRUE(store_snapshot(dir_ / "data", "a.example", "User-agent: *\n", meta).ok());
  EXPECT_EQ(stored("a.example"), "User-agent: *\n");
  // A lone 0xff byte is not valid UTF-8, so the stored file stops reading as text.
  std::ofstream(site / "robots.txt", std::ios::binary) << "\xff";
  EXPECT_FALSE(stored("a.example"));
  EXPECT_FALSE(stored("none"));

  // A data directory that is a file: the message names it.
  std::ofstream(dir_ / "file") << "x";
  // Holding a regular file as the data folder fails, with its path followed by the system's error
  // text.
  const auto r = store_snapshot(dir_ / "file", "a.example", "x", meta);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (dir_ / "file").string() + ": Not a directory");
}

// A run that never started removes the folders it made, deepest first, and
// only those still the folders made and empty: one put in a made folder's
// place (renamed away, another made under its name) or holding anything
// stays, and so does every folder above it.
TEST_F(TempDir, ARunThatNeverStartedRemovesOnlyTheEmptyFoldersItMade) {
  // Neither top, deeper nor data exists yet, so hold makes all three.
  const fs::path top = dir_ / "new", data = top / "deeper" / "data";
  {
    auto held = DataFolder::hold(data.string(), true);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_TRUE(fs::is_directory(data));
    // remove_made takes the made folders away deepest first; with all three empty, nothing of top
    // is left.
    held->remove_made();
  }
  EXPECT_FALSE(fs::exists(top));

  // With top already present, hold makes only deeper and data. A file in data keeps data, and so
  // deeper too, since a folder above one that stays is kept.
  fs::create_directories(top);
  {
    auto held = DataFolder::hold(data.string(), true);
    ASSERT_TRUE(held.ok()) << held.error();
    std::ofstream(data / "kept") << "x";
    held->remove_made();
  }
  EXPECT_TRUE(fs::exists(data / "kept"));
  fs::remove_all(top);

  {
    auto held = DataFolder::hold(data.string(), true);
    ASSERT_TRUE(held.ok()) << held.error();
    // The folder now at data's name is not the one made, so it stays, and with it deeper and new.
    // The made one, renamed away, stays as well.
    fs::rename(data, dir_ / "away");
    fs::create_directory(data);
    held->remove_made();
  }
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(dir_ / "away"));
  fs::remove_all(top);

  // A folder that was there is never removed; nor is one a dry run finds
  // missing, which it does not make.
  fs::create_directories(data);
  {
    auto held = DataFolder::hold(data.string(), true);
    ASSERT_TRUE(held.ok()) << held.error();
    held->remove_made();
  }
  EXPECT_TRUE(fs::is_directory(data));
  // Without creation, a missing folder is still held: fd() is -1 and nothing is made.
  auto missing = DataFolder::hold((dir_ / "none").string(), false);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->fd(), -1);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

// write_text_file makes missing parents, and writes a bare relative name in the current folder. A
// file in the way of a parent is named with Not a directory; a target that is itself a folder is
// named with Is a directory.
TEST_F(TempDir, OutputFilesCreateTheirDirectories) {
  ASSERT_TRUE(write_text_file(dir_ / "x" / "y" / "out.md", "hi").ok());
  EXPECT_EQ(read_file(dir_ / "x" / "y" / "out.md"), "hi");
  EXPECT_TRUE(path_exists(dir_ / "x" / "y" / "out.md"));
  EXPECT_FALSE(path_exists(dir_ / "nothing"));

  const fs::path cwd = fs::current_path();
  // The working folder is process-wide, so it is put back before the written file is checked.
  fs::current_path(dir_);
  ASSERT_TRUE(write_text_file("bare.txt", "b").ok());
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir_ / "bare.txt"), "b");

  std::ofstream(dir_ / "f") << "x";
  auto r = write_text_file(dir_ / "f" / "out.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (dir_ / "f").string() + ": Not a directory");
  r = write_text_file(dir_ / "x", "dir");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (dir_ / "x").string() + ": Is a directory");
}

// The folders an output needs are made where the output itself goes: never
// through another user's link in a sticky folder writable by all, which the
// output does not follow. Before, they were made through it, in the folder
// it named, before the write was refused.
TEST_F(TempDir, AnOutputsFoldersAreNeverMadeThroughALinkItDoesNotFollow) {
  // Making a link owned by another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "another user's link needs root to make";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const fs::path shared = dir_ / "shared", victim = dir_ / "victim", link = shared / "d";
  fs::create_directories(shared);
  fs::create_directories(victim);
  // shared is writable by all and sticky. The link inside it points at victim and is handed to uid
  // 65534 below, so its owner is neither the running user nor the folder's owner.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  // Refused, with a message naming the folder it was to make and then the link. victim staying
  // empty shows that sub was not made through the link first.
  const auto r = write_text_file(link / "sub" / "digest.md", "digest");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (link / "sub").string() + ": " + link.string() + ": " + std::string(kStickyLinkRefused));
  EXPECT_TRUE(fs::is_empty(victim));
}

// A security finding per path given, one per group that disallows it.
Report report_with(std::vector<std::pair<std::string, Verdict>> crawlers, std::uint64_t errors = 0,
                   std::uint64_t warnings = 0, std::uint64_t notes = 0, std::vector<std::string> finding_paths = {}) {
  // Builds a report whose crawlers carry the given verdicts and whose issue counts are errors,
  // warnings and notes, with one security finding per path given, repeats included.
  Report r;
  for (auto& [name, v] : crawlers) {
    CrawlerResult c;
    c.name = name;
    c.verdict = v;
    r.crawlers.push_back(c);
  }
  r.summary.issues = {errors, warnings, notes};
  for (std::string& path : finding_paths) {
    r.security.push_back(SecurityFinding{std::move(path), 1, {"*"}, "admin", "high", "r"});
  }
  r.summary.security_findings = r.security.size();
  return r;
}

// Shares are of all rows: GPTBot is blocked at a and c, 2 of 4, which is 50%. A crawler absent
// from a report counts as Open, so CCBot is Restricted once (a's partial) and Open three times.
// Issues adds errors and warnings, 1 + 2 = 3, leaving the 7 notes out. Sensitive paths counts
// distinct paths, 3 of the 4 findings. A name differing from the domain is shown before it, a
// missing category reads general, and an HTML answer is marked instead of its status, as d's 404
// shows.
TEST(Leaderboard, RendersBothTablesWithSuffixesLabelsAndRoundedShares) {
  const std::vector<std::string> ai = {"GPTBot", "CCBot"};
  auto site = [](std::string domain, std::optional<std::string> name = {}, std::optional<std::string> category = {}) {
    SiteEntry s;
    s.domain = std::move(domain);
    s.name = std::move(name);
    s.category = std::move(category);
    return s;
  };
  const SiteEntry a = site("a.example"), b = site("b.example", "Bee", "news"), c = site("c.example", "c.example", "shop"),
                  d = site("d.example");
  std::vector<LeaderboardRow> rows = {
      // A path that two groups disallow is one sensitive path.
      leaderboard_row(a, report_with({{"GPTBot", Verdict::blocked}, {"CCBot", Verdict::partial}}, 1, 2, 7,
                                     {"/admin/", "/backup/", "/admin/", "/tmp/"}),
                      ai, 200, false),
      leaderboard_row(b, report_with({{"GPTBot", Verdict::open}}), ai, 503, false),
      leaderboard_row(c, report_with({{"GPTBot", Verdict::blocked}}), ai, 200, true),
      leaderboard_row(d, report_with({{"GPTBot", Verdict::open}}), ai, 404, true),
  };
  EXPECT_EQ(render_leaderboard("AI crawler leaderboard", "2024-05-01", ai, rows),
            "# AI crawler leaderboard\n\n*Updated 2024-05-01. Snapshots are in one directory per domain; git history is the change log.*\n\n"
            "| Crawler | Blocked | Restricted | Open |\n| --- | ---: | ---: | ---: |\n"
            "| GPTBot | 2 (50%) | 0 | 2 |\n"
            "| CCBot | 0 (0%) | 1 | 3 |\n"
            "\n| Domain | Category | GPTBot | CCBot | Issues | Sensitive paths |\n| --- | --- | --- | --- | ---: | ---: |\n"
            "| [a.example](./a.example/robots.txt) | general | Blocked | Restricted | 3 | 3 |\n"
            "| [Bee (b.example)](./b.example/robots.txt) (HTTP 503) | news | Open | Open | 0 | 0 |\n"
            "| [c.example](./c.example/robots.txt) (HTML page) | shop | Blocked | Open | 0 | 0 |\n"
            "| [d.example](./d.example/robots.txt) (HTML page) | general | Open | Open | 0 | 0 |\n"
            "\nGenerated by `korvex track` ([korvex](https://korvex.dev), a free tool by [Velmora](https://velmora.dev)).\n");

  // No AI crawler: empty cells between the bars.
  const std::string none = render_leaderboard("T", "d", {}, {leaderboard_row(a, report_with({}), {}, 200, false)});
  // Without AI crawlers, the crawler table keeps its header with no rows, and the domain table
  // keeps one empty cell where the crawler columns would go.
  EXPECT_NE(none.find("| --- | ---: | ---: | ---: |\n\n| Domain | Category |  | Issues | Sensitive paths |\n"
                      "| --- | --- |  | ---: | ---: |\n| [a.example](./a.example/robots.txt) | general |  | 0 | 0 |\n"),
            std::string::npos)
      << none;
}

// Worked through: 1/8 is 12.5% and rounds down to 12, 3/8 is 37.5% and rounds up to 38, 1/200 is
// 0.5% and gives 0, and 2/3 is 66.7% and gives 67. With no rows at all the share reads 0%.
TEST(Leaderboard, SharesRoundHalvesToEven) {
  const struct {
    std::size_t blocked, total;
    std::string_view share;
  } cases[] = {{1, 8, "(12%)"}, {3, 8, "(38%)"}, {2, 3, "(67%)"}, {1, 200, "(0%)"}, {0, 0, "(0%)"}, {5, 5, "(100%)"}};
  const std::vector<std::string> ai = {"X"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocked) + "/" + std::to_string(c.total));
    std::vector<LeaderboardRow> rows;
    for (std::size_t i = 0; i < c.total; ++i)
      rows.push_back(leaderboard_row(SiteEntry{}, report_with({{"X", i < c.blocked ? Verdict::blocked : Verdict::open}}),
                                     ai, 200, false));
    const std::string text = render_leaderboard("T", "d", ai, rows);
    EXPECT_NE(text.find("| X | " + std::to_string(c.blocked) + " " + std::string(c.share) + " |"), std::string::npos) << text;
  }
}

// An output's path as the system makes of it, from the folder it is in:
// "." and ".." after a missing name, a path ending in "/", folders made only
// where the rest of the path has neither. Nothing is made for a path that
// fails.
TEST_F(TempDir, AnOutputIsHeldWhereTheSystemWouldPutIt) {
  // A "." or ".." right after a missing name fails even when folders may be made, naming the path
  // up to its last such component. Without making, the whole path is named. ".." after an existing
  // folder resolves. A trailing slash fails with Is a directory, or with Not a directory when a
  // file is in the way.
  fs::create_directories(dir_ / "have");
  std::ofstream(dir_ / "file") << "kept\n";
  const std::string d = dir_.string();
  struct Case {
    std::string path;
    bool make;
    std::string failure;  // empty: held, in `folder` under `name`
    std::string folder = {};
    std::string name = {};
  };
  const Case cases[] = {
      {d + "/have/new/../x.md", true, d + "/have/new/..: No such file or directory"},
      {d + "/have/new/./x.md", true, d + "/have/new/.: No such file or directory"},
      {d + "/have/new/a/../../x.md", true, d + "/have/new/a/../..: No such file or directory"},
      {d + "/have/new/../x.md", false, d + "/have/new/../x.md: No such file or directory"},
      {d + "/have/../have/x.md", true, "", "have", "x.md"},
      {d + "/have/./x.md", false, "", "have", "x.md"},
      {d + "/have/x/", true, d + "/have/x/: Is a directory"},
      {d + "/have/", true, d + "/have/: Is a directory"},
      {d + "/have//", false, d + "/have//: Is a directory"},
      {d + "/file/", true, d + "/file/: Not a directory"},
      {d + "/file/x.md", true, d + "/file: Not a directory"},
      {d + "/no/x.md", false, d + "/no/x.md: No such file or directory"},
  };
  // Every entry under the scratch folder, sorted, so that comparing with the list taken before
  // shows no case made or left anything.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto held = hold_output(c.path, c.make);
    if (!c.failure.empty()) {
      ASSERT_FALSE(held.ok());
      EXPECT_EQ(held.error(), c.failure);
    } else {
      ASSERT_TRUE(held.ok()) << held.error();
      EXPECT_EQ(held->name, c.name);
      // The held descriptor must be the expected folder itself, compared by device and inode, not
      // merely a folder reached by that path.
      struct stat got, want;
      ASSERT_EQ(::fstat(held->folder.get(), &got), 0);
      ASSERT_EQ(::stat((dir_ / c.folder).c_str(), &want), 0);
      EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino);
    }
    EXPECT_EQ(entries(), before);
  }
  // Where the rest of the path is plain names, the missing folders are made.
  auto held = hold_output(d + "/have/new/deeper/x.md", true);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "have" / "new" / "deeper"));
  EXPECT_EQ(held->made.size(), 2u);
}

}  // namespace
}  // namespace korvex::cli
