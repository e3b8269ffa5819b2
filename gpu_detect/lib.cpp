// The _kestrune_gpu module body: KESTRUNE_GPU_VERSION and detect_gpus.
#include "gpu_detect/lib.h"

#include <Python.h>

#include <string>

#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/module.h"
#include "gpu_detect/detect.h"
#include "gpu_detect/report_json.h"

namespace kestrune {

namespace {

// Keeps the interpreter lock for the whole probe: it is short and touches no Python object.
PyObject* detect_gpus(PyObject*, PyObject*) {
    return py::boundary([] {
        Result<std::string, std::string> json = gpu::write_report_json(gpu::detect_hardware());
        if (!json) throw py::runtime_error(json.error());
        return py::from_string(json.value());
    });
}

// The text signature alone: the function has no docstring text.
PyMethodDef detect_gpus_def = {"detect_gpus", detect_gpus, METH_NOARGS, "detect_gpus()\n--\n\n"};

}  // namespace

void fill_gpu_module(PyObject* module) {
    py::add(module, "KESTRUNE_GPU_VERSION", py::from_string("0.1.0"));
    py::add_function(module, &detect_gpus_def);
}

}  // namespace kestrune
