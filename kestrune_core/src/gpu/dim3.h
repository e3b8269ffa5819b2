// A count in three dimensions, x varying fastest: the workgroups of a launch (a CUDA grid) or the
// threads of one workgroup (a CUDA block), on every device.
#pragma once

#include <compare>
#include <cstdint>

namespace kestrune::gpu {

struct Dim3 {
    std::uint32_t x = 1, y = 1, z = 1;
    bool operator==(const Dim3&) const = default;
    auto operator<=>(const Dim3&) const = default;
};

}  // namespace kestrune::gpu
