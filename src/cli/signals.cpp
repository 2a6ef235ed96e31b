#include "cli/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>

#include "cli/io.h"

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

std::mutex g_mu;  // guards the three below
int g_guards = 0;
struct sigaction g_previous[std::size(kStopSignals)];
bool g_replaced[std::size(kStopSignals)] = {};

// The process's first thread, the one a Python program's signal handlers
// belong to. A signal handler is process-wide: set from a worker thread of
// the program, it would take the program's Ctrl-C away.
bool on_main_thread() { return ::gettid() == ::getpid(); }

extern "C" void on_stop_signal(int signal_number) {
  int none = 0;
  if (g_received.compare_exchange_strong(none, signal_number)) return;
  // A second signal: the default action, which ends the process. The signal
  // is blocked while this handler runs, so it is delivered on return.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

StopSignals::StopSignals(StopRule rule) {
  if (!on_main_thread()) return;
  std::lock_guard lock(g_mu);
  counted_ = true;
  if (g_guards++ > 0) return;
  g_received.store(0);
  g_at_once.store(rule == StopRule::at_once);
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
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    g_replaced[i] = false;
    struct sigaction found {};
    if (sigaction(kStopSignals[i], nullptr, &found) != 0) continue;
    // Whoever started the process chose to ignore it (a shell does for a
    // job in the background): it stays ignored.
    if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
    g_replaced[i] = sigaction(kStopSignals[i], &action, &g_previous[i]) == 0;
  }
}

StopSignals::~StopSignals() {
  if (!counted_) return;
  std::lock_guard lock(g_mu);
  if (--g_guards > 0) return;
  // Outside every guard nothing is stopped: code that runs later in the same
  // process (another command of a program that hosts the tool) starts afresh.
  g_at_once.store(false);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
    if (g_replaced[i]) sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int StopSignals::received() const { return counted_ ? g_received.load(std::memory_order_relaxed) : 0; }

int stop_signal_received() {
  const int signal_number = g_received.load(std::memory_order_relaxed);
  if (signal_number == 0 || !g_at_once.load(std::memory_order_relaxed)) return 0;
  // Only guards of the main thread install handlers.
  return on_main_thread() ? signal_number : 0;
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

int report_stop(int signal_number) {
  (void)write_stderr("korvex: " + stopped_by_text(signal_number) + "\n");
  return 128 + signal_number;
}

}  // namespace korvex::cli
