#pragma once
// The module function run_cli: the command-line tool run inside the
// interpreter, with the interpreter lock released for the whole run.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::py {

// The method definition of `run_cli`, for the module's execution step.
PyMethodDef* run_cli_definition();

}  // namespace korvex::py
