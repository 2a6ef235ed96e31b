#pragma once
// Per-thread caches, made when a thread starts its work, in a way that can
// fail only as an allocation does, never by ending the process.
//
// The module is loaded at run time, and glibc ends the whole process when a
// loaded library's thread-local storage cannot be allocated on a thread's
// first touch of it ("cannot allocate memory for thread-local data"), or
// when a thread-local object's destructor cannot be registered at its
// construction ("failed to register TLS destructor"). So the caches are not
// thread-local objects: every thread gets one block holding all of them,
// allocated as any object is, reached through a thread-specific key and freed
// by that key's destructor when the thread ends. A thread that calls in
// repeatedly (a Python thread using the module) keeps its block between
// calls.
//
// Each thread that runs engine code makes its block, and the thread-local
// storage of every library loaded at run time (the C++ runtime's holds the
// exception being thrown; others are touched by their libraries' code,
// even by their destructors as the process exits), with
// `make_thread_caches` before its work, while memory is still to be had; a
// thread that cannot is told so without an exception, which the runtime
// could not throw on such a thread.

#include <cstddef>
#include <new>
#include <type_traits>

namespace korvex {

namespace detail {

// One kind of cache: its place in every thread's block. Registered while
// the module is initialised, before any block exists.
class ThreadCacheSlot {
 public:
  ThreadCacheSlot(std::size_t size, std::size_t align, void (*make)(void*) noexcept,
                  void (*unmake)(void*) noexcept) noexcept;
  ThreadCacheSlot(const ThreadCacheSlot&) = delete;
  ThreadCacheSlot& operator=(const ThreadCacheSlot&) = delete;

  // The cache of the calling thread; makes the thread's block when it has
  // none yet. Throws std::bad_alloc when the block cannot be made.
  void* of_this_thread() const;
  // The cache of the calling thread, or null when it has no block.
  void* if_made() const noexcept;

 private:
  friend struct SlotList;
  std::size_t offset_ = 0;
  void (*make_)(void*) noexcept;
  void (*unmake_)(void*) noexcept;
  const ThreadCacheSlot* next_ = nullptr;
};

}  // namespace detail

// A per-thread cache of type T, meant for a constant at namespace scope in
// the cache's own file. T starts empty: its default constructor neither
// allocates nor throws; what it grows to is freed when the thread ends.
template <typename T>
class ThreadCache {
  static_assert(std::is_nothrow_default_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  ThreadCache() noexcept
      : slot_(sizeof(T), alignof(T), [](void* at) noexcept { ::new (at) T(); },
              [](void* at) noexcept { static_cast<T*>(at)->~T(); }) {}

  // This thread's cache. Throws std::bad_alloc only on a thread that has not
  // made its caches yet and cannot.
  T& get() const { return *static_cast<T*>(slot_.of_this_thread()); }
  // This thread's cache, or null on a thread that has not made its caches;
  // for callers that must not throw.
  T* find() const noexcept { return static_cast<T*>(slot_.if_made()); }

 private:
  detail::ThreadCacheSlot slot_;
};

// Makes the calling thread's caches, and the thread-local storage of the
// libraries loaded at run time that the thread does not hold yet. Cheap once done; called at
// the start of each worker thread and at each entry from outside.
// False when memory ran out: nothing is thrown then, and the thread must not
// throw either, nor run engine code.
[[nodiscard]] bool make_thread_caches() noexcept;

// The same, for a caller that goes on by throwing std::bad_alloc.
void prepare_thread_caches();

}  // namespace korvex
