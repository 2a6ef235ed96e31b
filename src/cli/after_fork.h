#pragma once
// The tool's one fork handler. A child forked while commands run in other
// threads of a program (a notebook, a server's pre-fork worker, a pool that
// forks) has none of those threads: nothing they were doing, held or counted
// is true in it. Each piece of the tool that keeps state for a running
// command names how that state is forgotten, and the handler's list in
// after_fork.cpp calls each of them in the child, so a piece added later is
// added to that one list.
//
// Two pieces of the core library keep fork hooks of their own, since they
// lie below the command line and know nothing of it: the configuration
// memo (its lock taken across a fork) and the regex library's compiler
// (a fork waits until no thread is inside it). Like this handler, they are
// registered as the library loads.

namespace korvex::cli {

// Does nothing: the handler is registered as the library loads, before any
// of its threads run. Called by every piece that keeps state of a command
// (a guard for the stop signals, the HTTP set-up, a held store, a name
// lookup), so that every program holding such a piece holds the handler.
void watch_forks();

}  // namespace korvex::cli
