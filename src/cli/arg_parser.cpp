/*
 * Turns an argument vector into one of four outcomes: a matched subcommand with its values, a help
 * text, a version line or an error report. All four are driven by the constant ProgramSpec tables.
 * Parser::run looks at argv[1] for -h, -V or a command name, then hands off to parse_help_command
 * or parse_command. parse_command walks the remaining arguments into a map keyed by argument id,
 * then checks required arguments and fills defaults. Every displayed name comes from the same
 * ArgSpec fields through long_name, value_name and display, so usage lines, both help pages and
 * error texts agree with what the parse accepts. Misspelled names get a tip from
 * detail::closest_name, and compose_error builds every error report, including those from
 * parser_error.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <limits>

#include "util/ascii.h"

namespace korvex::cli {
namespace {

// The built-in help command is not in spec.commands, so top_help writes its row with this text
// after the table's commands.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
// Closing line of every report built by compose_error.
constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

// Prefixes "--" and turns each underscore into a hyphen, so "access_check" gives "--access-check";
// parse_command matches typed long options against this same text.
std::string long_name(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// Upper-cases ASCII letters by subtracting 32 and keeps every other character, so "access_check"
// gives "ACCESS_CHECK" inside placeholders.
std::string value_name(std::string_view id) {
  std::string out;
  for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

// Every kind except flag consumes a value, so text, path, seconds, count and choice options all
// look for one.
bool takes_value(const ArgSpec& arg) { return arg.kind != ValueKind::flag; }

// "<TARGET>", "--format <FORMAT>", "--access-check": how errors name an argument.
std::string display(const ArgSpec& arg) {
  if (arg.positional) return "<" + value_name(arg.id) + ">";
  std::string out = long_name(arg.id);
  if (takes_value(arg)) out += " <" + value_name(arg.id) + ">";
  return out;
}

// The flags column of the help: "-c, --config <CONFIG>", "    --lang <LANG>".
std::string flags_column(const ArgSpec& arg) {
  if (arg.positional) return display(arg);
  // The four spaces take the place of a missing "-c, ", so long names line up under those that
  // have a short flag.
  std::string out = arg.short_flag ? std::string("-") + arg.short_flag + ", " : std::string("    ");
  return out + display(arg);
}

// Optional options collapse into one [OPTIONS], required options are spelled out, and positionals
// follow in table order with optional ones in square brackets, e.g. "tool scan [OPTIONS] --config
// <CONFIG> <TARGET> [PATH]"; with no command the line is "tool <COMMAND>".
std::string usage_line(const ProgramSpec& spec, std::string_view program, const CommandSpec* command) {
  std::string out(program);
  if (command == nullptr) return out + " <COMMAND>";
  out += ' ';
  out += command->name;
  const bool has_optional = std::any_of(command->args.begin(), command->args.end(),
                                        [](const ArgSpec& a) { return !a.positional && !a.required; });
  if (has_optional) out += " [OPTIONS]";
  for (const ArgSpec& arg : command->args) {
    if (!arg.positional && arg.required) out += " " + display(arg);
  }
  for (const ArgSpec& arg : command->args) {
    if (!arg.positional) continue;
    out += arg.required ? " <" + value_name(arg.id) + ">" : " [" + value_name(arg.id) + "]";
  }
  return out;
}

std::string possible_values(const ArgSpec& arg) {
  std::string out = "[possible values: ";
  for (std::size_t i = 0; i < arg.choices.size(); ++i) {
    if (i) out += ", ";
    out += arg.choices[i].value;
  }
  return out + "]";
}

bool shows_default(const ArgSpec& arg) {
  // A default is shown only for value-taking arguments without a required_unless link; both help
  // pages use this one test.
  return arg.default_value && arg.required_unless.empty() && arg.kind != ValueKind::flag;
}

const CommandSpec* find_command(const ProgramSpec& spec, std::string_view name) {
  for (const CommandSpec& c : spec.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string_view> command_names(const ProgramSpec& spec) {
  std::vector<std::string_view> names;
  for (const CommandSpec& c : spec.commands) names.push_back(c.name);
  // The built-in help command is added last so it is also a candidate for subcommand suggestions.
  names.push_back(kHelpCommand);
  return names;
}

void add_padded(StyledText& t, std::string_view left, Style style, std::size_t width) {
  t.add(left, style);
  // A text already at or past the width gets no padding instead of an underflowed count.
  t.add(std::string(width > left.size() ? width - left.size() : 0, ' '));
}

// The flags column with the literal parts bold and the value name plain.
void add_flags(StyledText& t, const ArgSpec& arg) {
  // Must write exactly the characters of flags_column, since the help pages measure alignment with
  // flags_column but print with this.
  if (arg.positional) {
    t.add(display(arg), Style::placeholder);
    return;
  }
  if (arg.short_flag) {
    t.add(std::string("-") + arg.short_flag, Style::literal).add(", ");
  } else {
    t.add("    ");
  }
  t.add(long_name(arg.id), Style::literal);
  if (takes_value(arg)) t.add(" <" + value_name(arg.id) + ">", Style::placeholder);
}

// ---------------------------------------------------------------- help pages

StyledText top_help(const ProgramSpec& spec, std::string_view program) {
  StyledText t;
  t.add(spec.about).add("\n\n");
  t.add("Usage:", Style::header).add(" ").add(usage_line(spec, program, nullptr), Style::literal).add("\n\n");
  t.add("Commands:", Style::header).add("\n");
  // Starts from the length of "help" because that row is always printed; commands "scan" and
  // "inspect" give width 7 and a 9-column name field, so "scan" is followed by 5 spaces.
  std::size_t width = kHelpCommand.size();
  for (const CommandSpec& c : spec.commands) width = std::max(width, c.name.size());
  for (const CommandSpec& c : spec.commands) {
    t.add("  ");
    add_padded(t, c.name, Style::literal, width + 2);
    t.add(c.about).add("\n");
  }
  t.add("  ");
  add_padded(t, kHelpCommand, Style::literal, width + 2);
  t.add(kHelpCommandAbout).add("\n\n");
  t.add("Options:", Style::header).add("\n");
  // The two global rows are aligned by hand: "--help" plus five spaces and "--version" plus two
  // end in the same column.
  t.add("  ").add("-h", Style::literal).add(", ").add("--help", Style::literal).add("     Print help\n");
  t.add("  ").add("-V", Style::literal).add(", ").add("--version", Style::literal).add("  Print version\n");
  return t;
}

// The short help: one line per argument, details in brackets.
StyledText command_help_short(const ProgramSpec& spec, std::string_view program, const CommandSpec& command) {
  StyledText t;
  t.add(command.about).add("\n\n");
  t.add("Usage:", Style::header).add(" ").add(usage_line(spec, program, &command), Style::literal).add("\n\n");
  // Starts at the 10 characters of "-h, --help" because that row is always printed; two columns of
  // gap are added after the widest entry.
  std::size_t width = std::string_view("-h, --help").size();
  for (const ArgSpec& arg : command.args) width = std::max(width, flags_column(arg).size());
  width += 2;

  auto line = [&](const ArgSpec& arg) {
    t.add("  ");
    add_flags(t, arg);
    const std::size_t used = flags_column(arg).size();
    // width covers every flags_column length plus 2, so this count is never below 2.
    t.add(std::string(width - used, ' '));
    std::string text(arg.help);
    auto bracket = [&](const std::string& b) {
      if (!text.empty()) text += ' ';
      text += b;
    };
    // Each bracket joins the help with one space, or stands alone when the help is empty, e.g.
    // "Output format [default: text] [possible values: text, json]".
    if (shows_default(arg)) bracket("[default: " + std::string(*arg.default_value) + "]");
    if (arg.kind == ValueKind::choice) bracket(possible_values(arg));
    t.add(text).add("\n");
  };

  const bool has_positionals =
      std::any_of(command.args.begin(), command.args.end(), [](const ArgSpec& a) { return a.positional; });
  if (has_positionals) {
    t.add("Arguments:", Style::header).add("\n");
    for (const ArgSpec& arg : command.args) {
      if (arg.positional) line(arg);
    }
    t.add("\n");
  }
  t.add("Options:", Style::header).add("\n");
  for (const ArgSpec& arg : command.args) {
    if (!arg.positional) line(arg);
  }
  t.add("  ").add("-h", Style::literal).add(", ").add("--help", Style::literal);
  // width already covers the 10 characters of "-h, --help", so at least two spaces remain.
  t.add(std::string(width - 10, ' ')).add("Print help (see more with '--help')\n");
  return t;
}

// The long help: each argument on its own line with its text below, and the
// possible values listed one per line with their help texts.
StyledText command_help_long(const ProgramSpec& spec, std::string_view program, const CommandSpec& command) {
  // Ten spaces indent every line written under an entry's flags.
  constexpr std::string_view kIndent = "          ";
  StyledText t;
  t.add(command.about).add("\n\n");
  t.add("Usage:", Style::header).add(" ").add(usage_line(spec, program, &command), Style::literal).add("\n\n");

  auto entry = [&](const ArgSpec& arg) {
    t.add("  ");
    add_flags(t, arg);
    t.add("\n");
    // An entry has up to three blocks: help text, value list, and a tail with default and plain
    // value line; consecutive blocks get a blank line between them.
    std::vector<std::string> blocks;
    if (!arg.help.empty()) blocks.emplace_back(std::string(kIndent) + std::string(arg.help) + "\n");
    const bool values_have_help = std::any_of(arg.choices.begin(), arg.choices.end(),
                                              [](const ChoiceSpec& c) { return !c.help.empty(); });
    // The one-per-line list is used only when some value has its own help; otherwise the values go
    // into the single bracketed line of the tail.
    if (arg.kind == ValueKind::choice && values_have_help) {
      std::size_t name_width = 0;
      for (const ChoiceSpec& c : arg.choices) name_width = std::max(name_width, c.value.size());
      std::string block = std::string(kIndent) + "Possible values:\n";
      for (const ChoiceSpec& c : arg.choices) {
        block += std::string(kIndent) + "- " + std::string(c.value);
        if (!c.help.empty()) {
          // Pads after the colon so the helps start in one column: with values "json" and "table",
          // name_width is 5, so "json:" gets 2 spaces and "table:" gets 1.
          block += ":" + std::string(name_width - c.value.size() + 1, ' ') + std::string(c.help);
        }
        block += "\n";
      }
      blocks.push_back(std::move(block));
    }
    std::string tail;
    if (shows_default(arg)) tail += std::string(kIndent) + "[default: " + std::string(*arg.default_value) + "]\n";
    if (arg.kind == ValueKind::choice && !values_have_help) tail += std::string(kIndent) + possible_values(arg) + "\n";
    if (!tail.empty()) blocks.push_back(std::move(tail));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (i) t.add("\n");
      t.add(blocks[i]);
    }
  };

  // first suppresses the blank line before a section's first entry; it is reset after Arguments so
  // Options starts without one.
  bool first = true;
  auto separate = [&] {
    if (!first) t.add("\n");
    first = false;
  };
  const bool has_positionals =
      std::any_of(command.args.begin(), command.args.end(), [](const ArgSpec& a) { return a.positional; });
  if (has_positionals) {
    t.add("Arguments:", Style::header).add("\n");
    for (const ArgSpec& arg : command.args) {
      if (!arg.positional) continue;
      separate();
      entry(arg);
    }
    t.add("\n");
    first = true;
  }
  t.add("Options:", Style::header).add("\n");
  for (const ArgSpec& arg : command.args) {
    if (arg.positional) continue;
    separate();
    entry(arg);
  }
  // Adds a blank line before the help row only when an option entry came before it.
  separate();
  t.add("  ").add("-h", Style::literal).add(", ").add("--help", Style::literal).add("\n");
  t.add(kIndent).add("Print help (see a summary with '-h')\n");
  return t;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<std::uint64_t> read_unsigned(std::string_view text) { return ascii::parse_unsigned<std::uint64_t>(text); }

std::string program_display_name(std::span<const std::string> argv, std::string_view fallback) {
  // Trailing slashes are dropped before the last path component is taken, so
  // "/usr/local/bin/tool/" gives "tool"; an empty list, "/" or an empty argv[0] yields the
  // fallback.
  if (argv.empty()) return std::string(fallback);
  std::string_view first = argv.front();
  while (!first.empty() && first.back() == '/') first.remove_suffix(1);
  const std::size_t slash = first.rfind('/');
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return first.empty() ? std::string(fallback) : std::string(first);
}

namespace detail {

// d[i][j] holds the distance between the first i characters of a and the first j of b. The extra
// test lets a swap of neighbours cost 1, so "conifg" and "config" are 1 apart, not 2. The full
// table costs time and memory in proportion to a.size() times b.size().
std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Compares after ASCII lower-casing both sides, so "JSON" against "json" is distance 0. A
// candidate qualifies only when its distance is at most max(2, its length / 3) and below its
// length. "--verison" against "--version" is 1, within 3, so it qualifies. "cd" against "ls" is 2,
// which is allowed but not below 2, so it is rejected.
std::optional<std::string_view> closest_name(std::string_view typed, std::span<const std::string_view> candidates) {
  // Names are short; a typed text far longer than any of them is no typo.
  if (typed.size() > 64) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  };
  const std::string typed_lower = lower(typed);
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(typed_lower, lower(candidate));
    const std::size_t allowed = std::max<std::size_t>(2, candidate.size() / 3);
    // The strict comparison keeps the earlier candidate on ties, so table order decides between
    // equally close names.
    if (distance <= allowed && distance < candidate.size() && distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace detail

// ---------------------------------------------------------------- the parse

namespace {

// Holds views of the spec and argv, which must outlive it; parse_command_line builds it as a
// temporary for a single run.
class Parser {
 public:
  Parser(const ProgramSpec& spec, std::span<const std::string> argv)
      : spec_(spec), argv_(argv), program_(program_display_name(argv, spec.name)) {}

  ParseOutcome run();

 private:
  ParseOutcome parse_help_command(std::size_t next);
  ParseOutcome parse_command(const CommandSpec& command, std::size_t next);

  ParseOutcome help(StyledText text) const {
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::help;
    out.text = std::move(text);
    return out;
  }

  // "error: <message>", an optional tip, the usage line and the hint.
  ParseOutcome error(const CommandSpec* command, const StyledText& message, std::string_view tip_label = {},
                     std::string_view tip_value = {}) const {
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::error;
    out.text = compose_error(spec_, program_, command, message, tip_label, tip_value);
    return out;
  }

 public:
  // Static so parser_error can build the same report without a Parser; command picks the usage
  // line, null meaning the top-level one.
  static StyledText compose_error(const ProgramSpec& spec, std::string_view program, const CommandSpec* command,
                                  const StyledText& message, std::string_view tip_label,
                                  std::string_view tip_value) {
    StyledText t;
    t.add("error:", Style::error).add(" ");
    t.add(message.render(false));
    t.add("\n");
    // A tip is printed only with a non-empty value, e.g. "  tip: a similar argument exists:
    // '--version'".
    if (!tip_value.empty()) {
      t.add("\n  ").add("tip:", Style::valid).add(" ").add(tip_label).add(" '").add(tip_value, Style::valid).add("'\n");
    }
    t.add("\n").add("Usage:", Style::header).add(" ").add(usage_line(spec, program, command), Style::literal);
    t.add("\n\n").add(kMoreInfo);
    return t;
  }

 private:
  static StyledText msg(std::string_view text) {
    StyledText t;
    t.add(text);
    return t;
  }

  // Checks a value against the argument's type; the failure text when it
  // does not read.
  std::optional<ParseOutcome> check_value(const CommandSpec& command, const ArgSpec& arg,
                                          std::string_view value) const;

  const ProgramSpec& spec_;
  std::span<const std::string> argv_;
  // Computed once from argv[0] and used in every usage line of this parse.
  std::string program_;
};

ParseOutcome Parser::run() {
  // With nothing after the program name the top-level help is returned as an error, so the caller
  // reports a failed invocation.
  if (argv_.size() < 2) {
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::error;
    out.text = top_help(spec_, program_);
    return out;
  }
  const std::string_view first = argv_[1];
  // Any first argument beginning with "-h", such as "-hx", counts as a help request; "-V" below is
  // treated the same way for the version line.
  if (first == "-h" || first == "--help" || first.starts_with("-h")) {
    if (first.starts_with("--help=")) {
      return error(nullptr, msg("unexpected value '" + std::string(first.substr(7)) +
                                "' for '--help' found; no more were expected"));
    }
    return help(top_help(spec_, program_));
  }
  if (first == "-V" || first == "--version" || first.starts_with("-V")) {
    if (first.starts_with("--version=")) {
      return error(nullptr, msg("unexpected value '" + std::string(first.substr(10)) +
                                "' for '--version' found; no more were expected"));
    }
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::version;
    out.text.add(spec_.name).add(" ").add(spec_.version).add("\n");
    return out;
  }
  // No option is global, so any other dash-led first argument is rejected. A long one is cut at
  // "=" and compared with --help and --version for a tip. A short one is shown by its first two
  // characters, so "-xyz" is reported as "-x". A lone "-" falls through to the command lookup.
  if (first.size() > 1 && first.front() == '-') {
    std::string shown(first);
    if (first.starts_with("--")) {
      shown = std::string(first.substr(0, first.find('=')));
      const std::string_view names[] = {"--help", "--version"};
      if (auto tip = detail::closest_name(shown, names)) {
        return error(nullptr, msg("unexpected argument '" + shown + "' found"), "a similar argument exists:", *tip);
      }
    } else {
      shown = first.substr(0, 2);
    }
    return error(nullptr, msg("unexpected argument '" + shown + "' found"));
  }
  // The built-in help command is tested before the table lookup.
  if (first == kHelpCommand) return parse_help_command(2);
  if (const CommandSpec* command = find_command(spec_, first)) return parse_command(*command, 2);
  const std::vector<std::string_view> names = command_names(spec_);
  if (auto tip = detail::closest_name(first, names)) {
    return error(nullptr, msg("unrecognized subcommand '" + std::string(first) + "'"), "a similar subcommand exists:",
                 *tip);
  }
  return error(nullptr, msg("unrecognized subcommand '" + std::string(first) + "'"));
}

// `help` alone shows the tool's help; `help <command>` that command's long help.
ParseOutcome Parser::parse_help_command(std::size_t next) {
  if (next >= argv_.size()) return help(top_help(spec_, program_));
  const std::string_view name = argv_[next];
  // At most one name may follow help; in "help scan x" the error names "x".
  if (next + 1 < argv_.size()) {
    return error(nullptr, msg("unexpected argument '" + argv_[next + 1] + "' found"));
  }
  if (name == kHelpCommand || name == "-h" || name == "--help") return help(top_help(spec_, program_));
  if (const CommandSpec* command = find_command(spec_, name)) {
    return help(command_help_long(spec_, program_, *command));
  }
  const std::vector<std::string_view> names = command_names(spec_);
  if (auto tip = detail::closest_name(name, names)) {
    return error(nullptr, msg("unrecognized subcommand '" + std::string(name) + "'"), "a similar subcommand exists:",
                 *tip);
  }
  return error(nullptr, msg("unrecognized subcommand '" + std::string(name) + "'"));
}

std::optional<ParseOutcome> Parser::check_value(const CommandSpec& command, const ArgSpec& arg,
                                                std::string_view value) const {
  const std::string shown = display(arg);
  // Returns nullopt when the value reads, otherwise the complete error outcome; text, path and
  // flag values are never rejected here.
  switch (arg.kind) {
    case ValueKind::text:
    case ValueKind::path:
    case ValueKind::flag:
      return std::nullopt;
    case ValueKind::seconds:
    case ValueKind::count: {
      if (read_unsigned(value)) return std::nullopt;
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      const bool all_digits =
          !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      // For seconds and count, "" and "+" give "no digits", twenty nines exceed 64 bits and give
      // "number too large", and "12s" or "-5" give "not a whole number".
      const std::string_view reason = digits.empty() ? "no digits"
                                      : all_digits   ? "number too large"
                                                     : "not a whole number";
      return error(&command, msg("invalid value '" + std::string(value) + "' for '" + shown + "': " +
                                 std::string(reason)));
    }
    case ValueKind::choice: {
      std::vector<std::string_view> values;
      for (const ChoiceSpec& c : arg.choices) {
        // The match is exact and case-sensitive, but closest_name lower-cases, so "JSON" is
        // rejected with the tip 'json'.
        if (c.value == value) return std::nullopt;
        values.push_back(c.value);
      }
      const std::string text =
          "invalid value '" + std::string(value) + "' for '" + shown + "'\n  " + possible_values(arg);
      if (auto tip = detail::closest_name(value, values)) {
        return error(&command, msg(text), "a similar value exists:", *tip);
      }
      return error(&command, msg(text));
    }
  }
  return std::nullopt;
}

ParseOutcome Parser::parse_command(const CommandSpec& command, std::size_t next) {
  // A key in given means the argument appeared; duplicate detection, required_unless and the final
  // matches all read this map.
  std::map<std::string, std::string, std::less<>> given;
  std::vector<const ArgSpec*> positionals;
  for (const ArgSpec& arg : command.args) {
    if (arg.positional) positionals.push_back(&arg);
  }
  std::size_t positional_index = 0;
  // Set by the first "--"; any later "--" is then an ordinary positional.
  bool only_positionals = false;

  auto store = [&](const ArgSpec& arg, std::string value) -> std::optional<ParseOutcome> {
    // Every path that records a value passes through here, so repeats and bad values are caught
    // for options, flags and positionals alike.
    if (given.count(arg.id)) {
      return error(&command, msg("the argument '" + display(arg) + "' cannot be used multiple times"));
    }
    if (auto failure = check_value(command, arg, value)) return failure;
    given.emplace(std::string(arg.id), std::move(value));
    return std::nullopt;
  };
  // An option's value when it is not attached: the next argument, unless
  // that one looks like an option itself.
  auto next_value = [&](const ArgSpec& arg, std::size_t& i) -> std::optional<std::string> {
    if (i + 1 < argv_.size()) {
      const std::string& candidate = argv_[i + 1];
      // A lone "-" and an empty string count as values; anything else starting with '-' is left
      // alone, so "--format -x" reports a missing value instead of taking "-x".
      if (candidate == "-" || candidate.empty() || candidate.front() != '-') {
        ++i;
        return candidate;
      }
    }
    return std::nullopt;
  };
  auto missing_value = [&](const ArgSpec& arg) {
    std::string text = "a value is required for '" + display(arg) + "' but none was supplied";
    if (arg.kind == ValueKind::choice) text += "\n  " + possible_values(arg);
    return error(&command, msg(text));
  };

  for (std::size_t i = next; i < argv_.size(); ++i) {
    const std::string& token = argv_[i];
    if (!only_positionals && token == "--") {
      only_positionals = true;
      continue;
    }
    // The size test keeps a bare "--" out. The token splits at the first '=', so "--name=a=b"
    // gives the value "a=b".
    if (!only_positionals && token.size() > 2 && token.starts_with("--")) {
      const std::size_t eq = token.find('=');
      const std::string name = token.substr(0, eq);
      const std::optional<std::string> attached =
          eq == std::string::npos ? std::nullopt : std::optional<std::string>(token.substr(eq + 1));
      // --help anywhere after the subcommand ends the parse with the command's long help, even
      // after other arguments.
      if (name == "--help") {
        if (attached) {
          return error(&command, msg("unexpected value '" + *attached + "' for '--help' found; no more were expected"));
        }
        return help(command_help_long(spec_, program_, command));
      }
      const ArgSpec* arg = nullptr;
      std::vector<std::string> longs;
      for (const ArgSpec& a : command.args) {
        if (a.positional) continue;
        longs.push_back(long_name(a.id));
        if (longs.back() == name) arg = &a;
      }
      if (arg == nullptr) {
        // Suggestions for an unknown long option come from this command's long names plus --help.
        longs.emplace_back("--help");
        std::vector<std::string_view> candidates(longs.begin(), longs.end());
        if (auto tip = detail::closest_name(name, candidates)) {
          return error(&command, msg("unexpected argument '" + name + "' found"), "a similar argument exists:", *tip);
        }
        return error(&command, msg("unexpected argument '" + name + "' found"));
      }
      if (!takes_value(*arg)) {
        if (attached) {
          return error(&command, msg("unexpected value '" + *attached + "' for '" + display(*arg) +
                                     "' found; no more were expected"));
        }
        if (auto failure = store(*arg, "true")) return std::move(*failure);
        continue;
      }
      // Checked before a value is sought, so "--format json --format" reports the repetition
      // rather than a missing value.
      if (given.count(arg->id)) {
        return error(&command, msg("the argument '" + display(*arg) + "' cannot be used multiple times"));
      }
      // An attached value is used even when empty: "--format=" passes "" on to the value check.
      std::optional<std::string> value = attached ? attached : next_value(*arg, i);
      if (!value) return missing_value(*arg);
      if (auto failure = store(*arg, std::move(*value))) return std::move(*failure);
      continue;
    }
    // A lone "-" fails the size test and is taken as a positional below.
    if (!only_positionals && token.size() > 1 && token.front() == '-') {
      // One or more short flags; an option's value may follow attached.
      for (std::size_t j = 1; j < token.size(); ++j) {
        const char c = token[j];
        // 'h' is tested before the argument table, so it always means the short help, even inside
        // a bundle such as "-ah".
        if (c == 'h') return help(command_help_short(spec_, program_, command));
        const ArgSpec* arg = nullptr;
        for (const ArgSpec& a : command.args) {
          if (!a.positional && a.short_flag == c) arg = &a;
        }
        if (arg == nullptr) {
          return error(&command, msg("unexpected argument '-" + std::string(1, c) + "' found"));
        }
        if (!takes_value(*arg)) {
          if (auto failure = store(*arg, "true")) return std::move(*failure);
          continue;
        }
        if (given.count(arg->id)) {
          return error(&command, msg("the argument '" + display(*arg) + "' cannot be used multiple times"));
        }
        std::optional<std::string> value;
        // "-fjson" and "-f=json" both give "json"; only one leading '=' is dropped.
        if (j + 1 < token.size()) {
          std::string_view rest = std::string_view(token).substr(j + 1);
          if (rest.front() == '=') rest.remove_prefix(1);
          value = std::string(rest);
        } else {
          value = next_value(*arg, i);
        }
        if (!value) return missing_value(*arg);
        if (auto failure = store(*arg, std::move(*value))) return std::move(*failure);
        // The rest of the token was the value, or the token ended, so the bundle is finished.
        break;
      }
      continue;
    }
    // Positionals are filled in table order; one beyond the last is an unexpected argument.
    if (positional_index >= positionals.size()) {
      return error(&command, msg("unexpected argument '" + token + "' found"));
    }
    if (auto failure = store(*positionals[positional_index++], token)) return std::move(*failure);
  }

  std::vector<const ArgSpec*> missing;
  for (const ArgSpec& arg : command.args) {
    // Only given values satisfy required, so a default never does. required_unless lifts the
    // requirement when the argument with that id was given. All missing arguments are listed in
    // one report.
    if (!arg.required || given.count(arg.id)) continue;
    if (!arg.required_unless.empty() && given.count(arg.required_unless)) continue;
    missing.push_back(&arg);
  }
  if (!missing.empty()) {
    std::string text = "the following required arguments were not provided:";
    for (const ArgSpec* arg : missing) text += "\n  " + display(*arg);
    return error(&command, msg(text));
  }

  ParseOutcome out;
  out.kind = ParseOutcome::Kind::matched;
  out.matches.subcommand = std::string(command.name);
  // Every argument of the command gets an entry: a given value, "false" for an absent flag, a
  // checked default, or no value.
  for (const ArgSpec& arg : command.args) {
    auto it = given.find(arg.id);
    std::optional<std::string> value;
    if (it != given.end()) {
      value = it->second;
    } else if (arg.kind == ValueKind::flag) {
      value = "false";
    } else if (arg.default_value) {
      // Defaults go through the same check as typed values, so a default its own kind cannot read
      // yields an error outcome for this command.
      if (auto failure = check_value(command, arg, *arg.default_value)) return std::move(*failure);
      value = std::string(*arg.default_value);
    }
    out.matches.values.emplace(std::string(arg.id), std::move(value));
  }
  return out;
}

}  // namespace

bool is_command_name(const ProgramSpec& spec, std::string_view name) {
  // The built-in help command counts as a command name even though it is not in spec.commands.
  return name == kHelpCommand || find_command(spec, name) != nullptr;
}

ParseOutcome parse_command_line(const ProgramSpec& spec, std::span<const std::string> argv) {
  // The Parser lives only for this call, and the outcome holds its own strings.
  return Parser(spec, argv).run();
}

StyledText parser_error(const ProgramSpec& spec, std::string_view program, std::string_view subcommand,
                        std::string_view message) {
  StyledText text;
  text.add(message);
  // An empty or unknown subcommand gives a null command, and so the top-level usage "program
  // <COMMAND>".
  return Parser::compose_error(spec, program, subcommand.empty() ? nullptr : find_command(spec, subcommand), text, {},
                               {});
}

}  // namespace korvex::cli
