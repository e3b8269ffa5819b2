/*
 * Provides the module function generate_test_model, which writes a small synthetic GGUF model into
 * the given directory and returns the written file's path as a Python string; a write failure
 * becomes an internal failure carrying the error text.
 */
#include "kestrune_core/src/py_test_model.h"

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/method.h"
#include "kestrune_core/src/test_utils.h"

namespace kestrune::core {

namespace {

PyObject* generate_test_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        auto [dir_arg] = py::parse_arguments<1>("generate_test_model", {"output_dir"}, args, nargs, kwnames);
        const std::string output_dir = py::to_string(dir_arg, "output_dir");
        // The interpreter lock stays held: the file is small.
        auto path = write_test_model(output_dir);
        // The error text from write_test_model follows a fixed prefix in the raised message.
        if (!path) throw py::internal_failure("failed to write the test model: " + path.error());
        return py::from_string(*path);
    });
}

PyMethodDef definition = {"generate_test_model", py::fastcall<generate_test_model>(), METH_FASTCALL | METH_KEYWORDS,
                          "generate_test_model(output_dir)\n--\n\nGenerate a synthetic test GGUF model for testing."};

}  // namespace

PyMethodDef* generate_test_model_def() {
    return &definition;
}

}  // namespace kestrune::core
