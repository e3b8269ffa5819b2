// The number of logical CPUs available to the process.
#pragma once

#include <cstdint>
#include <optional>

namespace kestrune::gpu {

// CPUs in the calling thread's affinity mask, read as a set of 1024 CPUs; nullopt if the mask
// cannot be read (e.g. a machine with more CPUs than the set holds).
std::optional<std::uint64_t> affinity_cpu_count();

// Online processors, at least 1.
std::uint64_t online_cpu_count();

// The affinity count, else the online count.
std::uint64_t logical_cpu_count();

// The cgroup quota in CPUs capped at the logical count; the logical count without a quota.
std::uint64_t available_cpu_cores(std::optional<std::uint64_t> quota_cpus, std::uint64_t logical);

// The same for this process. Only the quota is kept: it is read once per process, on first use;
// the affinity is read on every call.
std::uint64_t available_cpu_cores();

}  // namespace kestrune::gpu
