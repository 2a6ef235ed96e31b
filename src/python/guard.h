#pragma once
// Every entry point runs inside `guard`: a C++ exception escaping the body is a
// broken invariant and becomes the module's panic exception, which derives
// from BaseException so that `except Exception` handlers do not swallow it.
// Running out of memory is no broken invariant: a failed allocation anywhere
// in the body becomes MemoryError, which callers know how to handle, and the
// interpreter goes on as before.
//
// A thread may also end in the middle of the body: the interpreter ends a
// daemon thread that takes the interpreter lock back while the process is
// finalising by unwinding its stack (a forced unwind, as pthread_exit and
// cancellation do). That unwinding must reach the thread's start, so the
// guard lets it through, and neither the guard nor the entry points around
// it are noexcept: unwinding through a noexcept frame, or ending a catch-all
// without rethrowing it, aborts the whole process.
//
// The calling thread may be new to the engine (a Python thread that only
// renders), so its per-thread caches are made on the way in, before the body
// can use up the memory.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "util/thread_caches.h"

namespace korvex::py {

// Creates the panic exception class, once per process, as the module is
// imported; false with the Python error set when it cannot.
bool make_panic_exception_type();
// The panic exception class, or null before the module was imported.
PyObject* panic_exception_type();

// Sets the panic exception with `message`; aborts when even that fails.
void raise_panic(const std::string& message);

template <typename Ret, typename Body>
Ret guard(Ret on_error, Body&& body) {
  // Without its caches the thread cannot run the body, nor even throw.
  if (!make_thread_caches()) {
    PyErr_NoMemory();
    return on_error;
  }
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown exception");
  }
  return on_error;
}

// Runs `work` with the interpreter lock released and returns its result, so
// other Python threads run meanwhile. `work` touches no Python object: it
// reads engine values only (an instance's record, which nothing changes after
// the constructor, or values the caller converted before). An exception is
// carried across the lock and rethrown once the lock is held again. A
// thread's forced unwinding is never held back: while the process finalises,
// taking the lock back can itself end the thread that way (see above).
template <typename Work>
auto unlocked(Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> outcome;
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  try {
    outcome.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

}  // namespace korvex::py
