#include "python/run_cli.h"

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/io.h"
#include "cli/run.h"
#include "cli/signals.h"
#include "python/args.h"
#include "python/guard.h"

namespace korvex::py {
namespace {

constexpr const char* kRunCliNames[] = {"argv"};
constexpr Params kRunCli{"run_cli", kRunCliNames};

// Running out of memory, in the run or while taking its arguments from
// Python, fails the command like any other failure of the tool, with exit
// code 2 (exit code 1 would read as a finding): this is the one place that
// says so. The line goes through the tool's writer for standard error,
// which allocates nothing, and the code is one of the small integers the
// interpreter keeps, so nothing is allocated.
PyObject* out_of_memory() {
  cli::write_stream(stderr, "korvex: out of memory\n");
  return PyLong_FromLong(2);
}

// A Ctrl-C that the interpreter's handler took after its last look and
// before the command's own handlers were in place is only noted, for the
// interpreter's next look: after the whole run. Looked for once those
// handlers are in (on the main thread, the interpreter lock held), it
// becomes the command's stop, and goes back to the interpreter's handler
// with the command's other stops as the run ends. The interpreter offers
// such a look for SIGINT only.
int take_noted_interrupt() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const int noted = PyOS_InterruptOccurred() != 0 ? SIGINT : 0;
  PyGILState_Release(state);
  return noted;
}

// The run, from its stop guard on. Nothing in it touches a Python object
// while the lock is released: the argument list is already a vector of
// engine strings. An exception is carried across the lock (see guard.h),
// where the guard turns it into the panic exception.
PyObject* run_guarded(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The command's stop handlers are the first thing the call does, before
  // its arguments are converted: from here on a stop signal, whoever sends
  // it, is the tool's, stops the command at once, and goes on to the
  // program's handlers as the call returns.
  const cli::StopSignals stops(cli::StopRule::at_once);
  // One that came before them is the program's: its handler runs now
  // (KeyboardInterrupt, or the program's own) rather than after a whole
  // crawl.
  if (PyErr_CheckSignals() < 0) return nullptr;
  PyObject* bound[1];
  if (!bind_fast(kRunCli, args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::vector<std::string>> argv;
  try {
    argv = to_argument_list(bound[0], "argv");
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (!argv) {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
    PyErr_Clear();
    return out_of_memory();
  }

  bool out_of_memory_in_run = false;
  const int code = unlocked([&] {
    try {
      return cli::run_cli(*argv);
    } catch (const std::bad_alloc&) {
      out_of_memory_in_run = true;  // what the run held is released by now
      return 2;
    }
  });
  if (out_of_memory_in_run) return out_of_memory();
  return PyLong_FromLong(code);
}

PyObject* run_cli(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  cli::set_host_stop_look(take_noted_interrupt);
  PyObject* result = guard<PyObject*>(nullptr, [&] { return run_guarded(args, nargs, kwnames); });
  // The stop signals the command took were handed on to the program's
  // handlers as its guard went: the interpreter's run here, on the main
  // thread, so that KeyboardInterrupt (or whatever the program's handler
  // raises) leaves run_cli itself.
  if (result != nullptr && PyErr_CheckSignals() < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyMethodDef kRunCliDef = {
    "run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_cli)), METH_FASTCALL | METH_KEYWORDS,
    "run_cli(argv)\n--\n\nRuns the command-line tool with `argv` (program name first) and returns\n"
    "its exit code. The GIL is released, so other Python threads keep running."};

// Arenas of the C library's allocator a process of the tool's own may have.
// Each thread that allocates otherwise gets one, up to eight per core, and
// each reserves 64 MiB of address space: under a cap on the address space,
// as batch schedulers set, a crawl's workers and name lookups would use it up
// with reservations alone. Inside a program that hosts the tool, the
// allocator is the program's to tune (MALLOC_ARENA_MAX).
constexpr int kCommandLineArenas = 8;

PyObject* as_command_line(PyObject*, PyObject*) {
  cli::act_as_command_line();
  // Taken only while the process has few arenas yet, as the command line
  // has when it starts.
  (void)mallopt(M_ARENA_MAX, kCommandLineArenas);
  Py_RETURN_NONE;
}

PyMethodDef kAsCommandLineDef = {"_as_command_line", as_command_line, METH_NOARGS,
                                 "_as_command_line()\n--\n\nFor the command-line entry: a second stop signal "
                                 "ends the process."};

}  // namespace

PyMethodDef* run_cli_definition() { return &kRunCliDef; }

PyMethodDef* as_command_line_definition() { return &kAsCommandLineDef; }

}  // namespace korvex::py
