#include "cli/run.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/arg_parser.h"
#include "cli/audit.h"
#include "cli/crawl/crawl.h"
#include "cli/definition.h"
#include "cli/diff_command.h"
#include "cli/io.h"
#include "cli/local_failure.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "cli/track/track.h"
#include "util/process_init.h"
#include "util/thread_caches.h"

namespace korvex::cli {

namespace detail {

std::vector<std::string> with_implicit_audit(std::span<const std::string> argv) {
  std::vector<std::string> out(argv.begin(), argv.end());
  if (out.size() < 2) return out;
  const std::string_view first = out[1];
  if (is_command_name(build_cli_command(), first)) return out;
  if (!first.starts_with("-") || first == "--print-default-config") out.insert(out.begin() + 1, "audit");
  return out;
}

}  // namespace detail

int run_cli(std::span<const std::string> argv) {
  // The stop is watched from the first instant, before the arguments are
  // read: a signal that comes before the command is known stops it before
  // it begins. Once it is known, its own rule governs.
  StopSignals signals(StopRule::at_once);
  // Before any file is opened, so that none becomes a standard stream.
  open_closed_standard_streams();
  // This thread's caches are made before the command can use up the memory.
  prepare_thread_caches();
  // What the library makes once per process, made already where the module
  // was imported; out of memory here is the command's "out of memory".
  init_library();
  const std::vector<std::string> args = detail::with_implicit_audit(argv);
  // The tool's one line for a failure, and its exit code.
  const auto fail = [](const std::string& message) {
    (void)write_stderr("korvex: " + message + "\n");
    return 2;
  };
  const ProgramSpec& spec = build_cli_command();
  ParseOutcome parsed = parse_command_line(spec, args);
  switch (parsed.kind) {
    case ParseOutcome::Kind::help:
    case ParseOutcome::Kind::version:
      // Help that did not reach its reader (a closed stream, a full disk)
      // fails like any other output of the tool.
      if (Result<void> w = write_stdout(parsed.text); !w) return fail("standard output: " + w.error());
      return 0;
    case ParseOutcome::Kind::error:
      (void)write_stderr(parsed.text);
      return 2;
    case ParseOutcome::Kind::matched:
      break;
  }

  Result<Cli> cli = parse_cli_command(parsed.matches);
  if (!cli) {
    const std::string program = program_display_name(args, spec.name);
    (void)write_stderr(parser_error(spec, program, parsed.matches.subcommand, cli.error()));
    return 2;
  }

  // From here on the command's own rule governs, its set-up (the TLS
  // library, the trust store) included. The command's guard nests in this
  // one.
  const bool stops_at_once =
      std::holds_alternative<AuditArgs>(cli->command) || std::holds_alternative<DiffArgs>(cli->command);
  signals.set_rule(stops_at_once ? StopRule::at_once : StopRule::after_work_in_flight);
  if (const int signal_number = signals.received(); signal_number != 0) return report_stop(signal_number);
  Result<int> outcome = make_error("");
  try {
    outcome = std::visit(
        [](const auto& command) -> Result<int> {
          using T = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<T, AuditArgs>) {
            return audit_command(command);
          } else if constexpr (std::is_same_v<T, DiffArgs>) {
            return diff_command(command);
          } else if constexpr (std::is_same_v<T, TrackArgs>) {
            return track_command(command);
          } else {
            return crawl_command(command);
          }
        },
        cli->command);
  } catch (const LocalFailure& e) {
    // A request that failed on this side (the CA store, the TLS library)
    // fails the command, as running out of memory does.
    outcome = make_error(e.what());
  }
  if (!outcome) return fail(outcome.error());
  return *outcome;
}

}  // namespace korvex::cli
