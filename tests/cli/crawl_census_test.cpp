// The census line, the summary and the gzip file of `korvex crawl`.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "analysis/engine.h"
#include "cli/crawl/census.h"
#include "cli/crawl/gzip_file.h"
#include "config/loader.h"
#include "i18n/locale.h"
#include "test_files.h"

namespace korvex::cli {
namespace {

namespace fs = std::filesystem;

// Each hash is written as 16 lowercase hex digits.
TEST(CensusHash, Fnv1a64) {
  const struct {
    std::string_view text;
    std::string_view hex;
  } cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(fnv1a_hex(c.text), c.hex);
  }
}

TEST(CensusRecord, UnreachableLineLeavesEveryMemberEmptyAndEscapesTheError) {
  const auto r = unreachable_record("a.example", "2024-05-01T00:00:00.000Z", "could not reach \"x\\y\"\nz\x01");
  EXPECT_EQ(census_json(r),
            R"({"domain":"a.example","fetched_at":"2024-05-01T00:00:00.000Z","ok":false,)"
            R"("error":"could not reach \"x\\y\"\nz\u0001","status":0,"final_url":"","redirects":0,"bytes":0,)"
            R"("hash":"","groups":0,"rules":0,"sitemaps":0,"errors":0,"warnings":0,"security_findings":0,)"
            R"("platform":null,"crawlers":{},"ai_training_blocked":0,"ai_training_total":0})");
}

struct Audited {
  FetchInfo fetch;
  Report report;
};

// The locale is made once and shared by every call; the configuration comes from the optional TOML
// and must load; final_url equals robots_url with no redirects, and the fixed `now` keeps the
// report the same from run to run.
Audited audit(std::string_view body, std::uint16_t status, std::optional<std::string> user_toml = std::nullopt) {
  static const LocalePtr locale = std::make_shared<const Locale>(default_locale());
  auto config = load_config(user_toml);
  EXPECT_TRUE(config.ok());
  FetchInfo f;
  f.source = "cli";
  f.robots_url = "https://a.example/robots.txt";
  f.final_url = "https://a.example/robots.txt";
  f.status = status;
  f.bytes = body.size();
  f.text = std::string(body);
  Options o;
  o.site_url = f.final_url;
  o.fetch = f;
  o.now = "2024-05-01T00:00:00.000Z";
  return {f, run_audit(body, o, *config, locale).report};
}

TEST(CensusRecord, FetchedRecordTakesTheReportsCountsAndHashesTheAnalysedText) {
  // Two groups with one Disallow each and one Sitemap line give the expected 2 groups, 2 rules and
  // 1 sitemap.
  const std::string body = "User-agent: *\nDisallow: /admin\n\nUser-agent: GPTBot\nDisallow: /\n\nSitemap: https://a.example/s.xml\n";
  const auto ok = audit(body, 200);
  const auto r = fetched_record("a.example", "t", ok.fetch, ok.report);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.hash, fnv1a_hex(body));
  EXPECT_EQ(r.groups, 2u);
  EXPECT_EQ(r.rules, 2u);
  EXPECT_EQ(r.sitemaps, 1u);
  EXPECT_EQ(r.crawlers.at("GPTBot"), "blocked");
  EXPECT_EQ(r.ai_training_total, ok.report.summary.ai_training.total);
  EXPECT_GE(r.ai_training_blocked, 1u);
  // A fetched record leaves the "error" key out rather than writing it as null.
  EXPECT_EQ(census_json(r).find("\"error\""), std::string::npos);
  EXPECT_NE(census_json(r).find(R"("ok":true,"status":200,"final_url":"https://a.example/robots.txt","redirects":0,)"),
            std::string::npos);

  // Any status outside 2xx describes the empty file, whatever the body.
  const auto missing = audit(body, 404);
  const auto m = fetched_record("a.example", "t", missing.fetch, missing.report);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.hash, "cbf29ce484222325");
  EXPECT_EQ(m.groups + m.rules + m.sitemaps, 0u);
}

// "Bzbot" sorts first because 'z' is a smaller byte than the first UTF-8 byte of 'ä'; its
// "blocked" can only come from the later Bzbot entry, since the file names baerbot but never
// bzbot.
TEST(CensusRecord, CrawlerNamesSortByByteAndTheLaterOfTwoNamesakesWins) {
  const auto a = audit("User-agent: baerbot\nDisallow: /\n", 200, R"(
[[crawlers.list]]
name = "Bärbot"
tokens = ["baerbot"]
category = "search"
[[crawlers.list]]
name = "Bzbot"
tokens = ["bzbot"]
category = "search"
[[crawlers.list]]
name = "Bzbot"
tokens = ["baerbot"]
category = "search"
)");
  const auto r = fetched_record("a.example", "t", a.fetch, a.report);
  EXPECT_NE(census_json(r).find(R"("crawlers":{"Bzbot":"blocked","Bärbot":"blocked"})"), std::string::npos)
      << census_json(r);

  // Adding one record twice counts its verdict twice under a single key.
  CensusSummary s;
  s.add(r);
  s.add(r);
  EXPECT_EQ(s.crawlers.at("Bzbot").at("blocked"), 2u);
  EXPECT_EQ(s.crawlers.at("Bzbot").size(), 1u);
}

// domains is set by hand, not counted by add; empty maps print as {} on one line.
TEST(CensusSummary, CountsOnlyWhatWasSeenAndWritesPrettyJson) {
  CensusSummary s;
  s.domains = 5;
  s.generated_at = "2024-05-01T00:00:00.000Z";
  EXPECT_EQ(summary_json(s),
            "{\n  \"domains\": 5,\n  \"fetched\": 0,\n  \"unreachable\": 0,\n  \"with_robots\": 0,\n"
            "  \"status\": {},\n  \"platforms\": {},\n  \"crawlers\": {},\n"
            "  \"generated_at\": \"2024-05-01T00:00:00.000Z\"\n}\n");

  auto rec = [](std::uint16_t status, std::optional<std::string> platform, std::string verdict) {
    CensusRecord r;
    r.ok = true;
    r.status = status;
    r.platform = std::move(platform);
    r.crawlers["GPTBot"] = std::move(verdict);
    return r;
  };
  // Five records: the four ok ones count as fetched and the unreachable one apart; with_robots
  // ends at 2, the two 200 records here; status keys print sorted as text, only set platforms are
  // counted, and verdicts per crawler are sorted by name.
  s.add(rec(200, "WordPress", "open"));
  s.add(rec(404, std::nullopt, "open"));
  s.add(rec(301, std::nullopt, "blocked"));
  s.add(rec(200, std::nullopt, "partial"));
  s.add(unreachable_record("x", "t", "e"));
  EXPECT_EQ(summary_json(s),
            "{\n  \"domains\": 5,\n  \"fetched\": 4,\n  \"unreachable\": 1,\n  \"with_robots\": 2,\n"
            "  \"status\": {\n    \"200\": 2,\n    \"301\": 1,\n    \"404\": 1\n  },\n"
            "  \"platforms\": {\n    \"WordPress\": 1\n  },\n"
            "  \"crawlers\": {\n    \"GPTBot\": {\n      \"blocked\": 1,\n      \"open\": 2,\n      \"partial\": 1\n    }\n  },\n"
            "  \"generated_at\": \"2024-05-01T00:00:00.000Z\"\n}\n");
}

// Inputs are empty, one short line and over 600000 bytes; each file must start with the same ten
// bytes, hold at least gzip's fixed header and trailer of 18 bytes, and inflate back to the input.
TEST(GzipFile, OneMemberWithTheFixedHeaderWhateverIsWritten) {
  const fs::path dir = fresh_temp_dir("gz");
  const std::string big(300000, 'x');
  const std::string inputs[] = {"", "{\"a\":1}\n", big + "\n" + big};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    const fs::path p = dir / "c.jsonl.gz";
    auto f = GzipFile::open(p.string());
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE((*f)->begin().ok());
    // Written in pieces, as the records arrive.
    for (std::size_t i = 0; i < input.size(); i += 70000)
      ASSERT_TRUE((*f)->write(std::string_view(input).substr(i, 70000)).ok());
    ASSERT_TRUE((*f)->finish().ok());
    const std::string bytes = read_file(p);
    ASSERT_GE(bytes.size(), 18u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip(bytes), input);
  }
  // Opening fails at once under a missing directory, the error starting with the path then the
  // system's message.
  const auto missing = GzipFile::open((dir / "no" / "such" / "c.gz").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind((dir / "no" / "such" / "c.gz").string() + ": No such file or directory", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvex::cli
