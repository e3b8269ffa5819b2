// The CPU quota of the process's cgroup, as a whole number of CPUs.
//
// /proc/self/cgroup names the process's cgroup; /proc/self/mountinfo tells where that hierarchy
// is mounted. Version 1 keeps the quota in cpu.cfs_quota_us and cpu.cfs_period_us of the cpu
// controller, version 2 in the two numbers of cpu.max.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::gpu {

enum class CgroupVersion { V1, V2 };

struct CgroupMembership {
    CgroupVersion version;
    std::string path;  // as /proc/self/cgroup gives it, e.g. "/user.slice/app"
};

struct CgroupMount {
    std::string root;         // the part of the hierarchy the mount shows, e.g. "/"
    std::string mount_point;  // e.g. "/sys/fs/cgroup"
};

// The cgroup of the cpu controller: a version-1 line listing "cpu" among its controllers wins
// over the version-2 line "0::path", since it says explicitly where the controller is.
std::optional<CgroupMembership> find_cpu_cgroup(std::string_view proc_self_cgroup);

// The first mount of that hierarchy: fs type "cgroup" with the super option "cpu" (version 1),
// or fs type "cgroup2". Octal escapes of mountinfo (\040 for a space) are decoded.
std::optional<CgroupMount> find_cgroup_mount(std::string_view mountinfo, CgroupVersion version);

// The directory of `cgroup_path` below the mount, if the mount shows that part of the hierarchy.
// A path with "." or ".." components (a cgroup outside our namespace) has none.
std::optional<std::string> cgroup_directory(const CgroupMount& mount, std::string_view cgroup_path);

// Quota and period texts (each one unsigned decimal, surrounding whitespace allowed) as CPUs:
// quota / period rounded up. A missing, unlimited ("-1", "max"), zero or malformed value: none.
std::optional<std::uint64_t> quota_cpus(std::string_view quota, std::string_view period);
// The same for the content of a cpu.max file, "quota period".
std::optional<std::uint64_t> cpu_max_cpus(std::string_view cpu_max);

// Reads the files below `root` ("" for the real system; tests point it at a fixture tree).
std::optional<std::uint64_t> read_cgroup_cpu_quota(const std::string& root = "");

}  // namespace kestrune::gpu
