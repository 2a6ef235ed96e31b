#include "cli/workers.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "cli/io.h"
#include "cli/signals.h"
#include "util/thread_caches.h"

namespace korvex::cli {

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

namespace {

// What the started threads tell the caller: whether each could make its
// caches; and the caller's word that all have, after which they start
// their work. Until then no worker allocates while another makes its
// caches (see util/thread_caches.h). Neither allocates nor throws.
struct Readiness {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t reported = 0;
  std::size_t ready = 0;
  bool all_reported = false;

  void report(bool is_ready) {
    {
      std::lock_guard lock(mu);
      ++reported;
      if (is_ready) ++ready;
    }
    cv.notify_all();
  }

  void wait_for_all() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return all_reported; });
  }
};

// Whether the memory of one more thread's stack can be had now. The system
// refuses a thread with one code whether it lacks the memory for its stack
// or a limit on threads or processes was reached (RLIMIT_NPROC, the
// system's or a control group's count of tasks); room for the stack right
// after the refusal shows that the limit was the cause.
bool room_for_a_stack() {
  std::size_t size = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  void* stack = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  ::munmap(stack, size);
  return true;
}

}  // namespace

Result<Workers> start_workers(std::size_t count, const std::function<void()>& body,
                              const std::function<void()>& unready, std::FILE* err) {
  Workers workers;
  std::string refusal;
  bool thread_limit = false;  // the refusal was a limit on threads, not memory
  // Workers of the command that Ctrl-C stops are stopped with it.
  const bool of_guarded_command = serves_guarded_command();
  std::size_t started = 0;
  try {
    const auto readiness = std::make_shared<Readiness>();
    try {
      workers.threads.reserve(count);
      for (; started < count; ++started) {
        WorkerThread w;
        w.end_ = std::make_shared<WorkerEnd>(WorkerEnd::normal);
        // The thread writes its outcome before it ends; the join orders that
        // write before the read in join_worker.
        w.thread_ = std::thread([body, unready, readiness, end = w.end_, of_guarded_command] {
          // The thread's caches are made before its work can use up the
          // memory. Without them the thread runs nothing that may throw.
          if (!make_thread_caches()) {
            *end = WorkerEnd::stopped;
            readiness->report(false);
            if (unready) unready();
            return;
          }
          readiness->report(true);
          readiness->wait_for_all();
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
        // Room was reserved: the handle is kept without allocating.
        workers.threads.push_back(std::move(w));
      }
    } catch (const std::system_error& e) {
      // The system refused a thread: those after it would fare no better.
      refusal = e.what();
      thread_limit = e.code() == std::errc::resource_unavailable_try_again && room_for_a_stack();
    } catch (const std::bad_alloc&) {
      // No memory for the thread's handle or its state.
    }
    std::unique_lock lock(readiness->mu);
    readiness->cv.wait(lock, [&] { return readiness->reported == started; });
    workers.running = readiness->ready;
    readiness->all_reported = true;
    lock.unlock();
    readiness->cv.notify_all();
  } catch (const std::bad_alloc&) {
    // Not even the shared state could be made: no thread started.
  }
  for (std::size_t i = started; i < count; ++i)
    if (unready) unready();
  if (workers.running == count) return workers;
  // The system's own words when it refused a thread, after what they mean;
  // a thread that could not make its caches, or a handle that could not be
  // made, ran out of memory.
  const std::string why = (thread_limit ? "the system's limit on threads was reached" : "not enough memory") +
                          (refusal.empty() ? std::string() : " (" + refusal + ")");
  if (workers.running == 0) {
    for (WorkerThread& w : workers.threads) join_worker(w);
    return make_error("cannot start any of " + std::to_string(count) + " worker threads: " + why +
                      "; try a lower --concurrency");
  }
  write_stream(err, "only " + std::to_string(workers.running) + " of " + std::to_string(count) +
                        " worker threads could start: " + why + "; the run goes on with " +
                        std::to_string(workers.running) + "\n");
  return workers;
}

WorkerEnd join_worker(WorkerThread& worker) {
  if (worker.thread_.joinable()) worker.thread_.join();
  return worker.end_ ? *worker.end_ : WorkerEnd::normal;
}

}  // namespace korvex::cli
