#pragma once
// The command line of korvex: its commands, arguments, defaults and texts
// (build_cli_command), and the records a parsed command line becomes
// (parse_cli_command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/arg_parser.h"
#include "cli/choice_enum.h"
#include "util/result.h"
#include "util/version.h"

namespace korvex::cli {

inline constexpr std::string_view kProgramName = "korvex";
inline constexpr std::string_view kProgramVersion = kToolVersion;

// The value lists, in declaration order.
KORVEX_CHOICE_ENUM(AuditFormat, std::uint8_t, json, markdown, html, csv, summary)
KORVEX_CHOICE_ENUM(DiffFormat, std::uint8_t, markdown, json, social)
KORVEX_CHOICE_ENUM(FailOn, std::uint8_t, never, error, warning)
KORVEX_CHOICE_ENUM(FailOnSecurity, std::uint8_t, never, high, medium, low)

// The command line's defaults that the records start from too, so that a
// record made without parsing holds what leaving the option out gives. The
// command table (definition.cpp) writes them as its default texts.
namespace defaults {
inline constexpr AuditFormat audit_format = AuditFormat::summary;
inline constexpr FailOn fail_on = FailOn::never;
inline constexpr FailOnSecurity fail_on_security = FailOnSecurity::never;
inline constexpr DiffFormat diff_format = DiffFormat::markdown;
inline constexpr std::size_t track_concurrency = 16;
inline constexpr std::size_t crawl_offset = 0;
inline constexpr std::size_t crawl_concurrency = 32;
}  // namespace defaults

// The records of the commands, one field per argument; each field is bound
// to its argument's row in the command table (definition.cpp), which reads
// the parsed value into it. Paths are operating-system strings, kept as given.
struct AuditArgs {
  std::string target;
  std::optional<std::string> config;
  bool print_default_config = false;
  AuditFormat format = defaults::audit_format;
  std::optional<std::string> out;
  std::string lang;
  std::optional<std::string> locale_dir;
  std::optional<std::string> site_url;
  FailOn fail_on = defaults::fail_on;
  FailOnSecurity fail_on_security = defaults::fail_on_security;
  bool access_check = false;
  std::uint64_t timeout = 0;
};

struct DiffArgs {
  std::string old_file;
  std::string new_file;
  std::string domain;
  std::optional<std::string> site_url;
  std::optional<std::string> config;
  DiffFormat format = defaults::diff_format;
  std::optional<std::string> diff_url;
  bool fail_on_change = false;
};

struct TrackArgs {
  std::string config;
  std::string data_dir;
  std::optional<std::string> rules;
  std::optional<std::string> social_out;
  std::optional<std::string> summary_out;
  std::optional<std::string> changed_out;
  std::optional<std::string> webhook;
  bool webhook_high_impact_only = false;
  std::optional<std::string> git_base_url;
  std::string title;
  std::uint64_t timeout = 0;
  std::size_t concurrency = defaults::track_concurrency;
  bool dry_run = false;
};

struct CrawlArgs {
  std::string input;
  std::string out;
  std::optional<std::string> summary;
  std::optional<std::size_t> limit;
  std::size_t offset = defaults::crawl_offset;
  std::size_t concurrency = defaults::crawl_concurrency;
  std::uint64_t timeout = 0;
  std::optional<std::string> rules;
};

// One alternative per command, in the order help lists them; the command
// table is built from this list.
using CliCommand = std::variant<AuditArgs, DiffArgs, TrackArgs, CrawlArgs>;

struct Cli {
  CliCommand command;
};

// The whole command line as the parser's tables.
const ProgramSpec& build_cli_command();

// The records of a parse. Fails with "a subcommand is required but one was
// not provided", "the subcommand '{}' wasn't recognized" or "the following
// required argument was not provided: {id}"; these arise only for matches
// the parser did not make. A value that does not read as its argument's kind
// (the parser checks every value it matches) is a broken invariant and
// throws.
Result<Cli> parse_cli_command(const Matches& matches);

}  // namespace korvex::cli
