#pragma once
// Worker threads of the crawl and track commands. A worker that stops on a
// broken invariant (an exception escaping its body) ends alone: its outcome
// says so, the command still joins it and goes on. A command never leaves a
// thread running behind it.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/result.h"

namespace korvex::cli {

enum class WorkerEnd { normal, stopped };

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(WorkerThread&&) = default;
  WorkerThread& operator=(WorkerThread&&) = default;
  // A handle still joinable here would end the process; the commands join
  // every worker on every path, so this only backs that up.
  ~WorkerThread();

 private:
  friend Result<std::vector<WorkerThread>> start_workers(std::size_t, const std::function<void()>&,
                                                         const std::function<void()>&, const std::function<void()>&);
  friend WorkerEnd join_worker(WorkerThread&);
  std::thread thread_;
  std::shared_ptr<WorkerEnd> end_;
};

// Starts `count` threads running `body`. When the system refuses a thread,
// calls `stop` (which must make the running bodies end soon), joins the
// threads already started and fails with a message naming the count.
//
// Each thread makes its per-thread caches first. A thread whose caches
// cannot be made (memory has run out) runs `unready` instead of `body` and
// ends as stopped; `unready` must neither allocate nor throw, since such a
// thread may not even be able to throw.
Result<std::vector<WorkerThread>> start_workers(std::size_t count, const std::function<void()>& body,
                                                const std::function<void()>& stop,
                                                const std::function<void()>& unready);

// Waits for one worker and tells how it ended.
WorkerEnd join_worker(WorkerThread& worker);

}  // namespace korvex::cli
