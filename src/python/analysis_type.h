#pragma once
// The Python class Analysis: one analysed robots.txt held by value.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "analysis/engine.h"

namespace korvex::py {

// The class's type object, created the first time it is needed and kept for
// the life of the process, so that importing the module again reuses it.
// Returns a borrowed reference, or nullptr with the Python error set.
PyObject* analysis_type();

// The record of an Analysis argument. Anything else raises TypeError (with
// the parameter note) and gives nullptr. A type object that cannot be made
// here is a broken invariant.
const Analysis* to_analysis(PyObject* obj, const char* param);

}  // namespace korvex::py
