#pragma once
// Per-thread caches are made when a thread starts its work, not on their
// first use deep inside it. The module is loaded at run time, so glibc
// allocates its thread-local storage (and registers each thread-local
// destructor) on a thread's first touch of it, and ends the whole process
// ("cannot allocate memory for thread-local data") when that allocation
// fails. A cache first touched in the middle of a run that has used up its
// memory would abort the process where every other allocation failure
// becomes an orderly "out of memory". So each per-thread cache registers a
// function that touches it, and every thread that runs engine code calls
// `prepare_thread_caches` before its work, while memory is still to be had.

namespace korvex {

// Registers a function that touches one per-thread cache of the calling
// thread (constructing it, allocating nothing beyond the cache's empty
// shell). Meant for a constant at namespace scope in the cache's own file.
class ThreadCacheMaker {
 public:
  explicit ThreadCacheMaker(void (*make)()) noexcept;
  ThreadCacheMaker(const ThreadCacheMaker&) = delete;
  ThreadCacheMaker& operator=(const ThreadCacheMaker&) = delete;

 private:
  friend void prepare_thread_caches();
  void (*make_)();
  const ThreadCacheMaker* next_;
};

// Makes every registered per-thread cache of the calling thread, and the
// C++ runtime's own per-thread state (where a thrown exception is kept).
// Cheap once done; called at the start of each worker thread and at each
// entry from outside.
void prepare_thread_caches();

}  // namespace korvex
