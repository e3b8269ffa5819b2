// Reads a GGUF file with the engine's reader and writes what it found, for the Python tests
// that compare it with the gguf package:
//   gguf_dump FILE OUTDIR
// prints one JSON object (version, data_offset, metadata with type codes, tensors, config or
// config_error) and writes each tensor's floats, little-endian, to OUTDIR/<index>.f32 (or its
// load error to the JSON). Floats in metadata are given as their bit patterns.
#include <bit>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kestrune_core/src/gguf/gguf.h"
#include "kestrune_core/src/gguf/mmap.h"
#include "kestrune_core/src/model/config.h"

namespace {

using kestrune::core::GgufArray;
using kestrune::core::GgufValue;
using nlohmann::json;

// Converts one metadata value to JSON, recursing into arrays, which become their element type code
// plus their items. Floats and doubles become raw bit patterns so the Python side can compare them
// exactly; every other alternative is handed to json as it is.
json value_json(const GgufValue& v) {
    return std::visit(
        [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, float>) return std::bit_cast<std::uint32_t>(x);
            else if constexpr (std::is_same_v<T, double>) return std::bit_cast<std::uint64_t>(x);
            else if constexpr (std::is_same_v<T, GgufArray>) {
                json items = json::array();
                for (std::size_t i = 0; i < x.size(); ++i) items.push_back(value_json(x.at(i)));
                return json{{"element_type", x.element_type()}, {"items", items}};
            } else return x;
        },
        v.value);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrune::core;
    // A wrong argument count is the only case that exits with status 2 and prints no JSON.
    if (argc != 3) {
        std::fprintf(stderr, "usage: gguf_dump FILE OUTDIR\n");
        return 2;
    }
    json out;
    auto file = GgufFile::parse_file(argv[1]);
    // A file that fails to parse still yields a JSON object, holding only the error, with exit
    // status 0; the caller reads failures from the output, not from the status.
    if (!file) {
        out["error"] = file.error().display();
        std::puts(out.dump().c_str());
        return 0;
    }
    out["version"] = file->version;
    out["data_offset"] = file->data_offset;
    json& md = out["metadata"] = json::object();
    for (const auto& [key, value] : file->metadata) {
        // Each entry stores the value's type code next to the value, so the tests can check types
        // as well as contents.
        md[key] = json{{"type", static_cast<std::uint32_t>(value.type())}, {"value", value_json(value)}};
    }
    auto config = ModelConfig::from_gguf(*file);
    // A config failure does not stop the dump: metadata and tensors are still written, with
    // config_error in place of config. Absent token ids become JSON null.
    if (config) {
        out["config"] = json{{"architecture", config->architecture}, {"hidden_size", config->hidden_size},
                             {"num_attention_heads", config->num_attention_heads}, {"num_kv_heads", config->num_kv_heads},
                             {"num_layers", config->num_layers}, {"intermediate_size", config->intermediate_size},
                             {"vocab_size", config->vocab_size}, {"max_seq_len", config->max_seq_len},
                             {"head_dim", config->head_dim}, {"rope_freq_base", config->rope_freq_base},
                             {"rms_norm_eps", config->rms_norm_eps},
                             {"eos_token_id", config->eos_token_id ? json(*config->eos_token_id) : json(nullptr)},
                             {"bos_token_id", config->bos_token_id ? json(*config->bos_token_id) : json(nullptr)}};
    } else {
        out["config_error"] = config.error().display();
    }
    // The tensor data is mapped from data_offset onward; if mapping fails, the JSON printed so far
    // carries the error and has no tensors key.
    auto mmap = map_model_file(argv[1], file->data_offset);
    if (!mmap) {
        out["error"] = mmap.error().display();
        std::puts(out.dump().c_str());
        return 0;
    }
    json& tensors = out["tensors"] = json::array();
    // The tensor's index in file->tensors names its .f32 file in OUTDIR, so the Python side can
    // pair files with JSON entries by position.
    for (std::size_t i = 0; i < file->tensors.size(); ++i) {
        const auto& info = file->tensors[i];
        json t{{"name", info.name}, {"dims", info.dims}, {"type", static_cast<std::uint32_t>(info.ggml_type)},
               {"offset", info.offset}};
        auto values = GgufFile::tensor_f32(info.name, file->tensors, *mmap);
        // A tensor that fails to load gets an error field instead of shape and no file; the
        // remaining tensors are still processed.
        if (values) {
            t["shape"] = values->shape;
            std::ofstream(std::string(argv[2]) + "/" + std::to_string(i) + ".f32", std::ios::binary)
                .write(reinterpret_cast<const char*>(values->data.data()), std::streamsize(values->data.size() * 4));
        } else {
            t["error"] = values.error().display();
        }
        tensors.push_back(t);
    }
    // main then returns 0 by falling off its end.
    std::puts(out.dump().c_str());
}
