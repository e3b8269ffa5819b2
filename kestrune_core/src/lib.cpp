// The _kestrune_core module body.
#include "kestrune_core/src/lib.h"

#include "bind/convert.h"
#include "bind/module.h"
#include "kestrune_core/src/py_cuda_device_info.h"
#include "kestrune_core/src/py_engine.h"
#include "kestrune_core/src/py_test_model.h"

namespace kestrune {

void fill_core_module(PyObject* module) {
    py::add(module, "KESTRUNE_CORE_VERSION", py::from_string("0.1.0"));
    py::add(module, "KestruneEngine", py::Ref::borrow(reinterpret_cast<PyObject*>(engine_type())));
    py::add_function(module, core::generate_test_model_def());
    // Last in the module body, after everything the engine itself adds.
    py::add_function(module, core::cuda_device_info_def());
}

}  // namespace kestrune
