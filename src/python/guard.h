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
#include <string>

#include "util/thread_caches.h"

namespace korvex::py {

// The panic exception class, created once per process.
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

}  // namespace korvex::py
