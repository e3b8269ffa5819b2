/*
 * Counts the CPUs this process may use. It takes the calling thread's affinity mask when that can
 * be read, else the online processor count, then caps the result by the cgroup quota, which is
 * read once and cached. The two-argument overload holds only the min rule and touches no system
 * state.
 */
#include "gpu_detect/cpu_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "gpu_detect/cgroup_quota.h"

namespace kestrune::gpu {

std::optional<std::uint64_t> affinity_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 asks for the calling thread's own mask.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

std::uint64_t online_cpu_count() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on error, and that is clamped to 1, so this never returns 0.
    return online < 1 ? 1 : static_cast<std::uint64_t>(online);
}

std::uint64_t logical_cpu_count() {
    const std::optional<std::uint64_t> affinity = affinity_cpu_count();
    return affinity ? *affinity : online_cpu_count();
}

std::uint64_t available_cpu_cores(std::optional<std::uint64_t> quota_cpus, std::uint64_t logical) {
    // Example: quota 2 with 8 logical CPUs gives 2, while quota 16 with 8 logical CPUs gives 8.
    return quota_cpus ? std::min(*quota_cpus, logical) : logical;
}

std::uint64_t available_cpu_cores() {
    // A function-local static is initialised once even when first calls race.
    static const std::optional<std::uint64_t> quota = read_cgroup_cpu_quota();
    return available_cpu_cores(quota, logical_cpu_count());
}

}  // namespace kestrune::gpu
