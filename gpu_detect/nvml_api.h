// Our own declarations of the few NVML entry points and records the probe uses. The library is
// opened at run time, so the build needs no NVIDIA headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::gpu::nvml {

using Return = int;  // nvmlReturn_t
inline constexpr Return kSuccess = 0;
inline constexpr Return kErrorFunctionNotFound = 13;  // what a missing entry point is reported as

struct DeviceOpaque;
using Device = DeviceOpaque*;  // nvmlDevice_t

inline constexpr unsigned kDeviceNameBufferSize = 96;
inline constexpr unsigned kDriverVersionBufferSize = 80;
inline constexpr std::size_t kPciBusIdBufferSize = 32;

// nvmlMemory_v2_t: counts of bytes.
struct MemoryV2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(MemoryV2) == 40);
// The struct version: its size plus 2 shifted left by 24.
inline constexpr unsigned int kMemoryV2Version = static_cast<unsigned int>(sizeof(MemoryV2)) | (2u << 24);
static_assert(kMemoryV2Version == 0x02000028);

// nvmlPciInfo_t.
struct PciInfo {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[kPciBusIdBufferSize];
};
static_assert(sizeof(PciInfo) == 68);

extern "C" {
using InitFn = Return (*)();
using DeviceGetCountFn = Return (*)(unsigned int* count);
using DeviceGetHandleByIndexFn = Return (*)(unsigned int index, Device* device);
using DeviceGetNameFn = Return (*)(Device device, char* name, unsigned int length);
using DeviceGetMemoryInfoFn = Return (*)(Device device, MemoryV2* memory);
using DeviceGetCudaComputeCapabilityFn = Return (*)(Device device, int* major, int* minor);
using SystemGetDriverVersionFn = Return (*)(char* version, unsigned int length);
using DeviceGetPciInfoFn = Return (*)(Device device, PciInfo* pci);
using ShutdownFn = Return (*)();
}

}  // namespace kestrune::gpu::nvml
