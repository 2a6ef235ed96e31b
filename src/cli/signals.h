#pragma once
// Ctrl-C (SIGINT) and SIGTERM while a command runs. The first one asks the
// command to stop; how soon depends on the command's rule:
//
// - at once (audit, diff): the transfer in flight is aborted, standard input
//   is no longer waited for, nothing more is written, and the command ends
//   with "korvex: stopped by SIGINT" (or SIGTERM) and 128 + the signal;
// - after the work in flight (crawl, track): no new site is handed out, the
//   sites in flight finish, the outputs are closed, and the command exits
//   128 + the signal.
//
// A second signal ends the process at once, as the signal would by default.
//
// The handlers are the process's own only while a StopSignals lives; the
// ones found when it was made are put back when it goes, so a program that
// runs the tool inside itself (the Python module) keeps its own handlers. A
// signal found ignored stays ignored (a shell starts background jobs so, and
// they must not stop on the foreground's Ctrl-C), and handlers are installed
// from the process's main thread only: a command run on another thread runs
// without them, and the program keeps its signals.

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "util/result.h"

namespace korvex::cli {

enum class StopRule {
  at_once,
  after_work_in_flight,
};

class StopSignals {
 public:
  // Installs the handlers (the outermost of nested guards does, on the main
  // thread only) and forgets any signal received under an earlier guard.
  explicit StopSignals(StopRule rule = StopRule::at_once);
  // Puts back the handlers found by the outermost guard.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal received while this guard lives, or 0; always 0
  // for a guard made off the main thread, which installed nothing. Safe from
  // any thread.
  int received() const;

 private:
  bool counted_ = false;  // made on the main thread, so one of the nested guards
};

// The first stop signal received under the living guard when that guard's
// rule is to stop at once and the caller is the thread
// that made it, or 0. For code that holds no guard of its own, deep inside
// an interactive command: a transfer, a read of standard input, a file
// write. Under a crawl or a track it is 0, so the work in flight finishes and
// the outputs are written whole; a command run on another thread than the
// guard's is not stopped by it.
int stop_signal_received();

// "SIGINT" or "SIGTERM".
const char* stop_signal_name(int signal_number);

// "stopped by SIGINT" (or SIGTERM): what a step cut short by the signal
// fails with, and the end of the command's own stop line.
std::string stopped_by_text(int signal_number);

// Writes "korvex: stopped by SIGINT" (or SIGTERM) and a line end on standard
// error and returns the exit code of a command the signal stopped,
// 128 + the signal.
int report_stop(int signal_number);

// Replacing a command's files cannot be taken back once the first one has
// changed, so the whole-file writer finishes the set whatever comes and the
// command's own result stands; "stopped" tells that nothing was written.
// The writer counts each set it begins to replace on the main thread (the
// only one a stop reaches), just before its last look for a stop, and takes
// the count back when that look found one. A stop that lands after it is not
// the command's outcome.
namespace detail {
inline std::atomic<unsigned> g_replacements_begun{0};
inline bool on_main_thread() { return ::gettid() == ::getpid(); }
}  // namespace detail

inline unsigned replacements_begun() { return detail::g_replacements_begun.load(); }
inline void begin_replacing() {
  if (detail::on_main_thread()) detail::g_replacements_begun.fetch_add(1);
}
inline void withdraw_replacing() {
  if (detail::on_main_thread()) detail::g_replacements_begun.fetch_sub(1);
}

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
  if (const int signal_number = signals.received(); signal_number != 0 && replacements_begun() == replaced_before)
    return report_stop(signal_number);
  return outcome;
}

}  // namespace korvex::cli
