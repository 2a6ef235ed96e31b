#pragma once
// The allocation functions korvex hands the C libraries whose shortages it
// must tell from a site's failure (libcurl, the TLS library, the resolver's
// c-ares), and the counts they keep.
//
// Each allocation that fails is counted on the thread that asked for it, in
// a count that only grows: a request reads its own thread's count before
// and after its transfer, and what another thread met tells nothing of it.
// A thread that works for others (the resolver's, which serves every
// thread's lookups) also adds its failures to a tally those others read.
// The counts live with the thread's caches (util/thread_caches.h), never in
// thread-local storage, which a loaded module cannot allocate safely.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvex::cli {

class FailedAllocations {
 public:
  // Failures counted on this thread so far.
  std::uint64_t now() const noexcept { return count_.load(std::memory_order_relaxed); }
  // Counts one failure, and adds it to the tally this thread works for.
  void add() noexcept;
  // From now on, each failure of this thread also goes to `tally`.
  void work_for(std::atomic<std::uint64_t>* tally) noexcept { tally_.store(tally, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::atomic<std::uint64_t>*> tally_{nullptr};
};

// The calling thread's count. Throws std::bad_alloc only on a thread that has
// not made its caches and cannot.
FailedAllocations& failed_allocations_here();
// The same, or null on a thread that has not made its caches.
FailedAllocations* failed_allocations_if_made() noexcept;
// Counts, on the calling thread, a failure the system gave as a shortage
// (ENOMEM) where a library allocated for korvex.
void count_failed_allocation() noexcept;

// Whether an allocation passed through the functions below while watched:
// how the set-up learns whether a library it set up allocates through them
// (it does not when the host program set the library up first).
void begin_allocation_watch() noexcept;
bool end_allocation_watch() noexcept;

// The functions, in the forms the libraries take: libcurl's five, c-ares's
// three, the TLS library's three.
void* counting_malloc(std::size_t size);
void* counting_calloc(std::size_t count, std::size_t size);
void* counting_realloc(void* old, std::size_t size);
char* counting_strdup(const char* text);
void counting_free(void* p);
void* counting_tls_malloc(std::size_t size, const char* file, int line);
void* counting_tls_realloc(void* old, std::size_t size, const char* file, int line);
void counting_tls_free(void* p, const char* file, int line);

}  // namespace korvex::cli
