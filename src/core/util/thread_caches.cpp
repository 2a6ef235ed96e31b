#include "util/thread_caches.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>

#include "util/fork_hooks.h"

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#include <elf.h>
#include <link.h>
#define KORVEX_PROBE_RUNTIME_TLS 1
// The C library's entry for a thread's block of a loaded module, which it
// makes on the thread's first call (the processor ABI's own name).
extern "C" void* __tls_get_addr(void* index);
#endif

namespace korvex {
namespace detail {

// The slots in registration order, and the size of a block holding them.
// Zero before any constructor runs, so slots in any file register in any
// order during static initialisation (which runs on one thread).
struct SlotList {
  static constinit inline const ThreadCacheSlot* first = nullptr;
  static constinit inline const ThreadCacheSlot** last = &first;
  static constinit inline std::size_t block_size = 0;
  static constinit inline std::size_t block_align = alignof(std::max_align_t);

  static std::size_t place(std::size_t size, std::size_t align) noexcept {
    block_align = std::max(block_align, align);
    const std::size_t offset = (block_size + align - 1) / align * align;
    block_size = offset + size;
    return offset;
  }

  static void unmake(void* block) noexcept {
    for (const ThreadCacheSlot* s = first; s != nullptr; s = s->next_) s->unmake_(static_cast<char*>(block) + s->offset_);
    ::operator delete(block, std::align_val_t(block_align));
  }

  static void* make() noexcept {
    void* block = ::operator new(std::max<std::size_t>(block_size, 1), std::align_val_t(block_align), std::nothrow);
    if (block == nullptr) return nullptr;
    for (const ThreadCacheSlot* s = first; s != nullptr; s = s->next_) s->make_(static_cast<char*>(block) + s->offset_);
    return block;
  }
};

namespace {

// The key of each thread's block; its destructor frees the block of a
// thread that ends. Made once per process; setting it later allocates
// nothing for the first keys of a process and at worst fails with ENOMEM.
pthread_key_t block_key;
std::atomic<bool> have_key{false};
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void make_key() {
  if (pthread_key_create(&block_key, SlotList::unmake) == 0) have_key.store(true, std::memory_order_release);
}

// The calling thread's block, or null when it has none yet.
void* existing_block() noexcept {
  return have_key.load(std::memory_order_acquire) ? pthread_getspecific(block_key) : nullptr;
}

void* block_of_this_thread() noexcept {
  if (pthread_once(&key_once, make_key) != 0 || !have_key.load(std::memory_order_acquire)) return nullptr;
  if (void* block = pthread_getspecific(block_key)) return block;
  void* block = SlotList::make();
  if (block == nullptr) return nullptr;
  if (pthread_setspecific(block_key, block) != 0) {
    SlotList::unmake(block);
    return nullptr;
  }
  return block;
}

#ifdef KORVEX_PROBE_RUNTIME_TLS
// The libraries loaded at run time with the module (the C++ runtime, and
// others some of whose code uses thread-local storage: the TLS libraries'
// random number state, their destructors run at exit) get their
// thread-local blocks from the C library on a thread's first touch, from
// malloc, and it ends the process when that allocation fails. That touch
// may come anywhere: on the first throw, or in a library's destructor as
// the process exits, with the memory used up. So a thread makes all of them
// at once before its work: blocks of the same sizes allocated and freed by
// this thread just before are where those allocations find their memory
// (the thread's own cache of freed blocks, or its arena's), so probes that
// succeed make the touches succeed, and a probe that fails leaves them
// untouched. Several probes of each size, and one large enough for the
// thread's cache of freed blocks should that not be made yet: the thread
// may share its arena with others, who could take a single freed block
// first. One more is of the size of the thread's table of blocks, which
// grows when more modules were loaded since the thread started.
//
// A thread the C library could not give an arena of its own (its heap's
// reservation refused under a cap on the address space) gets each
// allocation mapped apart and unmapped again when freed: its probes then
// show only that the pages were to be had, and another thread may take
// them before the touch. So threads probe and touch one at a time, and the
// threads korvex starts do so before any of them starts its work.
pthread_mutex_t g_making_tls = PTHREAD_MUTEX_INITIALIZER;

// Taken across a fork, so that a child forked while a thread of the parent
// made its storage finds the lock free for its own threads.
void lock_tls_for_fork() { pthread_mutex_lock(&g_making_tls); }
void unlock_tls_after_fork() { pthread_mutex_unlock(&g_making_tls); }

[[maybe_unused]] const bool kTlsForkHooks =
    register_fork_hooks(ForkRank::thread_storage, {.hold = lock_tls_for_fork, .release = unlock_tls_after_fork});

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

struct MissingTls {
  std::size_t module = 0;  // the module's index in the thread's table
  std::size_t bytes = 0;   // what the C library asks malloc for
};

// Looked up in one pass over the loaded modules, touched after: no
// allocation under the loader's lock. A pass sees at most kMaxMissing
// modules; those beyond are left to the next one.
constexpr std::size_t kMaxMissing = 16;

struct TlsCensus {
  MissingTls missing[kMaxMissing];
  std::size_t count = 0;
  bool more = false;             // modules beyond kMaxMissing lack their block
  std::size_t highest_module = 0;
};

int find_missing_tls(dl_phdr_info* info, std::size_t, void* data) {
  auto& census = *static_cast<TlsCensus*>(data);
  if (info->dlpi_tls_modid == 0) return 0;
  census.highest_module = std::max(census.highest_module, info->dlpi_tls_modid);
  if (info->dlpi_tls_data != nullptr) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS) continue;
    if (census.count == kMaxMissing) {
      census.more = true;
      return 0;
    }
    // Alignments beyond malloc's are met by allocating that much more.
    census.missing[census.count++] = {info->dlpi_tls_modid,
                                      ph.p_memsz + (ph.p_align > alignof(std::max_align_t) ? ph.p_align : 0)};
    return 0;
  }
  return 0;
}

constexpr std::size_t kProbes = 8;
constexpr std::size_t kLargeProbe = 4096;
// The C library's table of a thread's blocks: two header entries, one per
// module index and this many spare, each of two pointers.
constexpr std::size_t kTableSpare = 14;

// Probes for the touches of `census`, and makes them when all succeed.
bool make_missing_tls(const TlsCensus& census) noexcept {
  // Called through pointers the compiler cannot see through: an allocation
  // freed unused is otherwise left out.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  void (*volatile release)(void*) = std::free;
  void* probes[2 + kMaxMissing * kProbes] = {};
  std::size_t made = 0;
  bool all = true;
  auto probe = [&](std::size_t bytes) {
    if (!all) return;
    probes[made] = allocate(bytes);
    if (probes[made] == nullptr) all = false;
    else ++made;
  };
  probe(kLargeProbe);
  probe((2 + census.highest_module + kTableSpare) * 2 * sizeof(void*));
  for (std::size_t m = 0; m < census.count; ++m)
    for (std::size_t p = 0; p < kProbes; ++p) probe(census.missing[m].bytes);
  for (std::size_t p = 0; p < made; ++p) release(probes[p]);
  if (!all) return false;
  for (std::size_t m = 0; m < census.count; ++m) {
    TlsIndex index{census.missing[m].module, 0};
    [[maybe_unused]] void* volatile block = __tls_get_addr(&index);
  }
  return true;
}

bool make_loaded_tls() noexcept {
  pthread_mutex_lock(&g_making_tls);
  const std::unique_ptr<pthread_mutex_t, int (*)(pthread_mutex_t*)> unlock(&g_making_tls, pthread_mutex_unlock);
  // Each pass makes the blocks it found, so the next finds others; bounded
  // all the same, should the loader keep reporting a block as missing.
  for (int pass = 0; pass < 64; ++pass) {
    TlsCensus census;
    dl_iterate_phdr(find_missing_tls, &census);
    if (census.count > 0 && !make_missing_tls(census)) return false;
    if (!census.more) break;
  }
  return true;
}
#else
bool make_loaded_tls() noexcept {
  // The runtime keeps the exceptions in flight in thread-local storage of
  // its own, first touched by the first throw: an out-of-memory throw must
  // not be what allocates it. The query is declared pure, so its answer is
  // kept, or the call would be left out.
  [[maybe_unused]] const volatile int in_flight = std::uncaught_exceptions();
  return true;
}
#endif

}  // namespace

ThreadCacheSlot::ThreadCacheSlot(std::size_t size, std::size_t align, void (*make)(void*) noexcept,
                                 void (*unmake)(void*) noexcept) noexcept
    : offset_(SlotList::place(size, align)), make_(make), unmake_(unmake) {
  *SlotList::last = this;
  SlotList::last = &next_;
}

void* ThreadCacheSlot::of_this_thread() const {
  void* block = existing_block();
  if (block == nullptr) {
    // A thread that came in without making its caches first.
    if (!make_thread_caches()) throw std::bad_alloc();
    block = existing_block();
  }
  return static_cast<char*>(block) + offset_;
}

void* ThreadCacheSlot::if_made() const noexcept {
  void* block = existing_block();
  return block == nullptr ? nullptr : static_cast<char*>(block) + offset_;
}

}  // namespace detail

bool make_thread_caches() noexcept {
  if (detail::existing_block() != nullptr) return true;
  return detail::make_loaded_tls() && detail::block_of_this_thread() != nullptr;
}

void prepare_thread_caches() {
  if (!make_thread_caches()) throw std::bad_alloc();
}

}  // namespace korvex
