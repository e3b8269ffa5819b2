// The Python function generate_test_model of _kestrune_core.
#pragma once

#include <Python.h>

namespace kestrune::core {

// generate_test_model(output_dir): fast-call, arguments by position or keyword.
PyMethodDef* generate_test_model_def();

}  // namespace kestrune::core
