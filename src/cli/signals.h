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
// A second signal stops a crawl or a track at once too: the sites in flight
// are abandoned. Run as the tool's own command line (the console script,
// `python -m korvex`) it ends the process, as the signal would by default.
//
// Inside any other program (one that calls run_cli, a notebook kernel, a
// worker of a process pool) the tool only delays the signal: once the
// command has stopped cleanly, its outputs whole, the signal goes on to the
// program's own disposition as though it came then. The default action ends
// the process by it (a pool's terminate() works), the interpreter's handler
// raises KeyboardInterrupt out of run_cli, a handler of the program's own
// runs. A signal that lands after the command's last look for a stop, while
// the guard still lives, goes on the same way. The tool's own command line
// ends with 128 + the signal instead.
//
// When the process begins to exit while commands run (a program that
// returns from main, or calls exit, with a crawl in one of its threads),
// every command stops at once and says nothing more, and the exit waits a
// bounded time for them to end, so that no thread of theirs is still inside
// libcurl, OpenSSL or the engine when exit tears those down.
//
// The handlers are the process's own only while a StopSignals lives; the
// ones found when it was made are put back when it goes, so a program that
// runs the tool inside itself (the Python module) keeps its own handlers. A
// signal found ignored stays ignored (a shell starts background jobs so, and
// they must not stop on the foreground's Ctrl-C), and handlers are installed
// from the process's main thread only: a command run on another thread runs
// without them, and the program keeps its signals.
//
// A child forked while commands run in other threads of the program starts
// clean: no command counts as running in it, nothing of the parent's
// command holds in it, and its handlers are the program's own.

#include <string>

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
  // Puts back the handlers found by the outermost guard and hands the stop
  // signals received on to them (see above).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal received while this guard lives, or 0; always 0
  // for a guard made off the main thread, which installed nothing, until
  // the process begins to exit (then SIGTERM, for every guard). Safe from
  // any thread.
  int received() const;

  // The command is known: from now on its rule governs, for this guard and
  // the ones it nests in. A guard made before the command is known (the
  // first step of a run, before its arguments are read) stops at once.
  void set_rule(StopRule rule);

  // Nonzero (as received()) once the command must stop at once, whatever
  // its rule: under the rule to stop at once, a stop signal; under the rule
  // to finish the work in flight, a second signal inside a host program;
  // under either, the process's exit. Safe from any thread.
  int at_once() const;

 private:
  // Installs the handlers under the outermost guard; whether this one did.
  bool install_handlers(StopRule rule);
  void take_host_stop();

  bool counted_ = false;  // made on the main thread, so one of the nested guards
};

// Marks the time, on the thread that makes it and while it lives, when a
// command that finishes its work in flight (crawl, track) has none yet: its
// inputs are read and its outputs opened before any site is handed out. A
// stop signal then ends that thread's waits at once (a list read from a
// FIFO no one writes, a census FIFO no one reads), as it would under the
// rule to stop at once. Never throws.
class NothingInFlight {
 public:
  NothingInFlight() noexcept;
  ~NothingInFlight();
  NothingInFlight(const NothingInFlight&) = delete;
  NothingInFlight& operator=(const NothingInFlight&) = delete;

 private:
  bool marked_ = false;
};

// Marks the calling thread, while this lives, as a worker of the command of
// the thread that started it, so that a stop which ends that command at
// once reaches the worker's waits too (its transfer in flight). Made first
// thing on the worker thread, with `of_guarded_command` as told on the
// starting thread. Never throws.
class GuardedWorker {
 public:
  explicit GuardedWorker(bool of_guarded_command) noexcept;
  ~GuardedWorker();
  GuardedWorker(const GuardedWorker&) = delete;
  GuardedWorker& operator=(const GuardedWorker&) = delete;

 private:
  bool listed_ = false;
};

// Whether the calling thread works for the command under the main thread's
// guard: the main thread, or one of its workers.
bool serves_guarded_command();

// Says that this process is the tool's own command line: a second stop
// signal then ends the process at once. Inside any other program it ends the
// command only. Called by the command-line entry before the command runs.
void act_as_command_line();

// For a program that hosts the tool and keeps a note of its own of the
// stop signals its handlers took (the interpreter does, to act on them
// later): `look` takes such a note and returns the signal, or 0. The
// outermost guard calls it on the main thread once its handlers are in, so
// a signal that came between the program's last look and then stops the
// command as one that came a moment later would. Set once; never called
// from a signal handler.
void set_host_stop_look(int (*look)());

// True once the process has begun to exit with commands running or not.
bool process_exiting();

// Stops every running command at once and waits, a bounded time, for each
// to end. Runs when the process begins to exit (an exit hook registered with
// the first guard); later calls return at once.
void stop_commands_for_exit();

// The first stop signal received under the living guard when that guard's
// rule is to stop at once and the caller is the thread
// that made it, or 0. For code that holds no guard of its own, deep inside
// an interactive command: a transfer, a read of standard input, a file
// write. Under a crawl or a track it is 0, so the work in flight finishes and
// the outputs are written whole, until a second signal inside a host program
// stops it at once: then it is the first signal for the guard's thread and
// its workers. Before any work is in flight (NothingInFlight) it is the first
// signal for the guard's thread. A command run on another thread than the guard's is not
// stopped by it. Once the process begins to exit it is nonzero (the signal,
// or SIGTERM) on every thread.
int stop_signal_received();

// The first stop signal received under the living guard of the main thread
// when the caller works for its command (the main thread, or one of its
// workers), whatever the guard's rule, or 0. After it no new request of the
// command starts: not a redirect hop, not the "www." retry. Under crawl and
// track the requests in flight still finish (stop_signal_received is 0
// there until the command must stop at once). Once the process begins to
// exit it is nonzero on every thread.
int stop_requested();

// "SIGINT" or "SIGTERM".
const char* stop_signal_name(int signal_number);

// "stopped by SIGINT" (or SIGTERM): what a step cut short by the signal
// fails with, and the end of the command's own stop line.
std::string stopped_by_text(int signal_number);

// Replacing a command's files cannot be taken back once the first one has
// changed, so the whole-file writer finishes the set whatever comes and the
// command's own result stands; "stopped" tells that nothing was written.
// The writer counts each set it begins to replace on the main thread (the
// only one a stop reaches), just before its last look for a stop, and takes
// the count back when that look found one. A stop that lands after it is not
// the command's outcome.
unsigned replacements_begun();
void begin_replacing();
void withdraw_replacing();

}  // namespace korvex::cli
