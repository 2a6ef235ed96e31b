/*
 * Wraps the C allocation functions so that each null result for a nonzero request is counted on
 * the calling thread's FailedAllocations, held in that thread's cache. Counting uses find, so a
 * thread that has not made its cache counts nothing. Two global flags separately record whether
 * any allocation passed through the wrappers between begin_allocation_watch and
 * end_allocation_watch.
 */
#include "cli/allocation_count.h"

#include <cstdlib>
#include <cstring>

#include "util/thread_caches.h"

namespace korvex::cli {
namespace {

const ThreadCache<FailedAllocations> g_failed;

std::atomic<bool> g_watching{false};
std::atomic<bool> g_watch_saw{false};

// What every allocation through the functions passes: `p` is its result,
// `failed` whether it failed.
template <typename T>
T* counted(T* p, bool failed) noexcept {
  if (g_watching.load(std::memory_order_relaxed)) g_watch_saw.store(true);
  if (failed) count_failed_allocation();
  return p;
}

}  // namespace

void FailedAllocations::add() noexcept {
  count_.fetch_add(1, std::memory_order_relaxed);
  // A null tally means this thread works for no other; otherwise the failure also goes to the
  // tally that those threads read.
  if (std::atomic<std::uint64_t>* tally = tally_.load(std::memory_order_relaxed))
    tally->fetch_add(1, std::memory_order_relaxed);
}

FailedAllocations& failed_allocations_here() { return g_failed.get(); }

FailedAllocations* failed_allocations_if_made() noexcept { return g_failed.find(); }

void count_failed_allocation() noexcept {
  if (FailedAllocations* mine = g_failed.find()) mine->add();
}

void begin_allocation_watch() noexcept {
  // Cleared before watching starts, so an allocation seen in an earlier watch is not reported by
  // this one.
  g_watch_saw.store(false);
  g_watching.store(true);
}

bool end_allocation_watch() noexcept {
  g_watching.store(false);
  return g_watch_saw.load();
}

void* counting_malloc(std::size_t size) {
  void* p = std::malloc(size);
  // A zero-size request may legitimately return null, so only a null for a nonzero size counts as
  // a failure.
  return counted(p, p == nullptr && size != 0);
}

void* counting_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  return counted(p, p == nullptr && count != 0 && size != 0);
}

void* counting_realloc(void* old, std::size_t size) {
  void* p = std::realloc(old, size);
  return counted(p, p == nullptr && size != 0);
}

char* counting_strdup(const char* text) {
  char* p = ::strdup(text);
  return counted(p, p == nullptr);
}

void counting_free(void* p) { std::free(p); }

void* counting_tls_malloc(std::size_t size, const char*, int) { return counting_malloc(size); }

void* counting_tls_realloc(void* old, std::size_t size, const char*, int) { return counting_realloc(old, size); }

void counting_tls_free(void* p, const char*, int) { std::free(p); }

}  // namespace korvex::cli
