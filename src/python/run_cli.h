#pragma once
// The module function run_cli: the command-line tool run inside the
// interpreter, with the interpreter lock released for the whole run.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::py {

// The method definition of `run_cli`, for the module's execution step.
PyMethodDef* run_cli_definition();

// The method definition of the private `_as_command_line()`, called by the
// tool's command-line entry before `run_cli`: the process is the tool, and a
// second Ctrl-C or SIGTERM ends it at once. In any other program a second
// signal ends only the command, and `run_cli` returns.
PyMethodDef* as_command_line_definition();

}  // namespace korvex::py
