#include "util/thread_caches.h"

#include <exception>

namespace korvex {
namespace {

// Zero before any constructor runs, so makers in any file register in any
// order during static initialisation (which runs on one thread).
constinit const ThreadCacheMaker* makers = nullptr;

}  // namespace

ThreadCacheMaker::ThreadCacheMaker(void (*make)()) noexcept : make_(make), next_(makers) { makers = this; }

void prepare_thread_caches() {
  // The runtime keeps the exceptions in flight in thread-local storage of
  // its own, first touched by the first throw: an out-of-memory throw must
  // not be what allocates it. The query is declared pure, so its answer is
  // kept, or the call would be left out.
  [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
  for (const ThreadCacheMaker* m = makers; m != nullptr; m = m->next_) m->make_();
}

}  // namespace korvex
