// The native module korvex._korvex: multi-phase initialisation with a single
// execution step that fills the module in a fixed order.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>

#include "python/analysis_type.h"
#include "python/functions.h"
#include "python/guard.h"
#include "python/py_ref.h"
#include "python/run_cli.h"
#include "util/process_init.h"
#include "util/version.h"

namespace korvex::py {
namespace {

// Appends `name` to the module's __all__ (creating it when missing), then
// sets the attribute. Steals `value`.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

// Adds a built-in function bound to the module, under its own name.
int add_function(PyObject* module, PyMethodDef* definition) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  return add_exported(module, definition->ml_name, PyCFunction_NewEx(definition, module, name.get()));
}

// Adds a private function: an attribute of the module, not in __all__.
int add_private_function(PyObject* module, PyMethodDef* definition) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  Ref function = Ref::steal(PyCFunction_NewEx(definition, module, name.get()));
  if (!function) return -1;
  return PyObject_SetAttrString(module, definition->ml_name, function.get());
}

// What the library and the module make once per process, made here as the
// module is imported: the panic exception class first, so that a broken
// invariant met later in this step can be raised, then every piece of the
// library (util/process_init.h), then the Analysis type. Running out of
// memory is the import's MemoryError (through the guard), any other
// failure its ImportError.
int init_module() {
  if (!make_panic_exception_type()) return -1;
  try {
    init_library();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_ImportError, "korvex could not be initialised: %s", e.what());
    return -1;
  }
  if (!make_analysis_type()) return -1;
  return 0;
}

int exec_module(PyObject* module) {
  return guard(-1, [&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "exec_module expects a module object");
      return -1;
    }
#if PY_VERSION_HEX < 0x030C0000
    // The Analysis type and the panic exception class are made once per
    // process, by and for the main interpreter; no other interpreter may use
    // them. Interpreters from 3.12 on refuse the import themselves (the
    // module's slots say so); older ones are told here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      Ref name = Ref::steal(PyModule_GetNameObject(module));
      if (!name) return -1;
      PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
      return -1;
    }
#endif
    if (init_module() < 0) return -1;
    // The same version the reports carry as their tool's.
    PyObject* version = PyUnicode_FromStringAndSize(kToolVersion.data(), static_cast<Py_ssize_t>(kToolVersion.size()));
    if (add_exported(module, "__version__", version) < 0) return -1;
    PyObject* type = analysis_type();
    if (type == nullptr) return -1;
    Py_INCREF(type);
    if (add_exported(module, "Analysis", type) < 0) return -1;
    for (PyMethodDef& definition : module_functions()) {
      if (add_function(module, &definition) < 0) return -1;
    }
    if (add_function(module, run_cli_definition()) < 0) return -1;
    if (add_private_function(module, as_command_line_definition()) < 0) return -1;
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // One process-wide Analysis type serves the main interpreter only.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_korvex",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvex::py

PyMODINIT_FUNC PyInit__korvex(void) { return PyModuleDef_Init(&korvex::py::module_def); }
