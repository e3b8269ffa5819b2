#include "router_core/src/knn.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune::router {

namespace {

// Eight single-precision lanes; the compiler maps them onto whatever vector registers the
// target has. Each lane's arithmetic is plain IEEE single precision (no contraction: the build
// uses -ffp-contract=off).
typedef float Lanes __attribute__((vector_size(8 * sizeof(float))));

bool nearer(const Neighbour& a, const Neighbour& b) {
    if (std::isnan(a.distance)) return false;
    return std::isnan(b.distance) || a.distance < b.distance;
}

// A strict total order: nearer first, then the earlier position.
bool nearer_then_earlier(const Neighbour& a, const Neighbour& b) {
    if (nearer(a, b)) return true;
    if (nearer(b, a)) return false;
    return a.index < b.index;
}

}  // namespace

float squared_distance(std::span<const float> query, std::span<const float> vector) {
    const std::size_t m = std::min(query.size(), vector.size());
    float sum = -0.0f;
    for (std::size_t j = 0; j < m; ++j) {
        const float d = query[j] - vector[j];
        sum = sum + d * d;
    }
    return sum;
}

DistanceScan::DistanceScan(std::span<const float> query) : query_(query.begin(), query.end()) {}

void DistanceScan::add(std::span<const float> vector) {
    const std::size_t m = std::min(query_.size(), vector.size());
    if (pending_ > 0 && m != block_length_) flush();
    if (m > kMaxBlockLength) {
        distances_.push_back(squared_distance(query_, vector));
        return;
    }
    if (pending_ == 0) {
        block_length_ = m;
        if (block_.size() < m * kLanes) block_.resize(m * kLanes);
    }
    for (std::size_t j = 0; j < m; ++j) block_[j * kLanes + pending_] = vector[j];
    if (++pending_ == kLanes) flush();
}

void DistanceScan::flush() {
    static_assert(sizeof(Lanes) == kLanes * sizeof(float));
    Lanes sum;
    for (std::size_t l = 0; l < kLanes; ++l) sum[l] = -0.0f;
    for (std::size_t j = 0; j < block_length_; ++j) {
        Lanes column;
        std::memcpy(&column, &block_[j * kLanes], sizeof column);
        const Lanes d = query_[j] - column;
        sum = sum + d * d;
    }
    for (std::size_t l = 0; l < pending_; ++l) distances_.push_back(sum[l]);
    pending_ = 0;
}

std::vector<float> DistanceScan::finish() {
    if (pending_ > 0) flush();
    return std::move(distances_);
}

std::vector<Neighbour> nearest(std::span<const float> distances, std::uint64_t k) {
    std::vector<Neighbour> ranked;
    ranked.reserve(distances.size());
    for (std::size_t i = 0; i < distances.size(); ++i) ranked.push_back({i, distances[i]});
    // Only the kept entries need an order; with ties broken by position the sort is the
    // stable one, so selecting them first changes nothing but the time.
    const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, ranked.size()));
    if (kept < ranked.size()) {
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                         nearer_then_earlier);
        ranked.resize(kept);
    }
    std::sort(ranked.begin(), ranked.end(), nearer_then_earlier);
    return ranked;
}

}  // namespace kestrune::router
