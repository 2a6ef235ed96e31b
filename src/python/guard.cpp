#include "python/guard.h"

#include <cstdio>
#include <cstdlib>

namespace korvex::py {

PyObject* panic_exception_type() {
  // Kept for the life of the process, like the type object of Analysis.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "korvex._korvex.PanicException",
      "A broken internal invariant of korvex; not meant to be caught.", PyExc_BaseException,
      nullptr);
  return type;
}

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
