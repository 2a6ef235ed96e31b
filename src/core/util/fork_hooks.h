#pragma once
// The library's one fork handler. A program that embeds korvex may fork
// while other threads of it analyse, crawl or look names up (a notebook, a
// server's pre-fork worker, a pool that forks): the child has none of those
// threads, so nothing they held or counted may carry over. Each piece that
// keeps such state registers three hooks here as the library loads: `hold`
// takes its lock before the fork, so the state is whole when the process is
// copied; `release` gives the lock back after it, in the parent and in the
// child; `forget` drops, in the child only, what belonged to the parent's
// threads and commands. Any of them may be null.
//
// The hooks run in one order, the order of the ranks below: `hold` in rank
// order before the fork; after it, in the parent `release` in the opposite
// order; in the child every `forget` in rank order while every lock is
// still held, then `release` in the opposite order.
//
// Save the library's initialisation (the first rank), no code waits for
// another of these locks, compiles a pattern or lets one go while it holds
// one of them, so the order is rarely what keeps a fork from deadlocking.
// It is chosen so that it would not: a piece whose holders may reach into
// another piece is taken before that one (a holder that meets a lock the
// fork has not taken yet goes on; one that meets a lock the fork took first
// would wait for the fork, and the fork for it).

namespace korvex {

enum class ForkRank {
  // What the library makes once per process (util/process_init.cpp): held
  // while the pieces make their objects, which compile patterns and make
  // the thread's storage, so a fork waits until they are done. First, so
  // that a holder finds every lock it reaches below open; nothing takes it
  // while holding another of these.
  process_init,
  // The configuration memo (config/loader.cpp): its lock guards the list of
  // loaded configurations, and the configurations own compiled patterns,
  // whose release enters the regex compiler. First, so that a holder that
  // reached the compiler would find it open.
  config_memo,
  // The HTTP set-up (cli/http_client.cpp): held while the TLS library,
  // libcurl and the trust store are set up; the child forgets the parent's
  // set-up, and refuses requests when threads were inside those libraries.
  http_setup,
  // The name resolver (cli/resolver.cpp): the list of its channels'
  // sockets is held, so that the child closes every one of them and starts
  // a channel of its own. Its holders (c-ares opening or closing a socket)
  // call only the C library; its requests look at the stop state while
  // they wait, so it comes before that.
  resolver,
  // The stop state (cli/signals.cpp): the guards alive, the workers of the
  // main thread's command, the program's own handlers. Its lock is taken
  // inside the waits of the pieces above (a look for a stop), and its
  // holders call nothing of the others.
  stop_state,
  // The regex compiler (util/regex.cpp): the regex library keeps a lock of
  // its own for compiled code and offers no fork hook, so the fork waits
  // until no thread is inside a compile or a release of code, and lets none
  // in until it is done. Its holders are inside the regex library, which
  // calls nothing of ours; anything that compiles or lets a pattern go under
  // another lock must find it open, so it is taken after every piece whose
  // holders may compile.
  regex_compiler,
  // The making of a thread's storage (util/thread_caches.cpp): threads
  // probe for memory and make their libraries' thread-local blocks one at
  // a time, under a lock; its holders call only the C library, and the
  // library's initialisation may make the thread's storage, so it is the
  // last lock taken.
  thread_storage,
  // The stores held for a run (cli/run_lock.cpp): no lock; the child closes
  // its copies of the locked descriptors, so a store's lock goes with the
  // parent's run.
  held_stores,
  count
};

struct ForkHooks {
  void (*hold)() = nullptr;
  void (*release)() = nullptr;
  void (*forget)() = nullptr;
};

// Registers the hooks of `rank`, one piece for each. Called from the
// initialiser of a constant at namespace scope in the piece's own file, so
// that it runs as the library loads, before any thread of ours. Whatever
// the order in which the library's files are initialised, the registry is
// ready (it needs no initialisation of its own). Returns false for a rank
// already taken.
bool register_fork_hooks(ForkRank rank, ForkHooks hooks) noexcept;

// Whether the handler was registered with the C library as the library
// loaded (it fails only for want of memory); init_library fails otherwise.
bool fork_handler_registered() noexcept;

}  // namespace korvex
