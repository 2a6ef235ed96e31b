#include "util/process_init.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "util/fork_hooks.h"

namespace korvex {
namespace {

constexpr std::size_t kRanks = static_cast<std::size_t>(InitRank::count);

// Constant-initialised: a piece's file initialised before this one finds
// the registry ready.
using MakeFunction = void (*)();
constinit MakeFunction g_make[kRanks] = {};
constinit bool g_made[kRanks] = {};  // under g_init_mu
constinit std::atomic<bool> g_all_made{false};
constinit pthread_mutex_t g_init_mu = PTHREAD_MUTEX_INITIALIZER;

class InitLock {
 public:
  InitLock() noexcept { pthread_mutex_lock(&g_init_mu); }
  ~InitLock() { pthread_mutex_unlock(&g_init_mu); }
  InitLock(const InitLock&) = delete;
  InitLock& operator=(const InitLock&) = delete;
};

// Taken across a fork: a fork waits until the functions under way are done,
// so a child finds each object made or not begun, and the lock free.
void hold_init() { pthread_mutex_lock(&g_init_mu); }
void release_init() { pthread_mutex_unlock(&g_init_mu); }

[[maybe_unused]] const bool kInitForkHooks =
    register_fork_hooks(ForkRank::process_init, {.hold = hold_init, .release = release_init});

}  // namespace

bool register_process_init(InitRank rank, void (*make)()) noexcept {
  const auto i = static_cast<std::size_t>(rank);
  if (i >= kRanks || g_make[i] != nullptr) return false;
  // As the library loads, on one thread, before any call of init_library.
  g_make[i] = make;
  return true;
}

void init_library() {
  if (g_all_made.load(std::memory_order_acquire)) return;
  // A library that cannot keep its locks whole across a fork is not set up.
  if (!fork_handler_registered()) throw std::bad_alloc();
  const InitLock lock;
  for (std::size_t i = 0; i < kRanks; ++i) {
    if (g_make[i] == nullptr || g_made[i]) continue;
    g_make[i]();
    g_made[i] = true;
  }
  g_all_made.store(true, std::memory_order_release);
}

namespace detail {

void used_before_init(const char* what) noexcept {
  std::fprintf(stderr, "korvex: %s was used before the library was initialised (init_library)\n", what);
  std::abort();
}

}  // namespace detail
}  // namespace korvex
