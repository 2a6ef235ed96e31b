#pragma once
// Ctrl-C (SIGINT) and SIGTERM during the long commands, crawl and track. The
// first one asks the command to stop: it hands out no new site, lets the
// sites in flight finish, closes its outputs and exits 128 + the signal. A
// second one ends the process at once, as the signal would by default.
//
// The handlers are the process's own only while a StopSignals lives; the
// ones found when it was made are put back when it goes, so a program that
// runs the tool inside itself (the Python module) keeps its own handlers.

namespace korvex::cli {

class StopSignals {
 public:
  // Installs the handlers (the outermost of nested guards does) and forgets
  // any signal received under an earlier guard.
  StopSignals();
  // Puts back the handlers found by the outermost guard.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal received while a guard lives, or 0. Safe from any
  // thread.
  int received() const;
};

// The first stop signal received under the living guard (or the last one),
// or 0. What `StopSignals::received` tells, for code that holds no guard of
// its own, such as a transfer or a file write deep inside a command.
int stop_signal_received();

// "SIGINT" or "SIGTERM".
const char* stop_signal_name(int signal_number);

}  // namespace korvex::cli
