// The _kestrune_core module body and the Python class KestruneEngine.
#include <Python.h>

#include <shared_mutex>
#include <string>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/method.h"
#include "bind/module.h"
#include "bind/native_class.h"
#include "extension/module_bodies.h"
#include "kestrune_core/src/engine.h"
#include "kestrune_core/src/prefix_cache_store.h"
#include "kestrune_core/src/py_cuda_device_info.h"
#include "kestrune_core/src/py_engine_model.h"
#include "kestrune_core/src/py_test_model.h"

namespace kestrune {

namespace {

using core::Engine;
using EngineClass = bind::NativeClass<Engine>;

PyObject* model_path(PyObject* self, void*) {
    return bind::boundary([&] {
        auto engine = EngineClass::shared(self);
        const auto& path = engine.value().model_path;
        return path ? bind::from_string(*path) : bind::none();
    });
}

PyObject* prefix_cache_stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        bind::no_arguments("prefix_cache_stats", nargs, kwnames);
        auto engine = EngineClass::shared(self);
        core::PrefixStoreSlot& slot = *engine.value().prefix_store;
        std::shared_lock read(slot.lock);
        return bind::from_string(core::prefix_cache_stats_text(slot.store.get()));
    });
}

PyObject* available_backends(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        bind::no_arguments("available_backends", nargs, kwnames);
        bind::Ref list = bind::check(PyList_New(0));
        for (const char* name : {"cpu", "cuda", "wgpu", "quantized-cuda"}) {
            bind::check_status(PyList_Append(list.get(), bind::from_string(name).get()));
        }
        return list;
    });
}

PyMethodDef engine_methods[] = {
    {"load_model", bind::fastcall<engine_load_model>(), METH_FASTCALL | METH_KEYWORDS,
     "load_model($self, path)\n--\n\nLoad a GGUF model. Returns JSON config info.\n\nTries quantized GPU path first "
     "(Phase 2: weights in VRAM, ~8.7 GB).\nFalls back to f32 CPU path (Phase 1: dequant to RAM, ~59 GB)."},
    {"generate_tokens", bind::fastcall<engine_generate_tokens>(), METH_FASTCALL | METH_KEYWORDS,
     "generate_tokens($self, token_ids, max_tokens, temperature, top_p)\n--\n\nGenerate tokens from token IDs. "
     "Returns JSON with generated token IDs.\n\nAcquires a **read lock** \u2014 concurrent calls proceed without "
     "blocking each\nother. Each call creates its own [`InferenceSession`] (KV cache) so\ngeneration state is never "
     "shared between requests."},
    {"prefix_cache_stats", bind::fastcall<prefix_cache_stats>(), METH_FASTCALL | METH_KEYWORDS,
     "prefix_cache_stats($self)\n--\n\nPrefix cache statistics (hit/miss counts, size, hit rate)."},
    // kernel_diagnostics and test_mma_correctness come here, in this order.
    {"memory_usage", bind::fastcall<engine_memory_usage>(), METH_FASTCALL | METH_KEYWORDS,
     "memory_usage($self)\n--\n\nReturns JSON with current memory usage."},
    {"unload", bind::fastcall<engine_unload>(), METH_FASTCALL | METH_KEYWORDS,
     "unload($self)\n--\n\nUnload the model and free memory. Acquires write lock."},
    {"backend_name", bind::fastcall<engine_backend_name>(), METH_FASTCALL | METH_KEYWORDS,
     "backend_name($self)\n--\n\nReturn the name of the active compute backend."},
    {"available_backends", bind::fastcall<available_backends>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "available_backends()\n--\n\nReturn list of compute backends compiled into this build."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef engine_properties[] = {
    {"is_loaded", engine_is_loaded, nullptr, nullptr, nullptr},
    {"model_path", model_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct MakeEngine {
    Engine operator()(PyObject* args, PyObject* kwargs) const {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            throw bind::type_error("KestruneEngine() takes no arguments");
        }
        return Engine();
    }
};

PyTypeObject* engine_type() {
    static const bind::ClassSpec spec{"builtins.KestruneEngine", "KestruneEngine()\n--\n\n", engine_methods,
                                      engine_properties};
    return EngineClass::type(spec, MakeEngine{});
}

}  // namespace

void fill_core_module(PyObject* module) {
    bind::add(module, "KESTRUNE_CORE_VERSION", bind::from_string("0.1.0"));
    bind::add(module, "KestruneEngine", bind::Ref::borrow(reinterpret_cast<PyObject*>(engine_type())));
    bind::add_function(module, core::generate_test_model_def());
    // Last in the module body, after everything the engine itself adds.
    bind::add_function(module, core::cuda_device_info_def());
}

}  // namespace kestrune
