// The Python class KestruneEngine: its methods, properties and type, in one place. Every entry
// point parses its arguments, takes the engine's lock and runs the work without the interpreter
// lock where it may take long.
#include "kestrune_core/src/py_engine.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/gil.h"
#include "bind/method.h"
#include "bind/native_class.h"
#include "kestrune_core/src/compute/quantized_cuda/kernel_diagnostics.h"
#include "kestrune_core/src/engine.h"
#include "kestrune_core/src/engine_json.h"
#include "kestrune_core/src/generate.h"
#include "kestrune_core/src/loader.h"
#include "kestrune_core/src/model/mma_self_test.h"
#include "kestrune_core/src/model/prefix_cache_store.h"

namespace kestrune {

namespace {

using core::Engine;
using EngineClass = py::NativeClass<Engine>;

// Maps a CallError kind to the Python error it raises: Runtime and OutOfMemory get their matching
// errors, while Internal, and any value outside the three enumerators, falls out of the switch to
// internal_failure.
py::Raise to_python(const core::CallError& e) {
    switch (e.kind) {
        case core::CallError::Kind::Runtime: return py::runtime_error(e.message);
        case core::CallError::Kind::OutOfMemory: return py::memory_error(e.message);
        case core::CallError::Kind::Internal: break;
    }
    return py::internal_failure(e.message);
}

// Serves both ModelSlot::Reader and ModelSlot::Writer; a poisoned slot is refused with the slot's
// kPoisoned message before its model is touched.
template <class Guard>
void check_not_poisoned(const Guard& guard) {
    if (guard.poisoned()) throw py::internal_failure(core::ModelSlot::kPoisoned);
}

// The loaded model under a read lock, or RuntimeError "No model loaded".
const core::LoadedModel& loaded(const core::ModelSlot::Reader& reader) {
    if (!reader.model()) throw py::runtime_error("No model loaded");
    return *reader.model();
}

// Loads under the engine's exclusive handle. The path is checked with stat first; a path with an
// embedded NUL would be cut short as a C string, so it is answered as not found too. The model is
// built without the interpreter lock and enters the slot only once built, so a failed load leaves
// the previous model and model_path as they were.
PyObject* engine_load_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [path_arg] = py::parse_arguments<1>("load_model", {"path"}, args, nargs, kwnames);
        const std::string path = py::to_string(path_arg, "path");
        auto engine = EngineClass::exclusive(self);
        Engine& e = engine.value();

        struct stat st;
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) throw py::file_not_found(path);

        // The prefix store fingerprints the file while the load holds it open.
        std::shared_ptr<core::PrefixStoreSlot> store_slot = e.prefix_store;
        // The store's lock is taken shared inside the section without the interpreter lock; when
        // the engine has no store, build_model gets a null store pointer.
        auto built = py::without_gil([&] {
            std::shared_lock store_lock(store_slot->lock);
            return core::build_model(path, store_slot->store.get());
        });
        // Throws before the slot is touched, so the current model stays loaded.
        if (!built) throw to_python(built.error());

        // The config text is made from the new model before it moves into the slot, because built
        // is moved from below.
        const std::string config = core::config_json(core::model_config(*built));
        {
            // The slot's writer is held only for the swap, inside the engine's exclusive handle.
            core::ModelSlot::Writer writer(*e.model);
            check_not_poisoned(writer);
            writer.model().reset();  // the old model goes before the new one moves in
            writer.model().emplace(std::move(built).value());
        }
        // Set only after a successful swap, so model_path names the file of the model now in the
        // slot.
        e.model_path = path;
        return py::from_string(config);
    });
}

// Runs under the engine's shared handle. Every argument is converted before any lock is taken, so
// a bad argument raises without touching the engine. A quantized model generates by itself; a
// Transformer goes through core::generate with the prefix store, whose lock is taken shared only
// on that branch.
PyObject* engine_generate_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        const auto [ids_arg, max_arg, temperature_arg, top_p_arg] = py::parse_arguments<4>(
            "generate_tokens", {"token_ids", "max_tokens", "temperature", "top_p"}, args, nargs, kwnames);
        const std::vector<std::uint32_t> ids = py::to_u32_sequence(ids_arg, "token_ids");
        const std::uint64_t max_tokens = py::to_u64(max_arg, "max_tokens");
        const float temperature = py::to_f32(temperature_arg, "temperature");
        const float top_p = py::to_f32(top_p_arg, "top_p");
        auto engine = EngineClass::shared(self);
        Engine& e = engine.value();

        // Taken with the interpreter lock held and released only after it is held again.
        const core::ModelSlot::Reader reader(*e.model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        const auto config = core::GenerateConfig::from_model(core::model_config(model), max_tokens, temperature, top_p);
        std::shared_ptr<core::PrefixStoreSlot> store_slot = e.prefix_store;

        // Only the generation runs without the interpreter lock; the reader and the engine handle
        // taken above stay held across it, so the model reference stays valid.
        auto generated = py::without_gil([&]() -> Result<std::vector<std::uint32_t>, core::CallError> {
            if (const auto* quantized = std::get_if<std::unique_ptr<core::QuantizedModel>>(&model)) {
                return (*quantized)->generate(ids, config);
            }
            std::shared_lock store_lock(store_slot->lock);
            return core::generate(std::get<core::Transformer>(model), ids, config, store_slot->store.get());
        });
        // Errors are raised only after without_gil returns, with the interpreter lock held again.
        if (!generated) throw to_python(generated.error());
        return py::from_string(core::ids_json(*generated));
    });
}

// Property getter: reports whether the slot holds a model, and, unlike the methods that call
// loaded, does not raise when none is.
PyObject* engine_is_loaded(PyObject* self, void*) {
    return py::boundary([&] {
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        return py::from_bool(reader.model().has_value());
    });
}

// Raises RuntimeError through loaded when no model is in the slot; args is unused because
// no_arguments checks only the counts and names.
PyObject* engine_memory_usage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("memory_usage", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        return py::from_string(core::memory_usage_json(loaded(reader)));
    });
}

// Takes the engine exclusively and empties the slot; with no model loaded it is not an error and
// just clears model_path again.
PyObject* engine_unload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("unload", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::exclusive(self);
        Engine& e = engine.value();
        {
            core::ModelSlot::Writer writer(*e.model);
            check_not_poisoned(writer);
            writer.model().reset();
        }
        e.model_path.reset();
        return py::none();
    });
}

// A quantized model reports through its backend; a Transformer gets the f32 report, which takes
// nothing from the model.
PyObject* engine_kernel_diagnostics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("kernel_diagnostics", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        if (const auto* quantized = std::get_if<std::unique_ptr<core::QuantizedModel>>(&model)) {
            return py::from_string(core::quantized_kernel_diagnostics((*quantized)->backend()));
        }
        return py::from_string(core::f32_kernel_diagnostics());
    });
}

// On a Transformer this answers with a JSON error object as its normal result instead of raising;
// a failed self-test raises the mapped CallError. The self-test runs with the interpreter lock
// held.
PyObject* engine_test_mma_correctness(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("test_mma_correctness", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        const auto* quantized = std::get_if<std::unique_ptr<core::QuantizedModel>>(&model);
        if (quantized == nullptr) return py::from_string("{\"error\": \"not quantized backend\"}");
        auto record = core::mma_self_test(**quantized);
        if (!record) throw to_python(record.error());
        return py::from_string(*record);
    });
}

// The quantized branch always answers with the fixed name quantized-cuda:0; a Transformer names
// its own backend.
PyObject* engine_backend_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("backend_name", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        if (std::holds_alternative<std::unique_ptr<core::QuantizedModel>>(model)) {
            return py::from_string("quantized-cuda:0");
        }
        return py::from_string(std::get<core::Transformer>(model).backend_name());
    });
}

// Property getter read under the engine's shared handle: None before the first successful load and
// after unload.
PyObject* model_path(PyObject* self, void*) {
    return py::boundary([&] {
        auto engine = EngineClass::shared(self);
        const auto& path = engine.value().model_path;
        return path ? py::from_string(*path) : py::none();
    });
}

// Reads the store under its shared lock; when the engine has no store the null pointer is passed
// to prefix_cache_stats_text as it stands.
PyObject* prefix_cache_stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("prefix_cache_stats", nargs, kwnames);
        auto engine = EngineClass::shared(self);
        core::PrefixStoreSlot& slot = *engine.value().prefix_store;
        std::shared_lock read(slot.lock);
        return py::from_string(core::prefix_cache_stats_text(slot.store.get()));
    });
}

// Static method: the four names are fixed in the code and need no engine. A failure from
// PyList_New or PyList_Append raises through check or check_status.
PyObject* available_backends(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("available_backends", nargs, kwnames);
        py::Ref list = py::check(PyList_New(0));
        for (const char* name : {"cpu", "cuda", "wgpu", "quantized-cuda"}) {
            // PyList_Append takes its own reference, so the temporary from from_string can be
            // released at the end of the statement.
            py::check_status(PyList_Append(list.get(), py::from_string(name).get()));
        }
        return list;
    });
}

// The all-null entry at the end is the sentinel CPython needs to find the table's end; each
// docstring's first line, up to "--", is the signature Python shows.
PyMethodDef engine_methods[] = {
    {"load_model", py::fastcall<engine_load_model>(), METH_FASTCALL | METH_KEYWORDS,
     "load_model($self, path)\n--\n\nLoad a GGUF model. Returns JSON config info.\n\nTries quantized GPU path first "
     "(Phase 2: weights in VRAM, ~8.7 GB).\nFalls back to f32 CPU path (Phase 1: dequant to RAM, ~59 GB)."},
    {"generate_tokens", py::fastcall<engine_generate_tokens>(), METH_FASTCALL | METH_KEYWORDS,
     "generate_tokens($self, token_ids, max_tokens, temperature, top_p)\n--\n\nGenerate tokens from token IDs. "
     "Returns JSON with generated token IDs.\n\nAcquires a **read lock** \u2014 concurrent calls proceed without "
     "blocking each\nother. Each call creates its own [`InferenceSession`] (KV cache) so\ngeneration state is never "
     "shared between requests."},
    {"prefix_cache_stats", py::fastcall<prefix_cache_stats>(), METH_FASTCALL | METH_KEYWORDS,
     "prefix_cache_stats($self)\n--\n\nPrefix cache statistics (hit/miss counts, size, hit rate)."},
    {"kernel_diagnostics", py::fastcall<engine_kernel_diagnostics>(), METH_FASTCALL | METH_KEYWORDS,
     "kernel_diagnostics($self)\n--\n\nDiagnostic: report which CUDA kernels are loaded and active.\nCall this after "
     "load_model() to verify dp4a/MMA/fusion kernels are working."},
    {"test_mma_correctness", py::fastcall<engine_test_mma_correctness>(), METH_FASTCALL | METH_KEYWORDS,
     "test_mma_correctness($self)\n--\n\nTest MMA correctness: run one matmul through FP32, dp4a, and MMA paths,\n"
     "compare outputs. Returns JSON with comparison results.\nCall after load_model()."},
    {"memory_usage", py::fastcall<engine_memory_usage>(), METH_FASTCALL | METH_KEYWORDS,
     "memory_usage($self)\n--\n\nReturns JSON with current memory usage."},
    {"unload", py::fastcall<engine_unload>(), METH_FASTCALL | METH_KEYWORDS,
     "unload($self)\n--\n\nUnload the model and free memory. Acquires write lock."},
    {"backend_name", py::fastcall<engine_backend_name>(), METH_FASTCALL | METH_KEYWORDS,
     "backend_name($self)\n--\n\nReturn the name of the active compute backend."},
    {"available_backends", py::fastcall<available_backends>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "available_backends()\n--\n\nReturn list of compute backends compiled into this build."},
    {nullptr, nullptr, 0, nullptr},
};

// Both properties are read-only, since neither has a setter; the last entry is the required
// all-null sentinel.
PyGetSetDef engine_properties[] = {
    {"is_loaded", engine_is_loaded, nullptr, nullptr, nullptr},
    {"model_path", model_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Constructor for the type: any positional argument, or a keyword dict with entries, is refused
// with TypeError; a null or empty kwargs dict is accepted.
struct MakeEngine {
    Engine operator()(PyObject* args, PyObject* kwargs) const {
        if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
            throw py::type_error("KestruneEngine() takes no arguments");
        }
        return Engine();
    }
};

}  // namespace

// The spec is a function-local static, built on the first call; the type comes from
// NativeClass<Engine>::type with MakeEngine making each instance's Engine.
PyTypeObject* engine_type() {
    static const py::ClassSpec spec{"builtins.KestruneEngine", "KestruneEngine()\n--\n\n", engine_methods,
                                      engine_properties};
    return EngineClass::type(spec, MakeEngine{});
}

}  // namespace kestrune
