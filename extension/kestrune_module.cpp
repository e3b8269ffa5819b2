// _kestrune: mounts the four facilities as plain submodules (not entered in sys.modules).
#include <Python.h>

#include "bind/errors.h"
#include "bind/module.h"
#include "gpu_detect/lib.h"
#include "kestrune_core/src/lib.h"
#include "relay_core/src/lib.h"
#include "router_core/src/lib.h"

namespace {

constexpr const char* kDoc =
    "Unified Kestrune Python extension module.\n"
    "\n"
    "Re-exports the native Kestrune packages as submodules:\n"
    "  _kestrune.core   -- inference engine (GGUF, transformer, generation)\n"
    "  _kestrune.gpu    -- GPU detection (NVIDIA, AMD, Apple, Intel)\n"
    "  _kestrune.relay  -- tunnel client (WebSocket relay)\n"
    "  _kestrune.router -- kNN router + privacy classification";

// One facility: the attribute name it is added under and the body that fills its fresh module.
struct Submodule {
    const char* name;
    kestrune::py::ModuleBody body;
};

constexpr Submodule kSubmodules[] = {
    {"core", kestrune::fill_core_module},
    {"gpu", kestrune::fill_gpu_module},
    {"relay", kestrune::fill_relay_module},
    {"router", kestrune::fill_router_module},
};

// Creates each submodule as a new empty module, lets its body fill it, then adds it to m under its
// name, in the order of kSubmodules. An exception from any body ends the loop, so the later
// submodules and __version__ are not added.
int exec_kestrune(PyObject* m) {
    return kestrune::py::boundary_status([&] {
        kestrune::py::require_module(m);
        for (const auto& sub : kSubmodules) {
            kestrune::py::Ref module = kestrune::py::check(PyModule_New(sub.name));
            sub.body(module.get());
            kestrune::py::add(m, sub.name, std::move(module));
        }
        kestrune::py::add(m, "__version__", kestrune::py::check(PyUnicode_FromString("0.7.5")));
    });
}

// The {0, nullptr} entry ends the slot list; Py_mod_exec makes CPython run exec_kestrune on the
// module it has created.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_kestrune)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_kestrune", kDoc, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// CPython looks this function up as PyInit_ followed by the module name, hence the two
// underscores. Returning the definition selects multi-phase initialisation.
PyMODINIT_FUNC PyInit__kestrune() { return PyModuleDef_Init(&definition); }
