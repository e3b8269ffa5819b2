/*
 * One vector holds a front guard, the 256-byte aligned region and a back guard, and it is first
 * filled with a repeating NaN pattern. A copy of that first fill lets overrun() find any changed
 * guard byte by comparison, report it as an offset from the region, and restore the guards. The
 * region itself is poisoned at construction and on each poison() call. poison_static_shared fills
 * the linker section of fixed-size shared arrays when the program has one.
 */
#include "tests/cpp/core/fake_gpu/harness/shared_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// The linker's bounds of the section holding the portable kernels' shared arrays; both null in a
// program that links none of them.
extern "C" {
extern unsigned char __start_kestrune_static_shared[] __attribute__((weak));
extern unsigned char __stop_kestrune_static_shared[] __attribute__((weak));
}

namespace kestrune::test {

namespace {

// The 32-bit word 0x7fa5a5a5 (a NaN, other than the poison's) at every 4-byte step from the region.
constexpr unsigned char guard_pattern[4] = {0xa5, 0xa5, 0xa5, 0x7f};
constexpr std::size_t window_alignment = 256;
constexpr std::size_t front_guard_bytes = 4096;
constexpr std::size_t least_back_guard_bytes = 16384;

}  // namespace

GuardedSharedMemory::GuardedSharedMemory(std::size_t bytes)
    : bytes_(bytes),
      storage_(window_alignment + front_guard_bytes + bytes + std::max(least_back_guard_bytes, bytes)) {
    const auto first = reinterpret_cast<std::uintptr_t>(storage_.data()) + front_guard_bytes;
    // The 4096-byte front guard is stretched up to the next 256-byte boundary. If data() + 4096 is
    // 100 mod 256, the padding is (256 - 100) % 256 = 156 and front_ is 4252; an address that is
    // already aligned gives (256 - 0) % 256 = 0.
    front_ = front_guard_bytes + (window_alignment - first % window_alignment) % window_alignment;
    // The back guard takes everything left: 256 - padding + max(16384, bytes), which is always
    // more than max(16384, bytes).
    back_guard_ = storage_.size() - front_ - bytes_;
    // The pattern is indexed from the region's start, so every 4-byte word counted from there
    // reads 0x7fa5a5a5. For i < front_, the unsigned wrap of i - front_ still gives the right
    // remainder mod 4.
    for (std::size_t i = 0; i < storage_.size(); ++i) storage_[i] = guard_pattern[(i - front_) % 4];
    // The snapshot is taken before poison(), but only its guard ranges are ever compared or copied
    // back.
    pristine_ = storage_;
    poison();
}

void GuardedSharedMemory::poison() { std::memset(data(), shared_poison, bytes_); }

std::optional<std::string> GuardedSharedMemory::overrun() {
    const std::size_t back = front_ + bytes_;
    const bool front_intact = std::memcmp(storage_.data(), pristine_.data(), front_) == 0;
    const bool back_intact = std::memcmp(storage_.data() + back, pristine_.data() + back, back_guard_) == 0;
    if (front_intact && back_intact) return std::nullopt;
    // The first changed byte past the end, else the first one before the start.
    const std::size_t from = back_intact ? 0 : back;
    const auto changed = std::mismatch(storage_.begin() + static_cast<std::ptrdiff_t>(from), storage_.end(),
                                       pristine_.begin() + static_cast<std::ptrdiff_t>(from));
    // For example, a float written at index -1 of a 64-byte region changes the byte at front_ - 4,
    // which gives offset -4.
    const long long offset = static_cast<long long>(changed.first - storage_.begin()) - static_cast<long long>(front_);
    // Restoring both guards means a later check reports only new writes, not this one again.
    std::memcpy(storage_.data(), pristine_.data(), front_);
    std::memcpy(storage_.data() + back, pristine_.data() + back, back_guard_);
    return "a write outside the " + std::to_string(bytes_) + " bytes of dynamic shared memory, at offset " +
           std::to_string(offset);
}

// Guard addresses also count, so the offset can be negative, or bytes_ or more.
std::optional<long long> GuardedSharedMemory::offset_of(const void* address) const {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto first = reinterpret_cast<std::uintptr_t>(storage_.data());
    if (at < first || at >= first + storage_.size()) return std::nullopt;
    return static_cast<long long>(at - first) - static_cast<long long>(front_);
}

void poison_static_shared() {
    // The weak section bounds are null when no shared array was linked, and then there is nothing
    // to fill.
    if (__start_kestrune_static_shared == nullptr || __stop_kestrune_static_shared == nullptr) return;
    std::fill(__start_kestrune_static_shared, __stop_kestrune_static_shared, shared_poison);
}

}  // namespace kestrune::test
