#pragma once
// Argument binding and conversion shared by every entry point of the module.
//
// Every parameter of the module's callables is positional-or-keyword and
// required, with no defaults and no *args or **kwargs, so one small binder
// serves them all. Binding failures raise TypeError in CPython's wording for
// functions, naming the callable ("Analysis.__new__", "Analysis.tsv",
// "diff_json") and the parameter. Conversion failures carry the note
// "while processing '<parameter>'" so that the caller sees which argument
// was wrong.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::py {

// The description of one callable: its name for messages and its
// parameter names in order.
struct Params {
  const char* name;                     // "Analysis.__new__", "Analysis.tsv", "run_cli"
  std::span<const char* const> names;  // points at a static array
};

// Binds a vectorcall (METH_FASTCALL | METH_KEYWORDS) call: positional
// arguments first, then keywords by exact name. On success every entry of
// `out` (one per parameter) holds a borrowed reference; on failure a
// TypeError is set and false returned.
bool bind_fast(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// The same for a tuple and an optional keyword dict (the type's new slot).
bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

// Raises TypeError "'<type>' object is not an instance of '<expected>'",
// naming the type of `obj` as CPython's own messages do ("int", "Analysis").
void not_instance_error(PyObject* obj, std::string_view expected);

// Adds "while processing '<param>'" as a note (PEP 678) to the pending
// exception. The original exception stays pending.
void note_parameter(const char* param);

// Conversions. Each returns nullopt with the exception set, the parameter
// note attached.

// A str (or subclass instance) as UTF-8; lone surrogates fail with the
// interpreter's encoding error. The view borrows from `obj`, which the
// call keeps alive and which cannot change.
std::optional<std::string_view> to_string(PyObject* obj, const char* param);

// Any sequence but a str: every item converted as a string.
std::optional<std::vector<std::string>> to_string_list(PyObject* obj, const char* param);

// Arguments of a command line, taken as subprocess takes them: any sequence
// but a str, every item bytes (taken as they are), a str (encoded as
// os.fsencode does, surrogate escapes giving back their bytes) or an
// os.PathLike (its path, either of those). An item holding a NUL raises
// ValueError, as open() does.
std::optional<std::vector<std::string>> to_argument_list(PyObject* obj, const char* param);

// A Python bool, or NumPy's boolean scalar through its __bool__.
std::optional<bool> to_bool(PyObject* obj, const char* param);

// Results. A failure to build the Python object throws: std::bad_alloc when
// the interpreter ran out of memory (MemoryError through the entry point's
// guard), otherwise a broken invariant that the guard turns into the panic
// exception.
PyObject* new_str(std::string_view text);
PyObject* new_str_list(const std::vector<std::string>& items);
PyObject* new_str_pair(std::string_view first, std::string_view second);
PyObject* new_str_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvex::py
