#include "cli/workers.h"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "cli/signals.h"
#include "util/thread_caches.h"

namespace korvex::cli {

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

Result<std::vector<WorkerThread>> start_workers(std::size_t count, const std::function<void()>& body,
                                                const std::function<void()>& stop,
                                                const std::function<void()>& unready) {
  std::vector<WorkerThread> workers;
  std::string failure;
  // Workers of the command that Ctrl-C stops are stopped with it.
  const bool of_guarded_command = serves_guarded_command();
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // The slot first: a failure to grow the list then leaves no thread
      // without a handle.
      workers.emplace_back();
      WorkerThread& w = workers.back();
      w.end_ = std::make_shared<WorkerEnd>(WorkerEnd::normal);
      // The thread writes its outcome before it ends; the join orders that
      // write before the read in join_worker.
      w.thread_ = std::thread([body, unready, end = w.end_, of_guarded_command] {
        // The thread's caches are made before its work can use up the
        // memory. Without them the thread runs nothing that may throw.
        if (!make_thread_caches()) {
          *end = WorkerEnd::stopped;
          if (unready) unready();
          return;
        }
        try {
          const GuardedWorker guarded(of_guarded_command);
          body();
        } catch (abi::__forced_unwind&) {
          // A cancelled thread's unwinding goes on to its end; swallowing
          // it would abort the process.
          *end = WorkerEnd::stopped;
          throw;
        } catch (...) {
          *end = WorkerEnd::stopped;
        }
      });
    }
    return workers;
  } catch (const std::system_error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  stop();
  std::size_t started = 0;
  for (const WorkerThread& w : workers) started += w.thread_.joinable() ? 1 : 0;
  for (WorkerThread& w : workers) join_worker(w);
  return make_error("cannot start " + std::to_string(count) + " worker threads (" + std::to_string(started) +
                    " started): " + failure);
}

WorkerEnd join_worker(WorkerThread& worker) {
  if (worker.thread_.joinable()) worker.thread_.join();
  return worker.end_ ? *worker.end_ : WorkerEnd::normal;
}

}  // namespace korvex::cli
