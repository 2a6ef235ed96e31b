/*
 * Module-level functions that take Analysis objects or configuration text: two renderings of a
 * semantic diff, the embedded default configuration, and a configuration check. Each entry binds
 * its arguments with bind_fast, converts them, and runs inside guard, so C++ exceptions become
 * Python errors. The diff functions go through to_analysis, which makes each report on first use
 * with the interpreter lock released, then diff the two analyses with the lock held.
 * module_functions exposes the table to the module setup.
 */
#include "python/functions.h"

#include <optional>
#include <string_view>

#include "config/loader.h"
#include "diff/diff_json.h"
#include "diff/diff_text.h"
#include "diff/report_diff.h"
#include "python/analysis_type.h"
#include "python/args.h"
#include "python/guard.h"
#include "python/py_ref.h"

namespace korvex::py {
namespace {

// A ValueError carrying the loader's message as it is.
void value_error(std::string_view message) {
  // With "replace", each invalid UTF-8 byte becomes U+FFFD, so the ValueError is still raised;
  // only if decoding itself fails is that error left pending instead.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

constexpr const char* kDiffJsonNames[] = {"old", "new"};
constexpr Params kDiffJson{"diff_json", kDiffJsonNames};

PyObject* diff_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fast(kDiffJson, args, nargs, kwnames, bound)) return nullptr;
    // old is checked before new, so when both are wrong the TypeError names 'old'; a failed check
    // has already set the error and its parameter note.
    const Analysis* old_analysis = to_analysis(bound[0], "old");
    if (old_analysis == nullptr) return nullptr;
    const Analysis* new_analysis = to_analysis(bound[1], "new");
    if (new_analysis == nullptr) return nullptr;
    // The pointers stay valid for the call because the bound arguments are borrowed from the
    // caller, which keeps both instances alive.
    return new_str(diff_json_compact(diff_reports(*old_analysis, *new_analysis)));
  });
}

constexpr const char* kDiffMarkdownNames[] = {"old", "new", "domain"};
constexpr Params kDiffMarkdown{"diff_markdown", kDiffMarkdownNames};

PyObject* diff_markdown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[3];
    if (!bind_fast(kDiffMarkdown, args, nargs, kwnames, bound)) return nullptr;
    const Analysis* old_analysis = to_analysis(bound[0], "old");
    if (old_analysis == nullptr) return nullptr;
    const Analysis* new_analysis = to_analysis(bound[1], "new");
    if (new_analysis == nullptr) return nullptr;
    const std::optional<std::string_view> domain = to_string(bound[2], "domain");
    if (!domain) return nullptr;
    // The domain view borrows the UTF-8 form of a str that the call keeps alive.
    return new_str(render_diff_markdown(diff_reports(*old_analysis, *new_analysis), *domain));
  });
}

PyObject* default_config(PyObject*, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* { return new_str(default_config_text()); });
}

constexpr const char* kValidateConfigNames[] = {"user_toml"};
constexpr Params kValidateConfig{"validate_config", kValidateConfigNames};

// Loads the configuration exactly as an analysis with this "config" option
// would, through the same process-wide memo, with the interpreter lock held.
PyObject* validate_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kValidateConfig, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<std::string_view> user_toml = to_string(bound[0], "user_toml");
    if (!user_toml) return nullptr;
    // Only success matters here; the compiled configuration is dropped, and the loader's message
    // becomes the ValueError.
    const Result<CompiledConfigPtr> loaded = compiled_config_for(*user_toml);
    if (!loaded) {
      value_error(loaded.error());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  // Going through a generic function pointer lets one table hold each signature; the flags in the
  // table tell the interpreter which signature to call.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The "--" line in each docstring is CPython's marker that gives the callable its text signature.
PyMethodDef functions[] = {
    {"diff_json", as_cfunction(diff_json), METH_FASTCALL | METH_KEYWORDS,
     "diff_json(old, new)\n--\n\nSemantic diff of two analyses as JSON."},
    {"diff_markdown", as_cfunction(diff_markdown), METH_FASTCALL | METH_KEYWORDS,
     "diff_markdown(old, new, domain)\n--\n\nThe semantic diff rendered as Markdown for `domain`."},
    {"default_config", as_cfunction(default_config), METH_NOARGS,
     "default_config()\n--\n\nThe embedded default configuration, TOML text."},
    {"validate_config", as_cfunction(validate_config), METH_FASTCALL | METH_KEYWORDS,
     "validate_config(user_toml)\n--\n\nRaises ValueError when the user TOML does not merge and compile."},
};

}  // namespace

// The span views the static table, which lives for the whole process.
std::span<PyMethodDef> module_functions() { return functions; }

}  // namespace korvex::py
