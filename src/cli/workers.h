#pragma once
// Worker threads of the crawl and track commands. A worker that stops on a
// broken invariant (an exception escaping its body) ends alone: its outcome
// says so, the command still joins it and goes on. A command never leaves a
// thread running behind it.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/result.h"

namespace korvex::cli {

enum class WorkerEnd { normal, stopped };

class WorkerThread;

// The workers of a run as started: every thread to join, and how many of
// them run the body.
struct Workers {
  std::vector<WorkerThread> threads;
  std::size_t running = 0;
};

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(WorkerThread&&) = default;
  WorkerThread& operator=(WorkerThread&&) = default;
  // A handle still joinable here would end the process; the commands join
  // every worker on every path, so this only backs that up.
  ~WorkerThread();

 private:
  friend Result<Workers> start_workers(std::size_t, const std::function<void()>&, const std::function<void()>&,
                                       std::FILE*);
  friend WorkerEnd join_worker(WorkerThread&);
  std::thread thread_;
  std::shared_ptr<WorkerEnd> end_;
};

// Starts `count` threads running `body` and waits until each has made its
// per-thread caches, so that the run knows how many take part before it
// changes anything. A thread the system refuses (no memory for its stack),
// or one whose caches cannot be made (memory has run out), takes no part:
// `unready` runs once for each such worker, on the thread that could not
// start or on the caller's, and must neither allocate nor throw. The run
// goes on with the others, and `err` is told once how many run. With none
// running the threads are joined and the failure names the memory and
// `--concurrency`.
Result<Workers> start_workers(std::size_t count, const std::function<void()>& body,
                              const std::function<void()>& unready, std::FILE* err);

// Waits for one worker and tells how it ended.
WorkerEnd join_worker(WorkerThread& worker);

}  // namespace korvex::cli
