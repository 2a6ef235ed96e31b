// The command line: an argument list (the input cut at NUL bytes, program
// name first) through the implicit "audit", the parser and the command
// records. Help, version and error texts have their fixed frame; a parse
// that matches becomes a record holding what was given, and the matches
// written back as a plain command line ("--name=value" for each option, the
// positionals after "--") parse to the very same matches.

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/definition.h"
#include "cli/run.h"
#include "fuzz_support.h"

using namespace korvex;
using namespace korvex::cli;
using korvex::fuzz::check;

namespace {

// Each NUL byte ends one argument, so the result is never empty: an input with no NUL is a single
// argument and the empty input is one empty string. For example, "a\0\0b" gives "a", "", "b", and
// a trailing NUL adds a final empty argument.
std::vector<std::string> split_arguments(std::string_view input) {
  std::vector<std::string> argv;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    argv.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) return argv;
    start = nul + 1;
  }
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  // Every argument is followed by " | ", so empty arguments stay visible in failure messages.
  for (const std::string& a : argv) out += a + " | ";
  return out;
}

const CommandSpec* command_named(const ProgramSpec& spec, std::string_view name) {
  for (const CommandSpec& c : spec.commands)
    if (c.name == name) return &c;
  return nullptr;
}

// Underscores in an argument id become hyphens. For example, "access_check" gives
// "--access-check".
std::string long_option(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

// The line is built as the program, the command name, the options in the command's own argument
// order, and then "--" with the positionals in that same order.
std::vector<std::string> written_back(const std::string& program, const CommandSpec& command, const Matches& m) {
  std::vector<std::string> argv{program, std::string(command.name)};
  std::vector<std::string> positionals;
  for (const ArgSpec& arg : command.args) {
    const auto it = m.values.find(arg.id);
    check(it != m.values.end(), "every argument of the command has an entry", arg.id);
    // An argument matched with no value is written nothing, so the reparse must leave it without a
    // value again for the two matches to be equal.
    if (!it->second) continue;
    if (arg.positional) {
      positionals.push_back(*it->second);
    } else if (arg.kind == ValueKind::flag) {
      check(*it->second == "true" || *it->second == "false", "a flag holds true or false", *it->second);
      // A false flag is left out entirely, so the reparse must give "false" again for an unwritten
      // flag.
      if (*it->second == "true") argv.push_back(long_option(arg.id));
    } else {
      argv.push_back(long_option(arg.id) + "=" + *it->second);
    }
  }
  argv.emplace_back("--");
  argv.insert(argv.end(), positionals.begin(), positionals.end());
  return argv;
}

// Required fields are read through this, so a missing entry or a value-less one fails the run
// before any comparison dereferences it.
const std::string& value_of(const Matches& m, std::string_view id) {
  const auto it = m.values.find(id);
  check(it != m.values.end() && it->second.has_value(), "a field's argument has a value", id);
  return *it->second;
}

// The entry must exist but may be empty. The optional is returned as it stands, so it can be
// compared directly with the record's optional fields.
const std::optional<std::string>& maybe_value_of(const Matches& m, std::string_view id) {
  const auto it = m.values.find(id);
  check(it != m.values.end(), "an optional field's argument has an entry", id);
  return it->second;
}

// A few fields of each record, read back from the matches independently.
void check_record(const Cli& cli, const Matches& m) {
  // The names are indexed by the variant's index(), so their order must follow the order of the
  // alternatives in the command variant.
  static constexpr std::string_view kNames[] = {"audit", "diff", "track", "crawl"};
  check(kNames[cli.command.index()] == m.subcommand, "the record is the matched command's", m.subcommand);
  if (const auto* a = std::get_if<AuditArgs>(&cli.command)) {
    check(a->target == value_of(m, "target") && a->out == maybe_value_of(m, "out") &&
              a->lang == value_of(m, "lang") && a->access_check == (value_of(m, "access_check") == "true") &&
              a->timeout == read_unsigned(value_of(m, "timeout")),
          "the audit record holds the matched values");
    // The format names are indexed by the enum's underlying value, so their order must follow the
    // enumerators.
    static constexpr std::string_view kFormats[] = {"json", "markdown", "html", "csv", "summary"};
    check(kFormats[static_cast<int>(a->format)] == value_of(m, "format"), "the audit format is the matched one");
  } else if (const auto* d = std::get_if<DiffArgs>(&cli.command)) {
    check(d->old_file == value_of(m, "old_file") && d->new_file == value_of(m, "new_file") &&
              d->domain == value_of(m, "domain") && d->diff_url == maybe_value_of(m, "diff_url"),
          "the diff record holds the matched values");
  } else if (const auto* t = std::get_if<TrackArgs>(&cli.command)) {
    check(t->config == value_of(m, "config") && t->webhook == maybe_value_of(m, "webhook") &&
              t->concurrency == read_unsigned(value_of(m, "concurrency")) &&
              t->dry_run == (value_of(m, "dry_run") == "true"),
          "the track record holds the matched values");
  } else if (const auto* c = std::get_if<CrawlArgs>(&cli.command)) {
    // An absent limit in the matches must leave the record's limit empty. A present one must equal
    // its parsed number.
    const std::optional<std::string>& limit = maybe_value_of(m, "limit");
    check(c->input == value_of(m, "input") && c->offset == read_unsigned(value_of(m, "offset")) &&
              (limit ? c->limit == read_unsigned(*limit) : !c->limit),
          "the crawl record holds the matched values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> given = split_arguments(fuzz::as_text(data, size));
  // The check allows only two outcomes: the list is unchanged, or it is one longer with "audit" at
  // index 1 and every given argument shifted one place. The short-circuit makes sure argv[1]
  // exists before it is read.
  const std::vector<std::string> argv = detail::with_implicit_audit(given);
  check(argv == given || (argv.size() == given.size() + 1 && argv[1] == "audit" &&
                          std::equal(given.begin() + 1, given.end(), argv.begin() + 2) && argv[0] == given[0]),
        "the implicit audit only puts \"audit\" after the program", joined(argv));

  const ProgramSpec& spec = build_cli_command();
  const ParseOutcome outcome = parse_command_line(spec, argv);
  const std::string plain = outcome.text.render(false);
  const std::string coloured = outcome.text.render(true);
  // Arguments can be echoed back into the text, so an escape byte in the plain rendering is
  // tolerated only when some argument already held one.
  bool escape_given = false;
  for (const std::string& a : argv) escape_given = escape_given || a.find('\x1b') != std::string::npos;
  check(escape_given || plain.find('\x1b') == std::string::npos, "plain text holds no colour", plain);

  switch (outcome.kind) {
    case ParseOutcome::Kind::version:
      check(plain == std::string(spec.name) + " " + std::string(spec.version) + "\n", "the version line", plain);
      return 0;
    case ParseOutcome::Kind::help:
      check(plain.find("Usage:") != std::string::npos && plain.ends_with("\n"), "a help page has its usage", plain);
      return 0;
    case ParseOutcome::Kind::error:
      check(plain.find("Usage:") != std::string::npos, "an error shows the usage", plain);
      // A list holding only the program name is held to the usage check alone. Every longer one
      // must carry the error prefix and the closing hint.
      check(argv.size() < 2 || (plain.starts_with("error: ") && plain.ends_with("For more information, try '--help'.\n")),
            "an error has its frame", plain);
      return 0;
    case ParseOutcome::Kind::matched:
      break;
  }
  check(coloured == plain, "a match carries no text", coloured);
  const CommandSpec* command = command_named(spec, outcome.matches.subcommand);
  check(command != nullptr, "the match names a command", outcome.matches.subcommand);
  // Arguments that were not given still have an entry, which is what the lookups in written_back
  // and the field readers depend on.
  check(outcome.matches.values.size() == command->args.size(), "the match has one entry per argument",
        joined(argv));

  // A matched command line always becomes a record; a broken invariant
  // between the tables and the records throws and ends the run here.
  const Result<Cli> cli = parse_cli_command(outcome.matches);
  // The check's detail is the error text only when the parse failed. Otherwise it is empty, so the
  // error is never read from a successful result.
  check(cli.ok(), "a matched command line becomes a record", cli.ok() ? std::string_view() : cli.error());
  check_record(*cli, outcome.matches);

  // The original program name is reused, so the rewritten line differs from argv only in how the
  // matches are spelled.
  const std::vector<std::string> again = written_back(argv[0], *command, outcome.matches);
  const ParseOutcome reparsed = parse_command_line(spec, again);
  check(reparsed.kind == ParseOutcome::Kind::matched, "the matches written back parse",
        joined(again) + reparsed.text.render(false));
  // The whole values map is compared, which covers both the empty entries and the flags that were
  // left out when writing back.
  check(reparsed.matches.subcommand == outcome.matches.subcommand && reparsed.matches.values == outcome.matches.values,
        "the matches written back parse to the same matches", joined(again));
  return 0;
}
