#pragma once
// The module's functions, each a built-in function bound to the module.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace korvex::py {

// Their definitions, in the order the module adds them. The definitions live
// as long as the process, as the function objects made from them require.
std::span<PyMethodDef> module_functions();

}  // namespace korvex::py
