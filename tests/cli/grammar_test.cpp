// The command-line grammar: which argument lists parse, into what, and how
// the rejected ones are reported.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "cli/run.h"

namespace korvex::cli {
namespace {

using Kind = ParseOutcome::Kind;

// One command line's result: the outcome kind, the text rendered without colour, and a Cli record
// only when the grammar matched and the record could be built from the matches.
struct Parsed {
  Kind kind;
  std::string text;                // help, version or error text, uncoloured
  std::optional<Cli> cli;          // for a match
};

// Runs both stages a real run goes through: parse_command_line checks argv against the definition
// from build_cli_command, then parse_cli_command turns the raw matches into typed records. A match
// whose record fails to build is reported as a failure here, yet still returns with cli empty, so
// callers asserting has_value stop on it.
Parsed parse(std::vector<std::string> argv) {
  ParseOutcome out = parse_command_line(build_cli_command(), argv);
  // Rendering with false keeps escape sequences out of every text comparison; ColourOnlyWhenAsked
  // checks the coloured rendering on its own.
  Parsed p{out.kind, out.text.render(false), std::nullopt};
  if (out.kind == Kind::matched) {
    Result<Cli> cli = parse_cli_command(out.matches);
    // The error text is read only when ok() is false; otherwise an empty string is streamed.
    EXPECT_TRUE(cli.ok()) << (cli.ok() ? "" : cli.error());
    if (cli) p.cli = std::move(*cli);
  }
  return p;
}

// Each check reads the command variant with std::get, which throws if the line produced a
// different subcommand's record, so a wrong subcommand also fails the case.
struct Accepted {
  std::vector<std::string> argv;
  std::function<void(const Cli&)> check;
};

// Beyond the defaults each subcommand fills in, these cases pin down value forms: "+5" reads as 5,
// "0" is allowed, and 18446744073709551615 (2^64 - 1, the largest 64-bit unsigned value) is still
// accepted; values may be attached ("-fjson"), joined with "=" ("-f=html", "--format=csv") or
// given as the next argument.
TEST(Grammar, AcceptedCommandLines) {
  const Accepted cases[] = {
      {{"korvex", "audit", "--print-default-config"},
       [](const Cli& c) {
         const auto& a = std::get<AuditArgs>(c.command);
         EXPECT_TRUE(a.print_default_config);
         // With --print-default-config the target may be left out and stays an empty string.
         EXPECT_EQ(a.target, "");
       }},
      {{"korvex", "audit", "-"}, [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).target, "-"); }},
      {{"korvex", "audit", ""}, [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).target, ""); }},
      {{"korvex", "audit", "r.txt"},
       [](const Cli& c) {
         const auto& a = std::get<AuditArgs>(c.command);
         EXPECT_EQ(a.format, AuditFormat::summary);
         EXPECT_EQ(a.lang, "en");
         EXPECT_EQ(a.timeout, 15u);
         EXPECT_EQ(a.fail_on, FailOn::never);
         EXPECT_EQ(a.fail_on_security, FailOnSecurity::never);
         // The || means any one optional field being set fails the check, so all must be unset
         // when not given.
         EXPECT_FALSE(a.config || a.out || a.locale_dir || a.site_url || a.access_check || a.print_default_config);
       }},
      {{"korvex", "audit", "r.txt", "-fjson"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).format, AuditFormat::json); }},
      {{"korvex", "audit", "-f=html", "r.txt"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).format, AuditFormat::html); }},
      {{"korvex", "audit", "--format=csv", "r.txt"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).format, AuditFormat::csv); }},
      {{"korvex", "audit", "-f", "markdown", "r.txt", "-o", "out.md", "-c", "k.toml"},
       [](const Cli& c) {
         // Short options taking their value as the next argument may come before and after the
         // positional target.
         const auto& a = std::get<AuditArgs>(c.command);
         EXPECT_EQ(a.format, AuditFormat::markdown);
         EXPECT_EQ(a.out, "out.md");
         EXPECT_EQ(a.config, "k.toml");
       }},
      {{"korvex", "audit", "--", "-x"}, [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).target, "-x"); }},
      {{"korvex", "audit", "r.txt", "--out", "-"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).out, "-"); }},
      {{"korvex", "audit", "r.txt", "--fail-on", "warning", "--fail-on-security", "low", "--access-check"},
       [](const Cli& c) {
         // --access-check is a flag, so it takes no value; the two --fail-on options each take a
         // named level.
         const auto& a = std::get<AuditArgs>(c.command);
         EXPECT_EQ(a.fail_on, FailOn::warning);
         EXPECT_EQ(a.fail_on_security, FailOnSecurity::low);
         EXPECT_TRUE(a.access_check);
       }},
      {{"korvex", "audit", "r.txt", "--timeout", "0"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).timeout, 0u); }},
      {{"korvex", "audit", "r.txt", "--timeout", "+5"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).timeout, 5u); }},
      {{"korvex", "audit", "r.txt", "--timeout=18446744073709551615"},
       [](const Cli& c) { EXPECT_EQ(std::get<AuditArgs>(c.command).timeout, 18446744073709551615u); }},
      {{"korvex", "diff", "a.txt", "b.txt"},
       [](const Cli& c) {
         // With only the two files given, domain defaults to "site" and format to markdown.
         const auto& d = std::get<DiffArgs>(c.command);
         EXPECT_EQ(d.old_file, "a.txt");
         EXPECT_EQ(d.new_file, "b.txt");
         EXPECT_EQ(d.domain, "site");
         EXPECT_EQ(d.format, DiffFormat::markdown);
         EXPECT_FALSE(d.fail_on_change || d.diff_url || d.site_url || d.config);
       }},
      {{"korvex", "diff", "--fail-on-change", "a.txt", "-d", "example.com", "b.txt", "-fsocial"},
       [](const Cli& c) {
         // Options and positionals interleave freely: the second positional becomes new_file even
         // after "-d example.com", and "-fsocial" comes last.
         const auto& d = std::get<DiffArgs>(c.command);
         EXPECT_TRUE(d.fail_on_change);
         EXPECT_EQ(d.domain, "example.com");
         EXPECT_EQ(d.format, DiffFormat::social);
         EXPECT_EQ(d.new_file, "b.txt");
       }},
      {{"korvex", "track"},
       [](const Cli& c) {
         // track takes no positional argument, so a bare "track" fills every field with its
         // default.
         const auto& t = std::get<TrackArgs>(c.command);
         EXPECT_EQ(t.config, "config/noltavi.json");
         EXPECT_EQ(t.data_dir, "data/noltavi");
         EXPECT_EQ(t.title, "AI crawler leaderboard");
         EXPECT_EQ(t.timeout, 10u);
         EXPECT_EQ(t.concurrency, 16u);
         EXPECT_FALSE(t.dry_run || t.webhook_high_impact_only || t.rules || t.webhook);
       }},
      {{"korvex", "track", "--concurrency", "0", "--timeout", "0", "--dry-run"},
       [](const Cli& c) {
         const auto& t = std::get<TrackArgs>(c.command);
         // Zero passes for concurrency and timeout; the grammar sets no lower bound on these
         // counts.
         EXPECT_EQ(t.concurrency, 0u);
         EXPECT_EQ(t.timeout, 0u);
         EXPECT_TRUE(t.dry_run);
       }},
      {{"korvex", "crawl", "-i", "list.txt"},
       [](const Cli& c) {
         const auto& k = std::get<CrawlArgs>(c.command);
         // Only --input is required; limit is optional, so when absent it has no value rather than
         // being zero.
         EXPECT_EQ(k.input, "list.txt");
         EXPECT_EQ(k.out, "korvex-census.jsonl.gz");
         EXPECT_FALSE(k.limit.has_value());
         EXPECT_EQ(k.offset, 0u);
         EXPECT_EQ(k.concurrency, 32u);
         EXPECT_EQ(k.timeout, 10u);
       }},
      {{"korvex", "crawl", "--input=l.csv", "--limit", "3", "--offset", "2", "--concurrency", "0", "--timeout", "0"},
       [](const Cli& c) {
         const auto& k = std::get<CrawlArgs>(c.command);
         EXPECT_EQ(k.limit, 3u);
         EXPECT_EQ(k.offset, 2u);
         EXPECT_EQ(k.concurrency, 0u);
       }},
  };
  // SCOPED_TRACE labels each failure with its argv, since every case runs inside one test; an
  // ASSERT failing returns from the test, so later cases are skipped.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = parse(c.argv);
    ASSERT_EQ(p.kind, Kind::matched) << p.text;
    ASSERT_TRUE(p.cli.has_value());
    c.check(*p.cli);
  }
}

// The wanted pieces are substrings found anywhere in the text, so a case checks only the words
// that name the problem.
struct Rejected {
  std::vector<std::string> argv;
  std::vector<std::string> wanted;  // pieces the error text must hold
};

// The timeout cases separate how a value is read: "-1" as its own argument is taken as an option,
// so the value counts as missing; "--timeout=-1" binds it and is rejected as invalid;
// 18446744073709551616, one past the largest accepted number, gives "number too large".
TEST(Grammar, RejectedCommandLinesNameTheProblem) {
  const Rejected cases[] = {
      {{"korvex", "audit"}, {"the following required arguments were not provided:\n  <TARGET>"}},
      {{"korvex", "audit", "a.txt", "b.txt"}, {"unexpected argument 'b.txt' found"}},
      {{"korvex", "audit", "r.txt", "--format", "json", "--format", "html"},
       {"the argument '--format <FORMAT>' cannot be used multiple times"}},
      {{"korvex", "audit", "r.txt", "--access-check", "--access-check"},
       {"the argument '--access-check' cannot be used multiple times"}},
      {{"korvex", "audit", "r.txt", "--format", "JSON"},
       {"invalid value 'JSON' for '--format <FORMAT>'", "[possible values: json, markdown, html, csv, summary]",
        "tip: a similar value exists: 'json'"}},
      {{"korvex", "audit", "r.txt", "--timeout", "-1"}, {"a value is required for '--timeout <TIMEOUT>'"}},
      {{"korvex", "audit", "r.txt", "--timeout=-1"}, {"invalid value '-1' for '--timeout <TIMEOUT>'"}},
      {{"korvex", "audit", "r.txt", "--timeout", "1.5"}, {"invalid value '1.5' for '--timeout <TIMEOUT>'"}},
      {{"korvex", "audit", "r.txt", "--timeout", "18446744073709551616"}, {"number too large"}},
      {{"korvex", "audit", "r.txt", "--timeout="}, {"invalid value '' for '--timeout <TIMEOUT>'"}},
      {{"korvex", "audit", "r.txt", "--format"}, {"a value is required for '--format <FORMAT>' but none was supplied"}},
      {{"korvex", "audit", "r.txt", "-V"}, {"unexpected argument '-V' found"}},
      {{"korvex", "audit", "r.txt", "--version"}, {"unexpected argument '--version' found"}},
      {{"korvex", "audit", "r.txt", "--fromat", "json"},
       {"unexpected argument '--fromat' found", "tip: a similar argument exists: '--format'"}},
      {{"korvex", "audit", "r.txt", "--form", "json"}, {"unexpected argument '--form' found", "'--format'"}},
      {{"korvex", "audit", "r.txt", "--access-check=yes"},
       {"unexpected value 'yes' for '--access-check' found; no more were expected"}},
      {{"korvex", "--lang", "de", "audit", "r.txt"}, {"unexpected argument '--lang' found", "Usage: korvex <COMMAND>"}},
      {{"korvex", "diff", "a.txt"}, {"the following required arguments were not provided:\n  <NEW_FILE>"}},
      {{"korvex", "diff"}, {"<OLD_FILE>\n  <NEW_FILE>"}},
      {{"korvex", "crawl", "list.txt"}, {"unexpected argument 'list.txt' found"}},
      {{"korvex", "crawl"}, {"--input <INPUT>"}},
      {{"korvex", "crawl", "-i", "l", "--limit", "x"}, {"invalid value 'x' for '--limit <LIMIT>'"}},
      {{"korvex", "track", "--concurrency", "-3"}, {"a value is required for '--concurrency <CONCURRENCY>'"}},
      {{"korvex", "-"}, {"unrecognized subcommand '-'"}},
      {{"korvex", "help", "audti"}, {"unrecognized subcommand 'audti'", "tip: a similar subcommand exists: 'audit'"}},
      {{"korvex", "help", "audit", "more"}, {"unexpected argument 'more' found"}},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = parse(c.argv);
    // Every rejection shares one frame: it starts with "error: " and ends with the pointer to
    // --help, whatever the problem in between.
    ASSERT_EQ(p.kind, Kind::error);
    EXPECT_TRUE(p.text.starts_with("error: ")) << p.text;
    EXPECT_TRUE(p.text.ends_with("For more information, try '--help'.\n")) << p.text;
    for (const std::string& piece : c.wanted) EXPECT_NE(p.text.find(piece), std::string::npos) << piece << "\n" << p.text;
  }
}

// first_line is the text up to the first newline; holds is searched anywhere, and the empty holds
// of the version cases is always found. The version line stays "korvex 2.2.0" for any argv[0],
// while the usage line uses the last component of argv[0], as the "/opt/x/kv" case expects; an
// empty argv or a bare "korvex" shows the top-level help as an error.
TEST(Grammar, HelpAndVersionRequests) {
  struct Case {
    std::vector<std::string> argv;
    Kind kind;
    std::string first_line;
    std::string holds;
  };
  const Case cases[] = {
      {{"korvex", "--version"}, Kind::version, "korvex 2.2.0", ""},
      {{"/usr/local/bin/korvex", "-V"}, Kind::version, "korvex 2.2.0", ""},
      {{"korvex", "--help"}, Kind::help, "robots.txt audit, diff, tracking and bulk crawl (korvex)", "Commands:"},
      {{"korvex", "-h"}, Kind::help, "robots.txt audit, diff, tracking and bulk crawl (korvex)", "Commands:"},
      {{"korvex", "help"}, Kind::help, "robots.txt audit, diff, tracking and bulk crawl (korvex)", "Commands:"},
      {{"korvex", "help", "audit"}, Kind::help, "Audit one robots.txt: lint, crawler access, security exposure, reconnaissance",
       "Possible values:"},
      {{"korvex", "audit", "--help"}, Kind::help, "Audit one robots.txt: lint, crawler access, security exposure, reconnaissance",
       "Possible values:"},
      {{"/opt/x/kv", "audit", "-h"}, Kind::help, "Audit one robots.txt: lint, crawler access, security exposure, reconnaissance",
       "Usage: kv audit [OPTIONS] <TARGET>"},
      {{"korvex", "diff", "a.txt", "--help"}, Kind::help, "Semantic diff of two robots.txt files", "<NEW_FILE>"},
      {{"korvex", "crawl", "-h"}, Kind::help, "Bulk audit of many domains into a JSON Lines dataset",
       "Usage: korvex crawl [OPTIONS] --input <INPUT>"},
      // An empty list shows the top-level help, as an error.
      {{"korvex"}, Kind::error, "robots.txt audit, diff, tracking and bulk crawl (korvex)", "Commands:"},
      {{}, Kind::error, "robots.txt audit, diff, tracking and bulk crawl (korvex)", "Usage: korvex <COMMAND>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Parsed p = parse(c.argv);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.text.substr(0, p.text.find('\n')), c.first_line);
    EXPECT_NE(p.text.find(c.holds), std::string::npos) << p.text;
  }
}

TEST(Grammar, ColourOnlyWhenAsked) {
  // A missing target makes an error whose text is then rendered both ways.
  ParseOutcome out = parse_command_line(build_cli_command(), std::vector<std::string>{"korvex", "audit"});
  // Uncoloured output holds no escape byte at all.
  EXPECT_EQ(out.text.render(false).find('\x1b'), std::string::npos);
  // Coloured output wraps "error:" in the bold and red sequences and resets after it.
  EXPECT_NE(out.text.render(true).find("\x1b[1m\x1b[31merror:\x1b[0m"), std::string::npos);
}

// with_implicit_audit inserts "audit" after argv[0] for a first argument that looks like a target
// (a URL, a file name, an empty string) or for --print-default-config; it leaves the list alone
// for "-", other options such as --format or --help, "help", a known subcommand, or no argument at
// all.
TEST(Grammar, ImplicitAuditCommand) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"korvex", "https://example.com"}, {"korvex", "audit", "https://example.com"}},
      {{"korvex", "robots.txt", "-f", "json"}, {"korvex", "audit", "robots.txt", "-f", "json"}},
      {{"korvex", "--print-default-config"}, {"korvex", "audit", "--print-default-config"}},
      {{"korvex", ""}, {"korvex", "audit", ""}},
      {{"korvex", "-"}, {"korvex", "-"}},
      {{"korvex", "--format", "json", "x"}, {"korvex", "--format", "json", "x"}},
      {{"korvex", "--help"}, {"korvex", "--help"}},
      {{"korvex", "help"}, {"korvex", "help"}},
      {{"korvex", "diff", "a", "b"}, {"korvex", "diff", "a", "b"}},
      {{"korvex", "crawl"}, {"korvex", "crawl"}},
      {{"korvex"}, {"korvex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(detail::with_implicit_audit(c.in), c.out);
  }
}

// parse_cli_command checks the matches on its own: no subcommand, an unknown one, or a missing
// required value each give an error Result, while a value that cannot convert to its field, "zero"
// for the numeric offset, throws std::logic_error instead.
TEST(Grammar, RecordsAndDefinitionMustAgree) {
  Matches none;
  EXPECT_EQ(parse_cli_command(none).error(), "a subcommand is required but one was not provided");
  Matches unknown;
  unknown.subcommand = "serve";
  EXPECT_EQ(parse_cli_command(unknown).error(), "the subcommand 'serve' wasn't recognized");
  Matches missing;
  missing.subcommand = "diff";
  EXPECT_EQ(parse_cli_command(missing).error(), "the following required argument was not provided: old_file");
  Matches wrong_type;
  wrong_type.subcommand = "crawl";
  wrong_type.values["input"] = "l";
  wrong_type.values["out"] = "o";
  wrong_type.values["offset"] = "zero";
  EXPECT_THROW((void)parse_cli_command(wrong_type), std::logic_error);
}

// A suggestion comes only for a close name: swapped letters ("audti", "crwal") and one missing
// letter ("dif") find their match, while an unrelated word or a 200-letter string gets no
// suggestion.
TEST(Grammar, SuggestionsOnlyForCloseNames) {
  const std::string_view names[] = {"audit", "diff", "track", "crawl", "help"};
  EXPECT_EQ(detail::closest_name("audti", names), "audit");
  EXPECT_EQ(detail::closest_name("crwal", names), "crawl");
  EXPECT_EQ(detail::closest_name("dif", names), "diff");
  EXPECT_EQ(detail::closest_name("zzzzzz", names), std::nullopt);
  EXPECT_EQ(detail::closest_name(std::string(200, 'a'), names), std::nullopt);
}

}  // namespace
}  // namespace korvex::cli
