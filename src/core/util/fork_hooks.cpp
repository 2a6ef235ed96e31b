#include "util/fork_hooks.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace korvex {
namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(ForkRank::count);

// The registry is constant-initialised (zeros and a mutex with a constant
// constructor): a piece's file initialised before this one finds it ready.
enum : int { kFree, kWriting, kReady };
constinit std::atomic<int> g_state[kRanks] = {};
constinit ForkHooks g_hooks[kRanks] = {};

// Two threads that fork at once run these handlers one after the other: the
// hooks a fork held are the ones it gives back.
constinit std::mutex g_forking;
constinit ForkHooks g_held[kRanks] = {};

extern "C" void hold_before_fork() {
  g_forking.lock();
  for (std::size_t i = 0; i < kRanks; ++i) {
    g_held[i] = g_state[i].load(std::memory_order_acquire) == kReady ? g_hooks[i] : ForkHooks{};
    if (g_held[i].hold != nullptr) g_held[i].hold();
  }
}

void release_held() {
  for (std::size_t i = kRanks; i-- > 0;)
    if (g_held[i].release != nullptr) g_held[i].release();
  g_forking.unlock();
}

extern "C" void release_in_parent() { release_held(); }

extern "C" void forget_in_child() {
  for (const ForkHooks& hooks : g_held)
    if (hooks.forget != nullptr) hooks.forget();
  release_held();
}

// The library's one registration with the C library, made as the library
// loads; the pieces' hooks may be registered before or after it, as their
// files are initialised, since the handlers read the registry only when a
// fork comes. Fails only for want of memory, which init_library reports.
const bool g_handler = pthread_atfork(hold_before_fork, release_in_parent, forget_in_child) == 0;

}  // namespace

bool fork_handler_registered() noexcept { return g_handler; }

bool register_fork_hooks(ForkRank rank, ForkHooks hooks) noexcept {
  const auto i = static_cast<std::size_t>(rank);
  if (i >= kRanks) return false;
  int free = kFree;
  if (!g_state[i].compare_exchange_strong(free, kWriting)) return false;
  g_hooks[i] = hooks;
  g_state[i].store(kReady, std::memory_order_release);
  return true;
}

}  // namespace korvex
