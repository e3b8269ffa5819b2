#include "router_core/src/py_knn.h"

#include <array>
#include <string>
#include <vector>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/float_buffer.h"
#include "bind/sequence.h"
#include "router_core/src/knn.h"
#include "router_core/src/row_distances.h"

namespace kestrune::router {

namespace {

// The labels, each checked to be a str that encodes as UTF-8, held as the objects themselves:
// only the returned ones are copied.
std::vector<py::Ref> convert_labels(PyObject* labels) {
    py::require_sequence(labels, "labels", "strings");
    std::vector<py::Ref> out;
    out.reserve(py::reservation_for(labels));
    py::for_each_element(labels, "labels", [&](PyObject* label) {
        if (!PyUnicode_Check(label)) {
            throw py::type_error(std::string("argument 'labels': '") + Py_TYPE(label)->tp_name +
                                   "' object cannot be converted to 'str'");
        }
        if (PyUnicode_AsUTF8AndSize(label, nullptr) == nullptr) py::rethrow_with_argument_prefix("labels");
        out.push_back(py::Ref::borrow(label));
    });
    return out;
}

// A new str with the same text as the label (its UTF-8 form is cached by the check above).
py::Ref copy_label(PyObject* label) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(label, &size);
    if (utf8 == nullptr) throw py::PythonError();
    return py::check(PyUnicode_DecodeUTF8(utf8, size, nullptr));
}

}  // namespace

PyObject* knn_search_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [query_arg, vectors_arg, labels_arg, k_arg] = py::parse_arguments(
            "knn_search", std::array<const char*, 4>{"query", "index_vectors", "labels", "k"}, args, nargs, kwnames);

        std::vector<float> query;
        py::to_f32_sequence(query_arg, "query", query);

        py::require_sequence(vectors_arg, "index_vectors", "vectors");
        std::vector<float> distances;
        if (const py::FloatBuffer matrix(vectors_arg); matrix.valid() && matrix.ndim() == 2) {
            // A two-dimensional array of floats: its rows are the vectors, read in place.
            const auto element = matrix.kind() == py::FloatBuffer::Kind::F32 ? RowMatrix::Element::F32
                                                                               : RowMatrix::Element::F64;
            distances = row_distances(query, RowMatrix{matrix.data(), element, matrix.extent(0), matrix.extent(1)});
        } else {
            // Each index vector is measured as soon as it is converted, so the index is never
            // copied whole. Only Python code run by a conversion could observe the order of
            // work, and it cannot see the distances.
            DistanceScan scan(query);
            std::vector<float> vector;
            py::for_each_element(vectors_arg, "index_vectors", [&](PyObject* element) {
                py::to_f32_sequence(element, "index_vectors", vector);
                scan.add(vector);
            });
            distances = scan.finish();
        }

        const std::vector<py::Ref> labels = convert_labels(labels_arg);
        const std::uint64_t k = py::to_u64(k_arg, "k");

        if (labels.size() < distances.size()) {
            throw py::value_error("labels length (" + std::to_string(labels.size()) +
                                    ") must be >= index_vectors length (" + std::to_string(distances.size()) + ")");
        }
        py::Ref result = py::check(PyList_New(0));
        if (distances.empty() || query.empty()) return result;

        for (const Neighbour& n : nearest(distances, k)) {
            py::Ref label = copy_label(labels[n.index].get());
            py::Ref distance = py::check(PyFloat_FromDouble(static_cast<double>(n.distance)));
            py::Ref pair = py::check(PyTuple_Pack(2, label.get(), distance.get()));
            py::check_status(PyList_Append(result.get(), pair.get()));
        }
        return result;
    });
}

}  // namespace kestrune::router
