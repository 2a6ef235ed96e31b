#pragma once
// A command's end by a stop signal, as the tool reports it: the stop line on
// standard error and the exit code. Above both the stop state (signals.h)
// and the writers (io.h), which the stop line goes through.

#include <utility>

#include "cli/signals.h"
#include "util/result.h"

namespace korvex::cli {

// Writes "korvex: stopped by SIGINT" (or SIGTERM) and a line end on standard
// error and returns the exit code of a command the signal stopped,
// 128 + the signal. Once the process is exiting nothing is written.
int report_stop(int signal_number);

// Runs an interactive command (audit, diff) under a guard that stops it at
// once. Once a stop signal came, the command's own outcome, a failure the
// signal caused (a transfer cut short) included, gives way to the stop line
// and 128 + the signal, unless the command had begun to replace its files
// by then: they are complete, and its own outcome stands.
template <typename Run>
Result<int> run_stopping_at_once(Run&& run) {
  const StopSignals signals(StopRule::at_once);
  const unsigned replaced_before = replacements_begun();
  Result<int> outcome = std::forward<Run>(run)();
  if (const int signal_number = signals.at_once(); signal_number != 0 && replacements_begun() == replaced_before)
    return report_stop(signal_number);
  return outcome;
}

}  // namespace korvex::cli
