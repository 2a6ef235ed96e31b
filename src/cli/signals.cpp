#include "cli/signals.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>

namespace korvex::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Written by the handler, read by the command's threads. A lock-free atomic
// is all a handler may touch besides the calls that are safe in one.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_mu;  // guards the two below
int g_guards = 0;
struct sigaction g_previous[std::size(kStopSignals)];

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

StopSignals::StopSignals() {
  std::lock_guard lock(g_mu);
  if (g_guards++ > 0) return;
  g_received.store(0);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  // Interrupted reads and writes go on: the command decides when to stop.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals() {
  std::lock_guard lock(g_mu);
  if (--g_guards > 0) return;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
}

int StopSignals::received() const { return stop_signal_received(); }

int stop_signal_received() { return g_received.load(std::memory_order_relaxed); }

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

}  // namespace korvex::cli
