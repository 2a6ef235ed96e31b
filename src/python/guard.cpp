#include "python/guard.h"

#include <cstdio>
#include <cstdlib>

namespace korvex::py {

namespace {

// Made as the module is imported and kept for the life of the process, like
// the type object of Analysis; set under the interpreter lock.
PyObject* g_panic_type = nullptr;

}  // namespace

bool make_panic_exception_type() {
  if (g_panic_type == nullptr)
    g_panic_type = PyErr_NewExceptionWithDoc("korvex._korvex.PanicException",
                                             "A broken internal invariant of korvex; not meant to be caught.",
                                             PyExc_BaseException, nullptr);
  return g_panic_type != nullptr;
}

PyObject* panic_exception_type() { return g_panic_type; }

void raise_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) {
    std::fprintf(stderr, "korvex: a broken invariant escaped the interface boundary: %s\n",
                 message.c_str());
    std::abort();
  }
  PyErr_SetString(type, message.c_str());
}

}  // namespace korvex::py
