#pragma once
// A small table-driven parser for the command line. The program describes
// its commands and arguments once, as constant tables (ProgramSpec); the same
// tables drive the parse, the usage lines, both help pages, the error texts
// and the suggestions for a mistyped name, so help and behaviour cannot drift
// apart.
//
// Grammar: a subcommand name first (no option is global), then its
// positionals, options and flags in any order. An option takes exactly one
// value, either the next argument or attached ("--format=json", "-fjson",
// "-f=json"); a flag takes none; each may be given once. After a lone "--"
// every argument is positional. Names are matched in full, never abbreviated.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/styled_text.h"

namespace korvex::cli {

enum class ValueKind : std::uint8_t {
  text,     // taken unchanged
  path,     // taken unchanged (an operating-system path)
  seconds,  // unsigned 64-bit integer: decimal digits with an optional leading "+"
  count,    // unsigned machine-word integer, read the same way
  choice,   // one of the argument's possible values, exactly as written
  flag,     // takes no value; true when present
};

// One value of a value list, with the text shown beside it in the long help
// (empty when it has none).
struct ChoiceSpec {
  std::string_view value;
  std::string_view help;
};

struct ArgSpec {
  std::string_view id;  // field name; the long option is "--" + id with "_" as "-"
  bool positional = false;
  char short_flag = 0;  // 0 when the argument has none
  ValueKind kind = ValueKind::text;
  std::span<const ChoiceSpec> choices = {};
  bool required = false;
  std::string_view required_unless = {};           // id of a flag that lifts `required`
  std::optional<std::string_view> default_value = {};  // read like a given value when absent
  std::string_view help = {};
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const ArgSpec> args;
};

struct ProgramSpec {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::span<const CommandSpec> commands;
};

// The arguments the parser matched for one subcommand. Every argument of the
// subcommand has an entry once defaults are applied: a given value, a
// default, or (for an absent optional argument) no value.
struct Matches {
  std::string subcommand;  // empty when none was matched
  std::map<std::string, std::optional<std::string>, std::less<>> values;  // by id; flags hold "true"/"false"
};

struct ParseOutcome {
  enum class Kind : std::uint8_t {
    matched,  // `matches` holds the parse
    help,     // a help request: `text` goes to standard output, exit 0
    version,  // the version line: `text` goes to standard output, exit 0
    error,    // a rejected command line: `text` goes to standard error, exit 2
  };
  Kind kind = Kind::error;
  Matches matches;
  StyledText text;
};

// The command the parser adds to every program: "help" alone shows the
// program's help, "help <command>" that command's long help.
inline constexpr std::string_view kHelpCommand = "help";

// Whether `name` names one of the program's commands or kHelpCommand.
bool is_command_name(const ProgramSpec& spec, std::string_view name);

// Parses `argv` (program name first) against `spec`. The usage lines show
// the file-name part of argv[0] as the program. An empty list, or one holding
// only the program name, shows the top-level help as an error.
ParseOutcome parse_command_line(const ProgramSpec& spec, std::span<const std::string> argv);

// An error report in the parser's own form (message, usage, hint), for
// problems found after the parse (a subcommand or argument the records do
// not know). `subcommand` selects the usage line; empty for the top level.
StyledText parser_error(const ProgramSpec& spec, std::string_view program, std::string_view subcommand,
                        std::string_view message);

// The file-name part of argv[0], as usage lines show the program.
std::string program_display_name(std::span<const std::string> argv, std::string_view fallback);

// Reads a number the way "seconds" and "count" values are read: decimal
// digits with an optional leading "+", within 64 bits. Absent otherwise.
std::optional<std::uint64_t> read_unsigned(std::string_view text);

namespace detail {
// Edit distance counting an exchange of two neighbouring letters as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b);
// The candidate closest to `typed` when it is close enough to be a likely typo.
std::optional<std::string_view> closest_name(std::string_view typed, std::span<const std::string_view> candidates);
}  // namespace detail

}  // namespace korvex::cli
