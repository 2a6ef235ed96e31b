#pragma once
// What the library makes once per process (fixed patterns, word sets and
// marker tables, the English dictionary, the configuration memo, the
// command line's shared state) is made as it initialises, never on first
// use: a function-local `static` is made under a guard that a fork can
// copy while another thread is inside it, and the child's own first use
// then waits on that guard for good. Nor is it made by an initialiser at
// namespace scope, whose failure (an allocation) would end the process.
//
// Each piece that keeps such objects registers one function here as the
// library loads (from the initialiser of a constant at namespace scope in
// its own file, as with util/fork_hooks.h), and `init_library` runs them
// all, in the order of the ranks below: the Python module as it is
// imported, the command line as it starts, and every program of the
// project's own (tests, benchmarks, fuzz targets) first thing in main. A
// failure is reported there: std::bad_alloc for want of memory (the
// module's MemoryError, the command's "out of memory"), another exception
// for anything else (the module's ImportError); the next call tries again
// the functions that have not run yet.
//
// The objects are allocated on the heap and never destroyed, so no
// exit-time destructor races a thread still reading them. Reading one
// before the library was initialised is a fault of the program that embeds
// it: `MadeAtInit` reports it and ends the process rather than making the
// object there and then.

#include <atomic>

namespace korvex {

enum class InitRank {
  // The regex library's match and compile contexts (util/regex.cpp): every
  // pattern below is compiled with them.
  regex_contexts,
  // The root case map of the Unicode library (util/unicode.cpp).
  case_map,
  // The empty text handed out by reference (util/empty_text.cpp).
  empty_text,
  // The "C" numeric locale and the built-in English dictionary
  // (i18n/locale.cpp).
  messages,
  // The patterns and word sets that find addresses and domain names in
  // free text (url/text_patterns.cpp).
  text_patterns,
  // The configuration memo (config/loader.cpp).
  config_memo,
  // The parser's marker tables (parser/diagnostics.cpp).
  parser_markers,
  // The reconnaissance's fixed host patterns (recon/hosts.cpp).
  host_patterns,
  // The shared English locale of every analysis (analysis/engine.cpp).
  english_locale,
  // The command line's list of guarded workers (cli/signals.cpp).
  stop_state,
  // The name resolver's state (cli/resolver.cpp).
  resolver,
  count
};

// Registers the function that makes `rank`'s objects, one piece for each.
// Called as the library loads; returns false for a rank already taken.
bool register_process_init(InitRank rank, void (*make)()) noexcept;

// Runs every registered function that has not run yet, in rank order, one
// caller at a time (the lock is held across a fork, so a child never finds
// it taken). Cheap once all have run. Throws what a function throws; those
// after it are left for the next call.
void init_library();

namespace detail {
[[noreturn]] void used_before_init(const char* what) noexcept;
}  // namespace detail

// One object made by a piece's init function, used by any thread after it
// (a const T for what is only read).
// Constant-initialised and trivially destroyed, so it is ready before any
// code of the library runs and nothing of it is undone at exit.
template <typename T>
class MadeAtInit {
 public:
  constexpr explicit MadeAtInit(const char* what) noexcept : what_(what) {}
  MadeAtInit(const MadeAtInit&) = delete;
  MadeAtInit& operator=(const MadeAtInit&) = delete;

  T& operator*() const noexcept {
    T* made = made_.load(std::memory_order_acquire);
    if (made == nullptr) [[unlikely]]
      detail::used_before_init(what_);
    return *made;
  }
  T* operator->() const noexcept { return &**this; }

  // For the init function: takes `made` (from new) for good. A second
  // call leaves the first object in place and frees nothing.
  void set(T* made) noexcept {
    T* none = nullptr;
    made_.compare_exchange_strong(none, made, std::memory_order_acq_rel);
  }
  bool is_made() const noexcept { return made_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<T*> made_{nullptr};
  const char* what_;
};

}  // namespace korvex
