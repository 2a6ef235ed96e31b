#include "python/args.h"

#include <new>
#include <stdexcept>

#include "python/py_ref.h"

namespace korvex::py {
namespace {

// A type's short name, as CPython's own messages show it ("int", "Analysis").
std::string_view type_name(PyTypeObject* type) {
  std::string_view name = type->tp_name;
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

void type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'": CPython's list of missing names.
std::string name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Shared second half of both binders: `out` already holds the positional
// arguments; puts one keyword argument in its slot.
bool bind_keyword(const Params& params, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (utf8 == nullptr) {
    if (!PyErr_Occurred()) type_error(std::string(params.name) + "() keywords must be strings");
    return false;
  }
  const std::string_view name(utf8, static_cast<std::size_t>(size));
  std::size_t i = 0;
  for (const char* param : params.names) {
    if (name == param) {
      if (out[i] != nullptr) {
        type_error(std::string(params.name) + "() got multiple values for argument " + quoted(name));
        return false;
      }
      out[i] = value;
      return true;
    }
    ++i;
  }
  type_error(std::string(params.name) + "() got an unexpected keyword argument " + quoted(name));
  return false;
}

bool bind_positional(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
  const std::size_t count = params.names.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  if (static_cast<std::size_t>(nargs) > count) {
    type_error(std::string(params.name) + "() takes " +
               plural(count, "positional argument", "positional arguments") + " but " +
               std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  return true;
}

bool check_missing(const Params& params, PyObject** out) {
  std::vector<const char*> missing;
  std::size_t i = 0;
  for (const char* param : params.names)
    if (out[i++] == nullptr) missing.push_back(param);
  if (missing.empty()) return true;
  type_error(std::string(params.name) + "() missing " +
             plural(missing.size(), "required positional argument", "required positional arguments") +
             ": " + name_list(missing));
  return false;
}

// The string conversion without the note.
std::optional<std::string_view> string_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    not_instance_error(obj, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// An argument of the command line as a process would get it: bytes as they
// are, a str encoded as os.fsencode does (a file name that came from
// os.listdir or sys.argv gives back its own bytes through its surrogate
// escapes), and a path-like object (pathlib.Path) as either, as subprocess
// takes them. No argument of a process can hold a NUL; one that did would
// name a shorter path than the caller meant, so it is refused as the
// interpreter's open() refuses it.
std::optional<std::string> argument_of(PyObject* obj) {
  Ref path;
  if (!PyBytes_Check(obj) && !PyUnicode_Check(obj)) {
    // Anything else raises the interpreter's own TypeError for a path.
    path = Ref::steal(PyOS_FSPath(obj));
    if (!path) return std::nullopt;
    obj = path.get();
  }
  Ref encoded;
  if (PyUnicode_Check(obj)) {
    encoded = Ref::steal(PyUnicode_EncodeFSDefault(obj));
    if (!encoded) return std::nullopt;
    obj = encoded.get();
  }
  std::string text(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return text;
}

// Any sequence but a str, each item converted by `convert`.
template <typename Convert>
std::optional<std::vector<std::string>> list_of(PyObject* obj, Convert convert) {
  if (PyUnicode_Check(obj)) {
    type_error("a 'str' is not taken as a list of strings; pass a list or tuple of 'str'");
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    not_instance_error(obj, "Sequence");
    return std::nullopt;
  }
  std::vector<std::string> items;
  // The length only sizes the list; a sequence that cannot tell it is
  // still read item by item.
  const Py_ssize_t hint = PySequence_Size(obj);
  if (hint < 0)
    PyErr_Clear();
  else
    items.reserve(static_cast<std::size_t>(hint));
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return std::nullopt;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    auto text = convert(item.get());
    if (!text) return std::nullopt;
    items.emplace_back(std::move(*text));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return items;
}

// NumPy's boolean scalar, recognised without importing NumPy.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
    return false;
  const std::string_view name = type_name(Py_TYPE(obj));
  return name == "bool_" || name == "bool";
}

std::optional<bool> bool_of(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    Ref method = Ref::steal(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
      PyErr_Clear();
      type_error("object of type " + quoted(type_name(Py_TYPE(obj))) +
                 " does not define a '__bool__' conversion");
      return std::nullopt;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(method.get(), obj));
    if (!result) return std::nullopt;
    if (PyBool_Check(result.get())) return result.get() == Py_True;
    not_instance_error(result.get(), "bool");
    return std::nullopt;
  }
  not_instance_error(obj, "bool");
  return std::nullopt;
}

}  // namespace

bool bind_fast(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  nargs = PyVectorcall_NARGS(nargs);
  if (!bind_positional(params, args, nargs, out)) return false;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
      if (!bind_keyword(params, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
  }
  return check_missing(params, out);
}

bool bind_tuple(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out) {
  if (!bind_positional(params, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), out)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!bind_keyword(params, key, value, out)) return false;
  }
  return check_missing(params, out);
}

void not_instance_error(PyObject* obj, std::string_view expected) {
  type_error(quoted(type_name(Py_TYPE(obj))) + " object is not an instance of " + quoted(expected));
}

void note_parameter(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
  Ref done = note ? Ref::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : Ref();
  // Losing the note is better than losing the exception it belongs to.
  if (!done) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

std::optional<std::string_view> to_string(PyObject* obj, const char* param) {
  std::optional<std::string_view> text = string_of(obj);
  if (!text) note_parameter(param);
  return text;
}

std::optional<std::vector<std::string>> to_string_list(PyObject* obj, const char* param) {
  std::optional<std::vector<std::string>> items = list_of(obj, string_of);
  if (!items) note_parameter(param);
  return items;
}

std::optional<std::vector<std::string>> to_argument_list(PyObject* obj, const char* param) {
  std::optional<std::vector<std::string>> items = list_of(obj, argument_of);
  if (!items) note_parameter(param);
  return items;
}

std::optional<bool> to_bool(PyObject* obj, const char* param) {
  std::optional<bool> value = bool_of(obj);
  if (!value) note_parameter(param);
  return value;
}

namespace {

// A result object the interpreter could not make: out of memory is
// MemoryError through the guard, anything else a broken invariant.
[[noreturn]] void result_failed(const char* what) {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw std::bad_alloc();
  throw std::runtime_error(what);
}

}  // namespace

PyObject* new_str(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) result_failed("cannot create a Python str for a result");
  return s;
}

PyObject* new_str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) result_failed("cannot create a Python list for a result");
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(items[i]));
  return list.release();
}

PyObject* new_str_pair(std::string_view first, std::string_view second) {
  Ref a = Ref::steal(new_str(first));
  Ref b = Ref::steal(new_str(second));
  PyObject* pair = PyTuple_Pack(2, a.get(), b.get());
  if (pair == nullptr) result_failed("cannot create a Python tuple for a result");
  return pair;
}

PyObject* new_str_pair_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!list) throw std::runtime_error("cannot create a Python list for a result");
  for (std::size_t i = 0; i < pairs.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str_pair(pairs[i].first, pairs[i].second));
  return list.release();
}

}  // namespace korvex::py
