// The prompt step of the 32-bit generation loop when a prefix cache is open: look the prompt's
// prefix up, restore it into the call's fresh caches and run only the rest of the prompt, or run
// the whole prompt and store its prefix.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "kestrune_core/src/prefix_cache/cache.h"

namespace kestrune::core {

// `layers`: the call's per-layer caches, empty. `set_len(r)`: marks r positions of every layer
// cache as filled. `forward(from)`: runs the forward pass over ids[from..n) (appending to the
// caches) and returns the logits row of the last prompt position, as a value or as a Result.
// Precondition: cache.prefix_length(ids.size()) > 0.
template <class SetLen, class Forward>
auto prefix_step(PrefixCache& cache, const PrefixCacheModel& model, std::span<const std::uint32_t> ids,
                 std::span<const LayerKvView> layers, SetLen&& set_len, Forward&& forward)
    -> std::invoke_result_t<Forward&, std::uint64_t> {
    const std::uint64_t n = ids.size();
    const std::uint64_t p = cache.prefix_length(n);
    const std::string key = prefix_key(model.architecture, model.fingerprint, ids.first(p));

    if (auto found = cache.find(key, model, p)) {
        // Keep at least the last prompt token to run: its logits are the step's result.
        const std::uint64_t r = std::min(p, n - 1);
        if (cache.restore(*found, model, p, r, layers)) {
            set_len(r);
            cache.record_hit(key);
            return forward(r);
        }
        set_len(0);  // a damaged entry: forget what was copied and replace it below
    }
    cache.record_miss();
    auto row = forward(std::uint64_t{0});
    if constexpr (requires { row.ok(); }) {
        if (!row.ok()) return row;
    }
    cache.store(key, model, p, layers);
    return row;
}

}  // namespace kestrune::core
