#include "util/thread_caches.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))
#include <elf.h>
#include <link.h>
#define KORVEX_PROBE_RUNTIME_TLS 1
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
// The C++ runtime is loaded at run time with the module, so the C library
// gives it its thread-local block (where the exception being thrown is
// kept) on a thread's first touch, from malloc, and ends the process when
// that allocation fails. The blocks of the same size allocated and freed by
// this thread just before are where that allocation finds its memory (the
// thread's own cache of freed blocks, or its arena's): so probes that
// succeed make the touch succeed, and a probe that fails leaves the runtime
// untouched. Several of them, and one large enough for the thread's cache
// of freed blocks should that not be made yet: the thread may share its
// arena with others, who could take a single freed block first.
struct RuntimeTls {
  const void* code;        // an address inside the runtime
  std::size_t bytes = 0;   // what the C library asks malloc for; 0 when nothing is missing
};

int find_runtime_tls(dl_phdr_info* info, std::size_t, void* data) {
  auto& runtime = *static_cast<RuntimeTls*>(data);
  const auto code = reinterpret_cast<ElfW(Addr)>(runtime.code);
  bool holds_code = false;
  const ElfW(Phdr)* tls = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_TLS) tls = &ph;
    if (ph.p_type == PT_LOAD && code >= info->dlpi_addr + ph.p_vaddr && code < info->dlpi_addr + ph.p_vaddr + ph.p_memsz)
      holds_code = true;
  }
  if (!holds_code) return 0;
  if (tls != nullptr && info->dlpi_tls_data == nullptr) {
    // Alignments beyond malloc's are met by allocating that much more.
    runtime.bytes = tls->p_memsz + (tls->p_align > alignof(std::max_align_t) ? tls->p_align : 0);
  }
  return 1;
}

constexpr std::size_t kProbes = 8;
constexpr std::size_t kLargeProbe = 4096;

bool make_runtime_tls() noexcept {
  RuntimeTls runtime{reinterpret_cast<const void*>(&abi::__cxa_get_globals)};
  // Looked up first, touched after: no allocation under the loader's lock.
  dl_iterate_phdr(find_runtime_tls, &runtime);
  if (runtime.bytes > 0) {
    // Called through pointers the compiler cannot see through: an
    // allocation freed unused is otherwise left out.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void (*volatile release)(void*) = std::free;
    void* probes[kProbes + 1] = {};
    std::size_t made = 0;
    probes[made] = allocate(kLargeProbe);
    while (probes[made] != nullptr && ++made <= kProbes) probes[made] = allocate(runtime.bytes);
    for (std::size_t p = 0; p < made; ++p) release(probes[p]);
    if (made <= kProbes) return false;
  }
  // Declared constant, so its answer is kept, or the call would be left out.
  [[maybe_unused]] abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
  return true;
}
#else
bool make_runtime_tls() noexcept {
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
  return detail::make_runtime_tls() && detail::block_of_this_thread() != nullptr;
}

void prepare_thread_caches() {
  if (!make_thread_caches()) throw std::bad_alloc();
}

}  // namespace korvex
