// The harness's shared memory (tests only). A block's dynamic shared memory lies between two
// guard regions; the portable kernels' fixed-size shared arrays lie in one linker section of
// their own (portable_prelude.h). Both are poisoned at every block start: 0xff bytes, so a float
// read before any thread of the block wrote it is NaN.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::test {

inline constexpr unsigned char shared_poison = 0xff;

// `bytes` of dynamic shared memory at a 256-byte aligned address (the device's shared window is
// at least that aligned, so an access is misaligned here exactly when it would be there), between
// guards that hold a NaN pattern of their own. A read past either end gives NaN; a write there
// changes a guard, which overrun() reports. The guard behind is at least as long as the region.
class GuardedSharedMemory {
public:
    explicit GuardedSharedMemory(std::size_t bytes);

    // Never null, even for 0 bytes: an access then lands in a guard.
    unsigned char* data() { return storage_.data() + front_; }
    std::size_t size() const { return bytes_; }

    // Poisons the region (at block start); the guards are left as they are.
    void poison();
    // Null when both guards are intact, else where the first changed guard byte lies (an offset
    // from the region's start) and the guards are restored.
    std::optional<std::string> overrun();

    // The offset of `address` from the region's start, when it lies in the region or a guard.
    std::optional<long long> offset_of(const void* address) const;

private:
    std::size_t bytes_;
    std::vector<unsigned char> storage_;   // the front guard, the region, the back guard
    std::vector<unsigned char> pristine_;  // storage_ as it was made: the guards' contents
    std::size_t front_ = 0;                // the region's first byte within storage_
    std::size_t back_guard_ = 0;
};

// Poisons every portable kernel's fixed-size shared array linked into this program.
void poison_static_shared();

}  // namespace kestrune::test
