#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "util/fork_hooks.h"
#include "util/process_init.h"

namespace korvex::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Written by the handler, read by the command's threads. A lock-free atomic
// is all a handler may touch besides the calls that are safe in one.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The rule of the outermost guard: whether a signal stops the work in
// flight too.
std::atomic<bool> g_at_once{false};
// A second signal inside a host program: the guard's command stops at once.
std::atomic<bool> g_second{false};
// Set by the command-line entry: a second signal ends the process.
std::atomic<bool> g_command_line{false};
// The process has begun to exit: every command stops at once.
std::atomic<bool> g_exiting{false};
// The main thread's command has nothing in flight yet: its waits end on the
// first signal.
std::atomic<bool> g_nothing_in_flight{false};
// Sets of files the main thread's commands have begun to replace.
std::atomic<unsigned> g_replacements_begun{0};
static_assert(std::atomic<bool>::is_always_lock_free);
// Guards alive on any thread: the commands the exit waits for.
std::atomic<int> g_running{0};
// The stop signals the handler took while the guards lived, one bit each
// (by their place in kStopSignals): handed on to the program's own handlers
// when the outermost guard goes.
std::atomic<unsigned> g_seen{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// What a command that the exit stops is stopped as: the signal a process
// is asked to end with.
constexpr int kExitSignal = SIGTERM;
// How long the exit waits for the running commands. A transfer sees the
// stop within about a second (libcurl calls the progress function at least
// that often) and an audit of a capped body takes less; a command that is
// still running after this is left to the exit.
constexpr auto kExitWait = std::chrono::seconds(5);

// Set by a program that hosts the tool: its own note of a stop signal taken
// before the command's handlers were in place.
std::atomic<int (*)()> g_host_stop_look{nullptr};

std::mutex g_mu;  // guards the four below
int g_guards = 0;
struct sigaction g_previous[std::size(kStopSignals)];
bool g_replaced[std::size(kStopSignals)] = {};

// The threads (by id) that work for the command under the main thread's
// guard. Made as the library initialises (not on first use, whose guard a
// fork could find held) and never destroyed: workers may outlive the exit's
// wait.
constinit MadeAtInit<std::vector<pid_t>> g_guarded_workers{"the list of guarded workers"};
std::vector<pid_t>& guarded_workers() { return *g_guarded_workers; }

void make_stop_state() {
  if (!g_guarded_workers.is_made()) g_guarded_workers.set(new std::vector<pid_t>());
}

[[maybe_unused]] const bool kStopStateInit = register_process_init(InitRank::stop_state, make_stop_state);

// The exit's hook is registered (see StopSignals). Under g_mu.
bool g_exit_hook = false;

// The process's first thread, the one a Python program's signal handlers
// belong to. A signal handler is process-wide: set from a worker thread of
// the program, it would take the program's Ctrl-C away.
bool on_main_thread() { return ::gettid() == ::getpid(); }

extern "C" void stop_commands_at_exit() { stop_commands_for_exit(); }

unsigned bit_of(int signal_number) {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (kStopSignals[i] == signal_number) return 1u << i;
  return 0;
}

extern "C" void on_stop_signal(int signal_number) {
  g_seen.fetch_or(bit_of(signal_number));
  int none = 0;
  if (g_received.compare_exchange_strong(none, signal_number)) return;
  // A second signal inside a program that runs the tool: the command stops
  // at once, and the program is left to live on.
  if (!g_command_line.load()) {
    g_second.store(true);
    return;
  }
  // A second signal to the command line: the default action, which ends the
  // process. The signal is blocked while this handler runs, so it is
  // delivered on return.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

// The tool's handler, as the rule wants it.
struct sigaction stop_action(StopRule rule) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  // A command that stops at once has a call the signal lands in return
  // (EINTR), so that its loop looks for the stop before it waits again; its
  // waits also look between short spells, so a signal that comes just
  // before a call is not lost either. Under crawl and track an interrupted
  // call goes on: the work in flight finishes.
  action.sa_flags = rule == StopRule::at_once ? 0 : SA_RESTART;
  return action;
}

// Puts back the handlers the outermost guard found, then hands each stop
// signal the command took on to them, as though it came now: the default
// action ends the process by it, the interpreter's handler raises
// KeyboardInterrupt once the command has returned, a program's own handler
// runs. A signal ignored at the start was never taken. The signals are held
// back meanwhile, so that one which lands between the command's last look
// and the handlers' return is taken by the tool's handler and handed on, or
// waits for the program's: none is lost. The tool's own command line has
// made the stop its exit code (128 + the signal) and hands nothing on.
// The caller holds g_mu.
void hand_back_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (g_replaced[i]) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  const unsigned seen = g_seen.exchange(0);
  if (!g_command_line.load()) {
    // The first one first; raised on this thread, each waits until the
    // mask is put back.
    const int first = g_received.load();
    if ((seen & bit_of(first)) != 0) raise(first);
    for (int s : kStopSignals)
      if (s != first && (seen & bit_of(s)) != 0) raise(s);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The state above is whole across a fork: its lock is held while the process
// is copied.
void hold_stop_state() { g_mu.lock(); }
void release_stop_state() { g_mu.unlock(); }

// In the child, with the lock held. The child has none of the parent's
// threads: it starts as the program was before any command, with no command
// running (its exit waits for none), nobody listed as a worker, no stop
// received, nothing of the parent's command's progress, and the program's
// own handlers. It is not the tool's own command line either: that one
// never forks.
void forget_parents_stop_state() {
  g_running.store(0);
  g_guards = 0;
  if (g_guarded_workers.is_made()) guarded_workers().clear();
  g_received.store(0);
  g_second.store(false);
  g_at_once.store(false);
  g_seen.store(0);
  g_nothing_in_flight.store(false);
  g_replacements_begun.store(0);
  g_exiting.store(false);
  g_command_line.store(false);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (g_replaced[i]) sigaction(kStopSignals[i], &g_previous[i], nullptr);
    g_replaced[i] = false;
  }
}

[[maybe_unused]] const bool kStopStateForkHooks = register_fork_hooks(
    ForkRank::stop_state,
    {.hold = hold_stop_state, .release = release_stop_state, .forget = forget_parents_stop_state});

}  // namespace

StopSignals::StopSignals(StopRule rule) {
  // The exit's hook, registered with the first command. Exit hooks run last
  // in, first out: one that OpenSSL registered when something else set it up
  // earlier (a program that imported its ssl module) runs after this one, and
  // the tool sets OpenSSL up without one. The interpreter's exit ends with
  // the C library's exit, so this one hook serves a program that ends either
  // way.
  {
    // Under the lock that a fork holds, so that a child never finds the
    // registration half done.
    std::lock_guard lock(g_mu);
    if (!g_exit_hook) g_exit_hook = std::atexit(stop_commands_at_exit) == 0;
  }
  g_running.fetch_add(1);
  if (!on_main_thread()) return;
  if (install_handlers(rule)) take_host_stop();
}

bool StopSignals::install_handlers(StopRule rule) {
  std::lock_guard lock(g_mu);
  counted_ = true;
  if (g_guards++ > 0) return false;
  g_received.store(0);
  g_second.store(false);
  g_seen.store(0);
  g_at_once.store(rule == StopRule::at_once);
  const struct sigaction action = stop_action(rule);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    g_replaced[i] = false;
    struct sigaction found {};
    if (sigaction(kStopSignals[i], nullptr, &found) != 0) continue;
    // Whoever started the process chose to ignore it (a shell does for a
    // job in the background): it stays ignored.
    if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
    g_replaced[i] = sigaction(kStopSignals[i], &action, &g_previous[i]) == 0;
  }
  return true;
}

void StopSignals::set_rule(StopRule rule) {
  if (!counted_) return;
  std::lock_guard lock(g_mu);
  g_at_once.store(rule == StopRule::at_once);
  const struct sigaction action = stop_action(rule);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (g_replaced[i]) sigaction(kStopSignals[i], &action, nullptr);
}

// A signal that came after the program's last look and before the handlers
// above were in place went to the program's own handler: the interpreter's
// only notes it, to act on it when the command returns, hours later for a
// crawl. Looked for once the handlers are in, it is taken as the handler
// would have taken it, and handed back with the others as the command ends.
// Not under the lock: the look waits for the interpreter.
void StopSignals::take_host_stop() {
  if (int (*const look)() = g_host_stop_look.load(); look != nullptr)
    if (const int signal_number = look(); bit_of(signal_number) != 0) on_stop_signal(signal_number);
}

StopSignals::~StopSignals() {
  if (counted_) {
    std::lock_guard lock(g_mu);
    if (--g_guards == 0) {
      // Outside every guard nothing is stopped: code that runs later in the
      // same process (another command of a program that hosts the tool)
      // starts afresh.
      g_at_once.store(false);
      g_second.store(false);
      hand_back_signals();
    }
  }
  g_running.fetch_sub(1);
}

int StopSignals::received() const {
  if (counted_)
    if (const int signal_number = g_received.load(std::memory_order_relaxed); signal_number != 0)
      return signal_number;
  return g_exiting.load(std::memory_order_relaxed) ? kExitSignal : 0;
}

int StopSignals::at_once() const {
  if (g_exiting.load(std::memory_order_relaxed)) return received();
  if (!counted_) return 0;
  const int signal_number = g_received.load(std::memory_order_relaxed);
  if (signal_number == 0) return 0;
  return g_at_once.load(std::memory_order_relaxed) || g_second.load(std::memory_order_relaxed) ? signal_number : 0;
}

NothingInFlight::NothingInFlight() noexcept {
  // Only the main thread's command is reached by a signal.
  if (!on_main_thread() || g_nothing_in_flight.exchange(true)) return;
  marked_ = true;
}

NothingInFlight::~NothingInFlight() {
  if (marked_) g_nothing_in_flight.store(false);
}

GuardedWorker::GuardedWorker(bool of_guarded_command) noexcept {
  if (!of_guarded_command) return;
  std::lock_guard lock(g_mu);
  try {
    guarded_workers().push_back(::gettid());
    listed_ = true;
  } catch (const std::bad_alloc&) {
    // Unlisted, the worker still stops after its site in flight; failing
    // here would lose the worker before it took any part in its command.
  }
}

GuardedWorker::~GuardedWorker() {
  if (!listed_) return;
  std::lock_guard lock(g_mu);
  std::vector<pid_t>& workers = guarded_workers();
  const auto it = std::find(workers.begin(), workers.end(), ::gettid());
  if (it == workers.end()) return;
  *it = workers.back();
  workers.pop_back();
}

bool serves_guarded_command() {
  if (on_main_thread()) return true;
  std::lock_guard lock(g_mu);
  const std::vector<pid_t>& workers = guarded_workers();
  return std::find(workers.begin(), workers.end(), ::gettid()) != workers.end();
}

unsigned replacements_begun() { return g_replacements_begun.load(); }

void begin_replacing() {
  if (on_main_thread()) g_replacements_begun.fetch_add(1);
}

void withdraw_replacing() {
  if (on_main_thread()) g_replacements_begun.fetch_sub(1);
}

void set_host_stop_look(int (*look)()) { g_host_stop_look.store(look); }

void act_as_command_line() { g_command_line.store(true); }

bool process_exiting() { return g_exiting.load(); }

void stop_commands_for_exit() {
  if (g_exiting.exchange(true)) return;
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_running.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

int stop_signal_received() {
  if (g_exiting.load(std::memory_order_relaxed)) return kExitSignal;
  const int signal_number = g_received.load(std::memory_order_relaxed);
  if (signal_number == 0) return 0;
  // Only guards of the main thread install handlers.
  if (g_at_once.load(std::memory_order_relaxed)) return on_main_thread() ? signal_number : 0;
  if (g_nothing_in_flight.load(std::memory_order_relaxed) && on_main_thread()) return signal_number;
  if (!g_second.load(std::memory_order_relaxed)) return 0;
  return serves_guarded_command() ? signal_number : 0;
}

int stop_requested() {
  if (g_exiting.load(std::memory_order_relaxed)) return kExitSignal;
  const int signal_number = g_received.load(std::memory_order_relaxed);
  if (signal_number == 0) return 0;
  // A signal of a command that has ended stops nothing later.
  std::lock_guard lock(g_mu);
  if (g_guards == 0) return 0;
  if (on_main_thread()) return signal_number;
  const std::vector<pid_t>& workers = guarded_workers();
  return std::find(workers.begin(), workers.end(), ::gettid()) != workers.end() ? signal_number : 0;
}

const char* stop_signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

std::string stopped_by_text(int signal_number) { return std::string("stopped by ") + stop_signal_name(signal_number); }

}  // namespace korvex::cli
