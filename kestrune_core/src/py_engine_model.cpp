/*
 * Python entry points of KestruneEngine that work on its model slot: loading a GGUF file,
 * generating token ids, and reporting whether a model is loaded, its memory use and its backend.
 * Each converts its arguments, takes the engine through NativeClass exclusively (load and unload)
 * or shared (the rest), refuses a poisoned slot, and answers with a Python string, bool or None.
 * Long work runs without the interpreter lock, and CallError results become Python exceptions
 * through to_python. load_model and unload replace or clear the slot and keep model_path in step
 * with it.
 */
#include "kestrune_core/src/py_engine_model.h"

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
#include "bind/native_class.h"
#include "kestrune_core/src/engine.h"
#include "kestrune_core/src/engine_json.h"
#include "kestrune_core/src/generate.h"
#include "kestrune_core/src/loader.h"

namespace kestrune {

namespace {

using core::Engine;
using EngineClass = bind::NativeClass<Engine>;

// Runtime and OutOfMemory get their matching Python errors; Internal, and any value outside the
// three enumerators, falls through to internal_failure.
bind::Raise to_python(const core::CallError& e) {
    switch (e.kind) {
        case core::CallError::Kind::Runtime: return bind::runtime_error(e.message);
        case core::CallError::Kind::OutOfMemory: return bind::memory_error(e.message);
        case core::CallError::Kind::Internal: break;
    }
    return bind::internal_failure(e.message);
}

// Used with both the slot's Reader and Writer, before the model is read or replaced.
template <class Guard>
void check_not_poisoned(const Guard& guard) {
    if (guard.poisoned()) throw bind::internal_failure(core::ModelSlot::kPoisoned);
}

// The loaded model under a read lock, or RuntimeError "No model loaded".
const core::LoadedModel& loaded(const core::ModelSlot::Reader& reader) {
    if (!reader.model()) throw bind::runtime_error("No model loaded");
    return *reader.model();
}

}  // namespace

PyObject* engine_load_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        const auto [path_arg] = bind::parse_arguments<1>("load_model", {"path"}, args, nargs, kwnames);
        const std::string path = bind::to_string(path_arg, "path");
        auto engine = EngineClass::exclusive(self);
        Engine& e = engine.value();

        struct stat st;
        // An embedded NUL would cut the C string short, so such a path is refused as not found
        // like one stat cannot reach.
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) throw bind::file_not_found(path);

        // The prefix store fingerprints the file while it is mapped.
        std::shared_ptr<core::PrefixStoreSlot> store_slot = e.prefix_store;
        // The store's lock is taken shared only around build_model, without the interpreter lock;
        // a null store pointer means the engine has no store.
        auto built = bind::without_gil([&] {
            std::shared_lock store_lock(store_slot->lock);
            return core::build_model(path, store_slot->store.get());
        });
        // A failed build throws here, before the slot is touched, so the previous model stays
        // loaded.
        if (!built) throw to_python(built.error());

        // Made from the new model while built still owns it; built is moved into the slot below.
        const std::string config = core::config_json(core::model_config(*built));
        {
            core::ModelSlot::Writer writer(*e.model);
            check_not_poisoned(writer);
            writer.model().reset();  // the old model goes before the new one moves in
            writer.model().emplace(std::move(built).value());
        }
        // Updated only after the swap succeeds, so it always names the file of the model in the
        // slot.
        e.model_path = path;
        return bind::from_string(config);
    });
}

// Under the engine's shared handle; every argument is converted first, so a bad one raises before
// any lock is taken.
PyObject* engine_generate_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        const auto [ids_arg, max_arg, temperature_arg, top_p_arg] = bind::parse_arguments<4>(
            "generate_tokens", {"token_ids", "max_tokens", "temperature", "top_p"}, args, nargs, kwnames);
        const std::vector<std::uint32_t> ids = bind::to_u32_sequence(ids_arg, "token_ids");
        const std::uint64_t max_tokens = bind::to_u64(max_arg, "max_tokens");
        const float temperature = bind::to_f32(temperature_arg, "temperature");
        const float top_p = bind::to_f32(top_p_arg, "top_p");
        auto engine = EngineClass::shared(self);
        Engine& e = engine.value();

        // Taken with the interpreter lock held and released only after it is held again.
        const core::ModelSlot::Reader reader(*e.model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        const auto config = core::GenerateConfig::from_model(core::model_config(model), max_tokens, temperature, top_p);
        std::shared_ptr<core::PrefixStoreSlot> store_slot = e.prefix_store;

        // The quantized model generates by itself; only the Transformer path takes the store's
        // lock and passes the store, null when the engine has none.
        auto generated = bind::without_gil([&]() -> Result<std::vector<std::uint32_t>, core::CallError> {
            if (const auto* quantized = std::get_if<std::unique_ptr<core::QuantizedModel>>(&model)) {
                return (*quantized)->generate(ids, config);
            }
            std::shared_lock store_lock(store_slot->lock);
            return core::generate(std::get<core::Transformer>(model), ids, config, store_slot->store.get());
        });
        // Raised after without_gil returns, with the interpreter lock held again.
        if (!generated) throw to_python(generated.error());
        return bind::from_string(core::ids_json(*generated));
    });
}

// Unlike the other readers, reports false instead of raising when no model is loaded.
PyObject* engine_is_loaded(PyObject* self, void*) {
    return bind::boundary([&] {
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        return bind::from_bool(reader.model().has_value());
    });
}

PyObject* engine_memory_usage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        bind::no_arguments("memory_usage", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        return bind::from_string(core::memory_usage_json(loaded(reader)));
    });
}

// With no model loaded this is not an error; it just clears model_path again.
PyObject* engine_unload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        bind::no_arguments("unload", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::exclusive(self);
        Engine& e = engine.value();
        {
            core::ModelSlot::Writer writer(*e.model);
            check_not_poisoned(writer);
            writer.model().reset();
        }
        e.model_path.reset();
        return bind::none();
    });
}

// The quantized branch always answers with the fixed name quantized-cuda:0; a Transformer names
// its own backend.
PyObject* engine_backend_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bind::boundary([&] {
        bind::no_arguments("backend_name", nargs, kwnames);
        (void)args;
        auto engine = EngineClass::shared(self);
        const core::ModelSlot::Reader reader(*engine.value().model);
        check_not_poisoned(reader);
        const core::LoadedModel& model = loaded(reader);
        if (std::holds_alternative<std::unique_ptr<core::QuantizedModel>>(model)) {
            return bind::from_string("quantized-cuda:0");
        }
        return bind::from_string(std::get<core::Transformer>(model).backend_name());
    });
}

}  // namespace kestrune
