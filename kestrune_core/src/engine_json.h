// The engine's JSON texts: compact, keys in sorted order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kestrune_core/src/json_values.h"
#include "kestrune_core/src/loaded_model.h"
#include "kestrune_core/src/model/config.h"

namespace kestrune::core {

// What load_model returns: architecture, bos/eos ids (null when absent), sizes, rope_freq_base.
std::string config_json(const ModelConfig& config);

// memory_usage: allocated, [backend,] free, kv_cache, total, weights.
std::string memory_usage_json(const LoadedModel& model);

// [15,2043,7]; [] when empty.
std::string ids_json(std::span<const std::uint32_t> ids);

}  // namespace kestrune::core
