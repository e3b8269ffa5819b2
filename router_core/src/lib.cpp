// The _router_core module body: the privacy classifier, feature extraction, the confidence
// score and the nearest-neighbour search. Every function keeps the interpreter lock.
#include "router_core/src/lib.h"

#include <Python.h>

#include <array>
#include <string>
#include <utility>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/method.h"
#include "bind/module.h"
#include "router_core/src/confidence.h"
#include "router_core/src/features.h"
#include "router_core/src/privacy.h"
#include "router_core/src/py_knn.h"

namespace kestrune {

namespace {

using namespace router;

// Turns an error Result into a thrown py::internal_failure carrying its message; on success the
// value is moved out.
template <class T>
T or_internal_failure(Result<T, std::string> r) {
    if (!r) throw py::internal_failure(std::move(r).error());
    return std::move(r).value();
}

// Parses the single argument text, positional or by keyword, classifies it and returns the tier's
// name as a new str.
PyObject* classify_privacy_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [text] =
            py::parse_arguments("classify_privacy", std::array<const char*, 1>{"text"}, args, nargs, kwnames);
        const PrivacyTier tier = or_internal_failure(classify_privacy(py::to_string(text, "text")));
        return py::from_string(tier_name(tier));
    });
}

// Returns a new dict holding the five feature counts under fixed keys, inserted in the order of
// entries below.
PyObject* extract_features_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [text] =
            py::parse_arguments("extract_features", std::array<const char*, 1>{"text"}, args, nargs, kwnames);
        const Features f = or_internal_failure(extract_features(py::to_string(text, "text")));
        py::Ref dict = py::check(PyDict_New());
        const std::pair<const char*, std::int64_t> entries[] = {
            {"estimated_tokens", f.estimated_tokens},           {"code_marker_count", f.code_marker_count},
            {"complexity_indicators", f.complexity_indicators}, {"is_question", f.is_question},
            {"has_system_context", f.has_system_context},
        };
        for (const auto& [key, value] : entries) {
            // Each number is held by a Ref, so it is released whether or not the insertion
            // succeeds; PyDict_SetItemString takes a reference of its own.
            py::Ref number = py::check(PyLong_FromLongLong(value));
            py::check_status(PyDict_SetItemString(dict.get(), key, number.get()));
        }
        return dict;
    });
}

// Every entry is converted, in the dict's order, also keys the score does not read; of two keys
// with the same text (a str subclass can keep them apart in the dict) the later one counts. The
// entries are taken with references of their own first, so a conversion that runs Python code
// (a value's __index__) cannot free what is still to be read; a change of the dict's size or
// keys by such code ends the call.
FeatureMap convert_features(PyObject* features) {
    if (!PyDict_Check(features)) {
        throw py::type_error(std::string("argument 'features': '") + Py_TYPE(features)->tp_name +
                               "' object cannot be converted to 'PyDict'");
    }
    // The size is recorded before any conversion, so that a change made by Python code run during
    // a conversion can be detected below.
    const Py_ssize_t size = PyDict_GET_SIZE(features);
    std::vector<std::pair<py::Ref, py::Ref>> entries;
    entries.reserve(static_cast<std::size_t>(size));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next itself runs no Python code, so this walk sees the dict as it stands when the
    // call starts.
    while (PyDict_Next(features, &position, &key, &value)) {
        entries.emplace_back(py::Ref::borrow(key), py::Ref::borrow(value));
    }

    FeatureMap map;
    for (const auto& [k, v] : entries) {
        std::string name = py::to_string(k.get(), "features");
        const std::int64_t count = py::to_i64(v.get(), "features");
        // This is checked after each conversion: a value whose __index__ adds a key makes the size
        // differ, and the call fails before any further entry is read.
        if (PyDict_GET_SIZE(features) != size) throw py::runtime_error("dictionary changed size during iteration");
        map.insert_or_assign(std::move(name), count);
    }
    // A size check alone misses code that removes one key and adds another, so this pass checks
    // that every key taken is still present. PyDict_Contains may itself run a key's __hash__ or
    // __eq__, and its -1 result is raised by check_status.
    for (const auto& entry : entries) {
        const int present = PyDict_Contains(features, entry.first.get());
        py::check_status(present);
        if (present == 0) throw py::runtime_error("dictionary keys changed during iteration");
    }
    return map;
}

PyObject* score_confidence_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [features] =
            py::parse_arguments("score_confidence", std::array<const char*, 1>{"features"}, args, nargs, kwnames);
        // The score is one of the four fixed values of CONFIDENCE_BY_SIGNALS, widened to a Python
        // float.
        const float score = score_confidence(convert_features(features));
        return py::check(PyFloat_FromDouble(static_cast<double>(score)));
    });
}

// Every function takes its arguments as an array plus a tuple of keyword names, so positional and
// keyword calls both reach parse_arguments.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with a signature line followed by "--" and a blank line, the form Python
// reads as the function's __text_signature__.
PyMethodDef knn_search_def = {"knn_search", py::fastcall<knn_search_py>(), kFastcall,
                              "knn_search(query, index_vectors, labels, k)\n--\n\n"
                              "Brute-force nearest-neighbour search: O(n * d) for n index vectors of dimension d.\n"
                              "Returns top-k (label, distance) pairs sorted by ascending distance."};

PyMethodDef extract_features_def = {
    "extract_features", py::fastcall<extract_features_py>(), kFastcall,
    "extract_features(text)\n--\n\nExtract routing features from text.\nReturns a dict of feature_name -> count."};

PyMethodDef score_confidence_def = {
    "score_confidence", py::fastcall<score_confidence_py>(), kFastcall,
    "score_confidence(features)\n--\n\nScore confidence from extracted features.\nReturns a float in [0.0, 1.0]."};

PyMethodDef classify_privacy_def = {
    "classify_privacy", py::fastcall<classify_privacy_py>(), kFastcall,
    "classify_privacy(text)\n--\n\nClassify text into privacy tier using Aho-Corasick pattern matching.\n"
    "Returns \"personal\", \"private\", or \"external\"."};

}  // namespace

// Adds the four functions and a version string to the module; the method definitions are
// namespace-scope objects, so they live as long as the process.
void fill_router_module(PyObject* module) {
    py::add_function(module, &knn_search_def);
    py::add_function(module, &extract_features_def);
    py::add_function(module, &score_confidence_def);
    py::add_function(module, &classify_privacy_def);
    py::add(module, "ROUTER_VERSION", py::from_string("0.1.0"));
}

}  // namespace kestrune
