#include "cli/after_fork.h"

#include <pthread.h>

#include "cli/http_client.h"
#include "cli/resolver.h"
#include "cli/run_lock.h"
#include "cli/signals.h"

namespace korvex::cli {
namespace {

// The locks whose state must be whole in the child are taken across the
// fork, so the child finds them free and what they guard consistent.
// Taken in this order, given back in the other.
extern "C" void before_fork() {
  hold_stop_state_for_fork();
  hold_http_setup_for_fork();
}

extern "C" void after_fork_in_parent() {
  release_http_setup_after_fork();
  release_stop_state_after_fork();
}

// Every piece of state kept for a running command, each forgotten in the
// child by one call (with the locks above still held, then given back):
// - the stop signals (signals.cpp): the guards alive and the commands the
//   exit waits for, the workers of the main thread's command, the signals
//   received and which of them to hand on, the rule in force, the program's
//   own handlers put back, "nothing in flight yet", the sets of files begun
//   to be replaced, "the process is exiting", "this is the tool's own
//   command line";
// - the HTTP set-up (http_client.cpp): the parent's TLS set-up is
//   forgotten, and the count of threads inside libcurl or the TLS library
//   becomes the child's verdict: a child forked while any was refuses every
//   request, since locks those threads held stay held in it for good;
// - the name resolver (resolver.cpp): the parent's channel, its sockets
//   (closed here) and its queries; no lock of it crosses the fork;
// - the stores held for a run (run_lock.cpp): the child closes its copies,
//   so the lock goes with the parent's run.
extern "C" void after_fork_in_child() {
  forget_parents_stop_state();
  forget_parents_requests();
  forget_parents_resolver();
  close_held_in_child();
  release_http_setup_after_fork();
  release_stop_state_after_fork();
}

// Registered as the library loads, before any of its threads run: made
// later, from some thread's first command, the registration could meet a
// fork under way, and the child would find the guard of that first call
// held for good.
[[maybe_unused]] const bool kRegistered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

void watch_forks() {
  // The handler is registered as this file is loaded; this call only keeps
  // it in every program that keeps such state.
}

}  // namespace korvex::cli
