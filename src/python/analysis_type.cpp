#include "python/analysis_type.h"

#include <cxxabi.h>

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/options_json.h"
#include "analysis/queries.h"
#include "export/actions.h"
#include "export/crawlers_json.h"
#include "export/csv.h"
#include "export/filename.h"
#include "export/html.h"
#include "export/markdown.h"
#include "export/query_json.h"
#include "export/report_json.h"
#include "export/tabs.h"
#include "python/args.h"
#include "python/guard.h"
#include "python/py_ref.h"
#include "util/unicode.h"

namespace korvex::py {
namespace {

// The instance: the object header followed by the analysis, held by value.
// Its report is made on first use rather than by the constructor, so a
// caller that only asks check_access or clean_params never pays for it: the
// first method that needs it makes it, once, whichever threads ask at the
// same moment, from the options the record keeps, and it is the report
// the constructor would have made. Nothing else is ever written after the
// constructor, so methods need no lock of their own, and the renderings run
// with the interpreter lock released while other threads call methods on the
// same instance.
struct AnalysisObject {
  PyObject_HEAD
  DeferredAnalysis record;
};

// The record without its report, which may not be made yet.
const DocumentAnalysis& record_of(PyObject* self) {
  return reinterpret_cast<AnalysisObject*>(self)->record.document();
}

// The record with its report made. Called with the interpreter lock released
// (from `unlocked`), so a thread waiting for another to finish the report
// does not hold the lock meanwhile.
const Analysis& reported(PyObject* self) { return reinterpret_cast<AnalysisObject*>(self)->record.complete(); }

// A ValueError with an engine message. The message comes from valid UTF-8
// input, but a stray byte must not turn the error into a different one.
void value_error(std::string_view message) {
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

// The engine's run for the constructor, all but the report: the text is the
// UTF-8 form of a str that the call keeps alive.
Result<DocumentAnalysis> analyse_unlocked(std::string_view text, const Options& options) {
  return unlocked([&] { return analyse_document(text, options); });
}

constexpr const char* kNewNames[] = {"text", "options_json"};
constexpr Params kNew{"Analysis.__new__", kNewNames};

PyObject* analysis_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_tuple(kNew, args, kwargs, bound)) return nullptr;
    const std::optional<std::string_view> text = to_string(bound[0], "text");
    if (!text) return nullptr;
    const std::optional<std::string_view> options_text = to_string(bound[1], "options_json");
    if (!options_text) return nullptr;

    // A blank options text means no options at all; otherwise the whole
    // text, untrimmed, is read.
    Options options;
    if (!unicode::trim(*options_text).empty()) {
      Result<Options> read = read_options(*options_text);
      if (!read) {
        value_error("options: " + read.error());
        return nullptr;
      }
      options = std::move(*read);
    }

    Result<DocumentAnalysis> analysis = analyse_unlocked(*text, options);
    if (!analysis) {
      value_error(analysis.error());
      return nullptr;
    }

    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    PyObject* self = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<AnalysisObject*>(self);
    new (&object->record) DeferredAnalysis(std::move(*analysis), std::move(options));
    return self;
  });
}

void analysis_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Freeing a large report takes a while. No one else can reach the object
  // any more and the record holds no Python object, only memory of the C++
  // heap, so other threads run meanwhile; the object itself goes back to the
  // interpreter's allocator with the lock held again. Taking the lock back
  // may end the thread instead, while the process finalises (see guard.h):
  // the object is then left to the ending process.
  auto* object = reinterpret_cast<AnalysisObject*>(self);
  PyThreadState* state = PyEval_SaveThread();
  object->record.~DeferredAnalysis();
  PyEval_RestoreThread(state);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Methods.

constexpr const char* kReportJsonNames[] = {"pretty"};
constexpr Params kReportJson{"Analysis.report_json", kReportJsonNames};

PyObject* analysis_report_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kReportJson, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<bool> pretty = to_bool(bound[0], "pretty");
    if (!pretty) return nullptr;
    const bool indented = *pretty;
    return new_str(unlocked([&] {
      const Analysis& a = reported(self);
      return indented ? report_json_pretty(a.report) : report_json_compact(a.report);
    }));
  });
}

constexpr const char* kCheckAccessNames[] = {"tokens", "path"};
constexpr Params kCheckAccess{"Analysis.check_access", kCheckAccessNames};

PyObject* analysis_check_access(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fast(kCheckAccess, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<std::vector<std::string>> tokens = to_string_list(bound[0], "tokens");
    if (!tokens) return nullptr;
    const std::optional<std::string_view> path = to_string(bound[1], "path");
    if (!path) return nullptr;
    return new_str(access_check_json(check_access(record_of(self).document, *tokens, *path)));
  });
}

constexpr const char* kCleanParamsNames[] = {"path"};
constexpr Params kCleanParams{"Analysis.clean_params", kCleanParamsNames};

PyObject* analysis_clean_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kCleanParams, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<std::string_view> path = to_string(bound[0], "path");
    if (!path) return nullptr;
    return new_str(clean_params_json(clean_params(record_of(self).document, *path)));
  });
}

PyObject* analysis_markdown(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str(unlocked([&] {
      const Analysis& a = reported(self);
      return report_markdown(a.report, *a.config, *a.locale);
    }));
  });
}

PyObject* analysis_html(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str(unlocked([&] {
      const Analysis& a = reported(self);
      return report_html(a.report, *a.config, *a.locale);
    }));
  });
}

PyObject* analysis_recommended_actions(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str_list(unlocked([&] {
      const Analysis& a = reported(self);
      return build_recommended_actions(a.report, a.config->config.security.categories, *a.locale);
    }));
  });
}

PyObject* analysis_csv_tabs(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str_pair_list(unlocked([&] {
      const Analysis& a = reported(self);
      return csv_tabs(a.report, a.config->config.security.categories, *a.locale);
    }));
  });
}

PyObject* analysis_tab_labels(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str_pair_list(tab_label_pairs(kTabKeys, *record_of(self).locale));
  });
}

PyObject* analysis_tagged_csv(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str(unlocked([&] {
      const Analysis& a = reported(self);
      return render_tagged_csv(a.report, *a.config, *a.locale);
    }));
  });
}

constexpr const char* kTsvNames[] = {"tab"};
constexpr Params kTsv{"Analysis.tsv", kTsvNames};

PyObject* analysis_tsv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fast(kTsv, args, nargs, kwnames, bound)) return nullptr;
    const std::optional<std::string_view> tab = to_string(bound[0], "tab");
    if (!tab) return nullptr;
    // The tab name is the UTF-8 form of a str that the call keeps alive.
    const std::optional<std::string> text = unlocked([&] {
      const Analysis& a = reported(self);
      return report_tsv(a.report, a.config->config.security.categories, *a.locale, *tab);
    });
    if (!text) Py_RETURN_NONE;
    return new_str(*text);
  });
}

PyObject* analysis_filename(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    return new_str(unlocked([&] { return report_filename(reported(self).report); }));
  });
}

PyObject* analysis_text(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* { return new_str(record_of(self).text); });
}

PyObject* analysis_crawlers_json(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const DocumentAnalysis& a = record_of(self);
    return new_str(unlocked([&] { return crawlers_json(a.config->config.crawlers); }));
  });
}

template <typename F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef analysis_methods[] = {
    {"report_json", as_cfunction(analysis_report_json), METH_FASTCALL | METH_KEYWORDS,
     "report_json($self, pretty)\n--\n\n"},
    {"check_access", as_cfunction(analysis_check_access), METH_FASTCALL | METH_KEYWORDS,
     "check_access($self, tokens, path)\n--\n\n"},
    {"clean_params", as_cfunction(analysis_clean_params), METH_FASTCALL | METH_KEYWORDS,
     "clean_params($self, path)\n--\n\n"},
    {"markdown", as_cfunction(analysis_markdown), METH_NOARGS, "markdown($self)\n--\n\n"},
    {"html", as_cfunction(analysis_html), METH_NOARGS, "html($self)\n--\n\n"},
    {"recommended_actions", as_cfunction(analysis_recommended_actions), METH_NOARGS,
     "recommended_actions($self)\n--\n\n"},
    {"csv_tabs", as_cfunction(analysis_csv_tabs), METH_NOARGS, "csv_tabs($self)\n--\n\n"},
    {"tab_labels", as_cfunction(analysis_tab_labels), METH_NOARGS, "tab_labels($self)\n--\n\n"},
    {"tagged_csv", as_cfunction(analysis_tagged_csv), METH_NOARGS, "tagged_csv($self)\n--\n\n"},
    {"tsv", as_cfunction(analysis_tsv), METH_FASTCALL | METH_KEYWORDS, "tsv($self, tab)\n--\n\n"},
    {"filename", as_cfunction(analysis_filename), METH_NOARGS, "filename($self)\n--\n\n"},
    {"text", as_cfunction(analysis_text), METH_NOARGS, "text($self)\n--\n\n"},
    {"crawlers_json", as_cfunction(analysis_crawlers_json), METH_NOARGS, "crawlers_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot analysis_slots[] = {
    {Py_tp_doc, const_cast<char*>("Analysis(text, options_json)\n--\n\nOne analysed robots.txt file.")},
    {Py_tp_new, reinterpret_cast<void*>(analysis_new)},
    {Py_tp_methods, analysis_methods},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(analysis_dealloc)},
    {0, nullptr},
};

// Default flags only: not subclassable, no garbage-collector tracking, no
// instance dictionary, no weak references.
PyType_Spec analysis_spec = {
    "korvex._korvex.Analysis",
    static_cast<int>(sizeof(AnalysisObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    analysis_slots,
};

// Made as the module is imported, under the interpreter lock, and never
// released.
PyObject* g_analysis_type = nullptr;

}  // namespace

bool make_analysis_type() {
  if (g_analysis_type == nullptr) g_analysis_type = PyType_FromSpec(&analysis_spec);
  return g_analysis_type != nullptr;
}

PyObject* analysis_type() { return g_analysis_type; }

const Analysis* to_analysis(PyObject* obj, const char* param) {
  PyObject* type = analysis_type();
  if (type == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    throw std::logic_error("failed to create type object for `Analysis`");
  }
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) {
    not_instance_error(obj, "Analysis");
    note_parameter(param);
    return nullptr;
  }
  return unlocked([&] { return &reported(obj); });
}

}  // namespace korvex::py
