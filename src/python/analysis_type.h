#pragma once
// The Python class Analysis: one analysed robots.txt held by value.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "analysis/engine.h"

namespace korvex::py {

// Creates the class's type object, once per process, as the module is
// imported; it is kept for the life of the process, so that importing the
// module again reuses it. False with the Python error set when it cannot.
bool make_analysis_type();
// The type object (a borrowed reference), or nullptr before the module was
// imported.
PyObject* analysis_type();

// The record of an Analysis argument. Anything else raises TypeError (with
// the parameter note) and gives nullptr. A type object that cannot be made
// here is a broken invariant.
const Analysis* to_analysis(PyObject* obj, const char* param);

}  // namespace korvex::py
