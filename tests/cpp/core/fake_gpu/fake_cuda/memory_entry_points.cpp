// Memory entry points of the fake driver. Device addresses are host addresses, so a kernel run
// on the host later can use them as they are. Every allocation has a page that faults on access
// right behind its last page and one before its first, and starts filled with 0xff bytes (a NaN
// in every float), so reading memory nobody wrote shows. Copies and sets must lie inside one
// live allocation, and each first runs the kernels queued before it (stream order).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tests/cpp/core/fake_gpu/fake_cuda/export.h"
#include "tests/cpp/core/fake_gpu/fake_cuda/state.h"

using namespace fake_cuda;

namespace {

constexpr unsigned char kPoison = 0xff;
constexpr std::size_t kAlignment = 256;  // what the real driver guarantees

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Null stream only: the fake creates no streams.
bool default_stream(CUstream stream) { return stream == nullptr; }

CuResult checked_range(const State& s, CUdeviceptr address, std::size_t bytes) {
    return allocation_holding(s, static_cast<std::uintptr_t>(address), bytes) ? kSuccess : kInvalidValue;
}

}  // namespace

FAKE_CUDA_EXPORT int cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total_bytes) {
    return enter_with_context("cuMemGetInfo_v2", [&](State&, Context& context) {
        if (free_bytes == nullptr || total_bytes == nullptr) return kInvalidValue;
        const Device& d = *context.device;
        if (d.failures & kFailMemory) return kInvalidValue;
        *total_bytes = d.total;
        *free_bytes = d.free > d.allocated ? d.free - d.allocated : 0;
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemAlloc_v2(CUdeviceptr* address, std::size_t bytes) {
    return enter_with_context("cuMemAlloc_v2", [&](State& s, Context& context) {
        if (address == nullptr || bytes == 0) return kInvalidValue;
        Device& d = *context.device;
        if (bytes > d.free || d.allocated > d.free - bytes) return kOutOfMemory;
        const std::size_t page = page_size();
        const std::size_t data = (bytes + page - 1) / page * page;
        const std::size_t mapped = data + 2 * page;
        void* mapping = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) return kOutOfMemory;
        auto* first = static_cast<unsigned char*>(mapping) + page;
        if (mprotect(first, data, PROT_READ | PROT_WRITE) != 0) {
            munmap(mapping, mapped);
            return kOutOfMemory;
        }
        std::memset(first, kPoison, data);
        // Placed as close to the guard page behind it as the alignment allows.
        const auto start = (reinterpret_cast<std::uintptr_t>(first) + data - bytes) / kAlignment * kAlignment;
        s.allocations.emplace(start, Allocation{mapping, mapped, bytes, &d});
        d.allocated += bytes;
        *address = static_cast<CUdeviceptr>(start);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemFree_v2(CUdeviceptr address) {
    return enter_with_context("cuMemFree_v2", [&](State& s, Context&) {
        // A kernel's failure stays for the next synchronisation; the memory is freed regardless.
        if (const CuResult queued = run_queued(s); queued != kSuccess) s.failed_launch = queued;
        const auto found = s.allocations.find(static_cast<std::uintptr_t>(address));
        if (found == s.allocations.end()) return kInvalidValue;
        found->second.device->allocated -= found->second.bytes;
        munmap(found->second.mapping, found->second.mapped);
        s.allocations.erase(found);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemcpyHtoDAsync_v2(CUdeviceptr destination, const void* source, std::size_t bytes,
                                          CUstream stream) {
    return enter_with_context("cuMemcpyHtoDAsync_v2", [&](State& s, Context&) {
        if (const CuResult queued = run_queued(s); queued != kSuccess) return queued;
        if (!default_stream(stream)) return kInvalidHandle;
        if ((source == nullptr && bytes != 0) || checked_range(s, destination, bytes) != kSuccess) return kInvalidValue;
        if (bytes != 0) std::memcpy(reinterpret_cast<void*>(destination), source, bytes);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemcpyDtoHAsync_v2(void* destination, CUdeviceptr source, std::size_t bytes, CUstream stream) {
    return enter_with_context("cuMemcpyDtoHAsync_v2", [&](State& s, Context&) {
        if (const CuResult queued = run_queued(s); queued != kSuccess) return queued;
        if (!default_stream(stream)) return kInvalidHandle;
        if ((destination == nullptr && bytes != 0) || checked_range(s, source, bytes) != kSuccess) return kInvalidValue;
        if (bytes != 0) std::memcpy(destination, reinterpret_cast<const void*>(source), bytes);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemcpyDtoDAsync_v2(CUdeviceptr destination, CUdeviceptr source, std::size_t bytes,
                                          CUstream stream) {
    return enter_with_context("cuMemcpyDtoDAsync_v2", [&](State& s, Context&) {
        if (const CuResult queued = run_queued(s); queued != kSuccess) return queued;
        if (!default_stream(stream)) return kInvalidHandle;
        if (checked_range(s, destination, bytes) != kSuccess || checked_range(s, source, bytes) != kSuccess) {
            return kInvalidValue;
        }
        if (bytes != 0) std::memmove(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(source), bytes);
        return kSuccess;
    });
}

FAKE_CUDA_EXPORT int cuMemsetD8Async(CUdeviceptr destination, unsigned char value, std::size_t count,
                                     CUstream stream) {
    return enter_with_context("cuMemsetD8Async", [&](State& s, Context&) {
        if (const CuResult queued = run_queued(s); queued != kSuccess) return queued;
        if (!default_stream(stream)) return kInvalidHandle;
        if (checked_range(s, destination, count) != kSuccess) return kInvalidValue;
        if (count != 0) std::memset(reinterpret_cast<void*>(destination), value, count);
        return kSuccess;
    });
}
