#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "cli/os_error.h"
#include "util/fork_hooks.h"

namespace korvex::cli {

namespace {

// The descriptors of the stores this process holds, each plus one (0: a free
// place). The lock belongs to the open file, which a forked child shares:
// the child closes its copies (close_held_in_child), so that a program that
// forks while a run holds its store (a child that lives on, a server's
// worker) leaves the store free once the run ends.
std::atomic<int> g_held[8];

void note_held(int fd) {
  for (std::atomic<int>& place : g_held) {
    int free = 0;
    if (place.compare_exchange_strong(free, fd + 1)) return;
  }
  // More stores at once than places (runs on many threads of a program):
  // such a one is still held for the run, only not closed in a child.
}

void close_held_in_child() {
  for (std::atomic<int>& place : g_held)
    if (const int fd = place.exchange(0) - 1; fd >= 0) ::close(fd);
}

[[maybe_unused]] const bool kHeldStoresForkHooks =
    register_fork_hooks(ForkRank::held_stores, {.forget = close_held_in_child});

}  // namespace

int close_held(int fd) {
  for (std::atomic<int>& place : g_held) {
    int mine = fd + 1;
    if (place.compare_exchange_strong(mine, 0)) break;
  }
  return ::close(fd);
}

Result<void> hold_for_run(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      note_held(fd);
      return {};
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return make_error(path + ": " + std::string(kStoreInUse));
    if (error == ENOLCK || error == EINVAL || error == EOPNOTSUPP) return {};
    return make_error(path + ": " + os_error_text(error));
  }
}

}  // namespace korvex::cli
