/*
 * Describes the command line as data. Each command record (audit, diff, track, crawl) gets a
 * Schema specialization holding its name, a one-line description and an array of option rows, each
 * row binding a spec to a field of the record. command_specs builds one CommandSpec for each
 * alternative of CliCommand at compile time, and kProgram joins those specs with the program's
 * name and version for build_cli_command to return. parse_cli_command takes the matches of a
 * parsed command line, finds the Schema whose name equals the subcommand and reads that record
 * through read_record into a Cli. read_command reads Schema<R>::name for every alternative, so
 * each record in CliCommand needs a Schema.
 */
#include "cli/definition.h"

#include <array>
#include <cstddef>
#include <utility>

#include "cli/arg_binding.h"

namespace korvex::cli {
namespace {

using K = ValueKind;

// The value lists, each row naming the value it stands for.
constexpr Choice<AuditFormat> kAuditFormats[] = {
    {AuditFormat::json, "json", "Machine-readable report (schema/report.schema.json)"},
    {AuditFormat::markdown, "markdown", "Client audit in Markdown"},
    {AuditFormat::html, "html", "The audit as a standalone HTML document"},
    {AuditFormat::csv, "csv", "All spreadsheet tabs as one tagged CSV"},
    {AuditFormat::summary, "summary", "Recommended actions and issue counts, for logs"},
};
// Only the social row carries help text; markdown and json are given by value and name alone,
// since the third field of a row may be left out.
constexpr Choice<DiffFormat> kDiffFormats[] = {
    {DiffFormat::markdown, "markdown"},
    {DiffFormat::json, "json"},
    {DiffFormat::social, "social", "Short text for social media or chat"},
};
// Two separate lists, one for lint levels and one for security severities, so each option offers
// only its own words. Both options take their default text from a defaults constant through
// choice_text.
constexpr Choice<FailOn> kFailOn[] = {{FailOn::never, "never"}, {FailOn::error, "error"}, {FailOn::warning, "warning"}};
constexpr Choice<FailOnSecurity> kFailOnSecurity[] = {{FailOnSecurity::never, "never"},
                                                      {FailOnSecurity::high, "high"},
                                                      {FailOnSecurity::medium, "medium"},
                                                      {FailOnSecurity::low, "low"}};

}  // namespace

// Each argument of a command is one row: its spec bound to the field of the
// command's record that receives its value (see cli/arg_binding.h).

template <>
struct Schema<AuditArgs> {
  // read_command compares this text with the subcommand that was matched, so "audit" on the
  // command line selects AuditArgs.
  static constexpr std::string_view name = "audit";
  static constexpr std::string_view about =
      "Audit one robots.txt: lint, crawler access, security exposure, reconnaissance";
  // target is the only positional here and is marked required, but its required_unless names
  // print_default_config, the flag that prints the built-in configuration and exits. The timeout
  // default is written as the text "15" and read as seconds, like any value typed on the command
  // line.
  static constexpr std::array options{
      option<&AuditArgs::target>(
          {.id = "target", .positional = true, .kind = K::text, .required = true,
           .required_unless = "print_default_config", .default_value = "",
           .help = "Site URL (https://example.com), a path to a robots.txt file, or \"-\" for stdin"}),
      option<&AuditArgs::config>(
          {.id = "config", .short_flag = 'c', .kind = K::path,
           .help = "TOML config merged over the built-in rules (see config/default.toml)"}),
      option<&AuditArgs::print_default_config>(
          {.id = "print_default_config", .kind = K::flag, .help = "Print the built-in configuration and exit"}),
      option<&AuditArgs::format, kAuditFormats>({.id = "format", .short_flag = 'f', .kind = K::choice,
                                                 .default_value = choice_text(kAuditFormats, defaults::audit_format),
                                                 .help = "Output format"}),
      option<&AuditArgs::out>(
          {.id = "out", .short_flag = 'o', .kind = K::path, .help = "Write the output to a file instead of stdout"}),
      option<&AuditArgs::lang>(
          {.id = "lang", .kind = K::text, .default_value = "en",
           .help = "Language code for messages; loads <lang>.json from --locale-dir, ./locales or next to the binary"}),
      option<&AuditArgs::locale_dir>(
          {.id = "locale_dir", .kind = K::path, .help = "Directory holding <lang>.json dictionaries"}),
      option<&AuditArgs::site_url>(
          {.id = "site_url", .kind = K::text,
           .help = "Site URL assumed for a local file, enabling origin-dependent checks"}),
      option<&AuditArgs::fail_on, kFailOn>({.id = "fail_on", .kind = K::choice,
                                            .default_value = choice_text(kFailOn, defaults::fail_on),
                                            .help = "Exit 1 when an issue at this level or worse is present"}),
      option<&AuditArgs::fail_on_security, kFailOnSecurity>(
          {.id = "fail_on_security", .kind = K::choice,
           .default_value = choice_text(kFailOnSecurity, defaults::fail_on_security),
           .help = "Exit 1 when a security finding at this severity or worse is present"}),
      option<&AuditArgs::access_check>(
          {.id = "access_check", .kind = K::flag,
           .help = "Also refetch the file with every crawler's real User-Agent and report differences"}),
      option<&AuditArgs::timeout>(
          {.id = "timeout", .kind = K::seconds, .default_value = "15", .help = "Request timeout in seconds"}),
  };
};

// The diff command takes two required positionals, old_file and new_file, listed in that order;
// both are path values.
template <>
struct Schema<DiffArgs> {
  static constexpr std::string_view name = "diff";
  static constexpr std::string_view about = "Semantic diff of two robots.txt files";
  // format has no help line of its own, and domain defaults to the text "site" when it is not
  // given.
  static constexpr std::array options{
      option<&DiffArgs::old_file>(
          {.id = "old_file", .positional = true, .kind = K::path, .required = true, .help = "The older robots.txt"}),
      option<&DiffArgs::new_file>(
          {.id = "new_file", .positional = true, .kind = K::path, .required = true, .help = "The newer robots.txt"}),
      option<&DiffArgs::domain>({.id = "domain", .short_flag = 'd', .kind = K::text, .default_value = "site",
                                 .help = "Domain shown in the output"}),
      option<&DiffArgs::site_url>(
          {.id = "site_url", .kind = K::text,
           .help = "Site URL assumed for both files, enabling origin-dependent checks"}),
      option<&DiffArgs::config>(
          {.id = "config", .short_flag = 'c', .kind = K::path, .help = "TOML config merged over the built-in rules"}),
      option<&DiffArgs::format, kDiffFormats>({.id = "format", .short_flag = 'f', .kind = K::choice,
                                               .default_value = choice_text(kDiffFormats, defaults::diff_format)}),
      option<&DiffArgs::diff_url>(
          {.id = "diff_url", .kind = K::text, .help = "Link to the commit or diff, included in the social text"}),
      option<&DiffArgs::fail_on_change>(
          {.id = "fail_on_change", .kind = K::flag, .help = "Exit 1 when the files differ (for CI gates)"}),
  };
};

// The track command reads its list of sites from a JSON file and keeps its snapshots under
// data_dir. Both options default to paths relative to the working directory.
template <>
struct Schema<TrackArgs> {
  static constexpr std::string_view name = "track";
  static constexpr std::string_view about =
      "Fetch a list of domains, diff against stored snapshots, alert and publish a leaderboard";
  // The concurrency default comes from decimal_text over a defaults constant, so the number is
  // written only once as a compile-time value. The timeout default here is 10 seconds, against 15
  // for audit.
  static constexpr std::array options{
      option<&TrackArgs::config>(
          {.id = "config", .short_flag = 'c', .kind = K::path, .default_value = "config/noltavi.json",
           .help = "JSON list of sites: [{ \"domain\": \"example.com\", \"name\": \"...\", \"category\": \"...\", "
                   "\"enabled\": true, \"webhook_url\": \"...\" }]"}),
      option<&TrackArgs::data_dir>({.id = "data_dir", .short_flag = 'd', .kind = K::path,
                                    .default_value = "data/noltavi",
                                    .help = "Where snapshots are stored (one directory per domain)"}),
      option<&TrackArgs::rules>({.id = "rules", .kind = K::path, .help = "TOML rules merged over the built-in config"}),
      option<&TrackArgs::social_out>(
          {.id = "social_out", .kind = K::path, .help = "Write social drafts for changed sites (Markdown)"}),
      option<&TrackArgs::summary_out>(
          {.id = "summary_out", .kind = K::path,
           .help = "Write a Markdown digest of the run (for $GITHUB_STEP_SUMMARY)"}),
      option<&TrackArgs::changed_out>(
          {.id = "changed_out", .kind = K::path,
           .help = "Write the changed domains, one per line (for a commit message or a gate)"}),
      option<&TrackArgs::webhook>(
          {.id = "webhook", .kind = K::text,
           .help = "Slack or Discord incoming webhook for every change (a site's own webhook_url wins)"}),
      option<&TrackArgs::webhook_high_impact_only>(
          {.id = "webhook_high_impact_only", .kind = K::flag,
           .help = "Only post webhooks for high-impact changes (crawler flips, new high-severity paths, new errors)"}),
      option<&TrackArgs::git_base_url>(
          {.id = "git_base_url", .kind = K::text,
           .help = "URL prefix for the snapshot directory, used in links "
                   "(e.g. https://git.example.com/you/robots-watch/src/branch/main/data/noltavi/)"}),
      option<&TrackArgs::title>({.id = "title", .kind = K::text, .default_value = "AI crawler leaderboard",
                                 .help = "Title of the generated leaderboard README"}),
      option<&TrackArgs::timeout>(
          {.id = "timeout", .kind = K::seconds, .default_value = "10", .help = "Request timeout in seconds"}),
      option<&TrackArgs::concurrency>(
          {.id = "concurrency", .kind = K::count, .default_value = decimal_text<defaults::track_concurrency>(),
           .help = "Parallel fetches"}),
      option<&TrackArgs::dry_run>({.id = "dry_run", .kind = K::flag, .help = "Fetch and diff without writing anything"}),
  };
};

// The schema of the crawl command. Its record, CrawlArgs, is what run_crawl receives through
// CrawlRun.
template <>
struct Schema<CrawlArgs> {
  static constexpr std::string_view name = "crawl";
  static constexpr std::string_view about = "Bulk audit of many domains into a JSON Lines dataset";
  // input is the only required option and is given by flag, not by position. limit has no
  // default_value, while offset and concurrency take theirs from defaults constants through
  // decimal_text.
  static constexpr std::array options{
      option<&CrawlArgs::input>(
          {.id = "input", .short_flag = 'i', .kind = K::path, .required = true,
           .help = "Domain list: one per line, or CSV whose last column is the domain (Tranco format)"}),
      option<&CrawlArgs::out>({.id = "out", .short_flag = 'o', .kind = K::path,
                               .default_value = "korvex-census.jsonl.gz",
                               .help = "Output file (gzip-compressed JSON Lines)"}),
      option<&CrawlArgs::summary>(
          {.id = "summary", .kind = K::path,
           .help = "Summary JSON with counts per crawler verdict, platform and status"}),
      option<&CrawlArgs::limit>({.id = "limit", .kind = K::count, .help = "Stop after this many domains"}),
      option<&CrawlArgs::offset>(
          {.id = "offset", .kind = K::count, .default_value = decimal_text<defaults::crawl_offset>(),
           .help = "Skip the first N domains of the list. The census is in the order the fetches end, so its "
                   "record count is no offset to resume from"}),
      option<&CrawlArgs::concurrency>(
          {.id = "concurrency", .kind = K::count, .default_value = decimal_text<defaults::crawl_concurrency>(),
           .help = "Parallel fetches"}),
      option<&CrawlArgs::timeout>(
          {.id = "timeout", .kind = K::seconds, .default_value = "10", .help = "Request timeout in seconds"}),
      option<&CrawlArgs::rules>({.id = "rules", .kind = K::path, .help = "TOML rules merged over the built-in config"}),
  };
};

namespace {

// One command per record of CliCommand, in its order.
template <std::size_t... I>
constexpr std::array<CommandSpec, sizeof...(I)> command_specs(std::index_sequence<I...>) {
  // Expands to one command_spec per index, so kCommands has exactly as many entries as CliCommand
  // has alternatives, in the variant's order. For example, indices 0 to 3 for a four-record
  // variant give four specs.
  return {command_spec<std::variant_alternative_t<I, CliCommand>>()...};
}
// Evaluated at compile time. A record added to CliCommand without a matching Schema would fail
// here, not at run time.
constexpr auto kCommands = command_specs(std::make_index_sequence<std::variant_size_v<CliCommand>>{});

// A namespace-scope constant, so build_cli_command hands out a reference to the same object on
// every call, valid for the whole program.
constexpr ProgramSpec kProgram = {kProgramName, kProgramVersion,
                                  "robots.txt audit, diff, tracking and bulk crawl (korvex)", kCommands};

// The record of the named command, trying the commands in CliCommand's order.
template <std::size_t I = 0>
Result<Cli> read_command(const Matches& matches) {
  if constexpr (I == std::variant_size_v<CliCommand>) {
    // The subcommand is echoed in quotes. An empty one never gets this far, because
    // parse_cli_command rejects it first.
    return make_error("the subcommand '" + matches.subcommand + "' wasn't recognized");
  } else {
    using R = std::variant_alternative_t<I, CliCommand>;
    // The names are tried in the variant's order and the first equal one wins. For example, if
    // diff were alternative 1, the subcommand "diff" fails at I = 0 and is read at I = 1.
    if (Schema<R>::name != matches.subcommand) return read_command<I + 1>(matches);
    // Only the matching record's fields are read from the matches; no other command's options are
    // looked at.
    Result<R> record = read_record<R>(matches);
    // A failure from reading the options is passed up unchanged, not replaced by the
    // unrecognized-subcommand message.
    if (!record) return record.failure();
    // The Cli holds the record by value; which alternative it holds follows from R, and R follows
    // from the matched name.
    return Cli{std::move(*record)};
  }
}

}  // namespace

// Returns the compile-time description, which stays the same for every call.
const ProgramSpec& build_cli_command() { return kProgram; }

Result<Cli> parse_cli_command(const Matches& matches) {
  // Checked before the search, so a missing subcommand gets its own message instead of "the
  // subcommand '' wasn't recognized".
  if (matches.subcommand.empty()) return make_error("a subcommand is required but one was not provided");
  // Starts at alternative 0, so the search covers every record of CliCommand.
  return read_command(matches);
}

}  // namespace korvex::cli
