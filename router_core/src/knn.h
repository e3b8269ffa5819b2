// Brute-force nearest-neighbour search over single-precision vectors: squared Euclidean
// distances over the common leading components, ranked by a stable ascending sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune::router {

struct Neighbour {
    std::uint64_t index;  // position of the vector in the index
    float distance;
};

// Over the first min(|query|, |vector|) components, in single precision: start from -0.0 and
// add (query[j] - vector[j])^2 for j in increasing order, every step rounded. No square root.
float squared_distance(std::span<const float> query, std::span<const float> vector);

// Measures vectors against one query as they arrive, one at a time, so the vectors need not be
// kept. Runs of vectors with the same common length are measured eight at a time, one vector
// per lane, each lane adding in index order: the results are those of squared_distance, bit
// for bit.
class DistanceScan {
public:
    explicit DistanceScan(std::span<const float> query);
    void add(std::span<const float> vector);
    // The distances in the order the vectors were added.
    std::vector<float> finish();

private:
    // Eight lanes: the block of a 384-dimension run (12 KiB) stays in the first-level cache while
    // each vector is written into it as one strided column.
    static constexpr std::size_t kLanes = 8;
    static constexpr std::size_t kMaxBlockLength = 4096;  // longer vectors are measured alone

    void flush();

    std::vector<float> query_;
    std::vector<float> block_;  // block_[j * kLanes + lane]: component j of that lane's vector
    std::size_t block_length_ = 0;  // the common length of the pending vectors
    std::size_t pending_ = 0;
    std::vector<float> distances_;
};

// The first min(n, k) entries of a stable ascending sort of the distances. Equal distances
// (-0.0 equals 0.0) keep their order; NaN distances sort after all others, in their order.
std::vector<Neighbour> nearest(std::span<const float> distances, std::uint64_t k);

}  // namespace kestrune::router
