#pragma once
// The tool's one fork handler. A child forked while commands run in other
// threads of a program (a notebook, a server's pre-fork worker, a pool that
// forks) has none of those threads: nothing they were doing, held or counted
// is true in it. Each piece of the tool that keeps state for a running
// command names how that state is forgotten, and the handler's list in
// after_fork.cpp calls each of them in the child, so a piece added later is
// added to that one list.
//
// The configuration memo of the core library keeps a fork hook of its own:
// it lies below the command line and knows nothing of it.

namespace korvex::cli {

// Registers the handler with the process, once; later calls return at once.
// Called by every piece before it first keeps state of a command (a guard
// for the stop signals, the HTTP set-up, a held store, a name lookup).
void watch_forks();

}  // namespace korvex::cli
