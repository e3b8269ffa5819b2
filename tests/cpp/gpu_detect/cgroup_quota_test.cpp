// The cgroup CPU quota: the parsers one by one, then whole fixture trees of /proc and cgroup
// files (version 1, version 2, both, and malformed ones), then how the quota caps the CPU count.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gpu_detect/cgroup_quota.h"
#include "gpu_detect/cpu_count.h"

namespace {

using namespace kestrune::gpu;
using std::nullopt;
using std::optional;
using std::uint64_t;

// find_cpu_cgroup reads id:controllers:path lines and picks the cpu controller's cgroup. A v1 line
// listing cpu wins over the 0:: v2 line in either order, and cpuacct alone does not count. Only
// the first two colons split fields. Relative paths or lines with fewer than three fields give
// nothing.
TEST(CgroupQuota, FindsTheCpuControllersCgroup) {
    struct Case {
        const char* text;
        optional<CgroupVersion> version;
        const char* path;
    };
    const Case cases[] = {
        {"0::/user.slice/app\n", CgroupVersion::V2, "/user.slice/app"},
        {"4:cpu,cpuacct:/docker/abc\n0::/\n", CgroupVersion::V1, "/docker/abc"},
        {"0::/\n4:cpuacct,cpu:/a\n", CgroupVersion::V1, "/a"},  // v1 wins even after the v2 line
        {"2:cpuacct:/x\n0::/y\n", CgroupVersion::V2, "/y"},      // cpuacct is not cpu
        {"1:name=systemd:/z\n", nullopt, ""},
        {"0::/with:colon\n", CgroupVersion::V2, "/with:colon"},
        {"1:cpu:relative\n", nullopt, ""},
        {"0:cpu\n", nullopt, ""},
        {"", nullopt, ""},
        {"\n\n:::\n", nullopt, ""},
    };
    // SCOPED_TRACE labels any failure with the input text; presence is compared first so the
    // fields are read only when both sides found a cgroup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto found = find_cpu_cgroup(c.text);
        ASSERT_EQ(found.has_value(), c.version.has_value());
        if (found) {
            EXPECT_EQ(found->version, *c.version);
            EXPECT_EQ(found->path, c.path);
        }
    }
}

// find_cgroup_mount scans mountinfo lines: the fields before the ' - ' separator give root and
// mount point, and the filesystem type and super options after it select the hierarchy. The octal
// escape \040 in a mount point is decoded to a space.
TEST(CgroupQuota, FindsTheHierarchysMount) {
    const char* mountinfo =
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "35 32 0:31 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "42 32 0:39 / /sys/fs/cgroup/unified\\040x rw - cgroup2 cgroup2 rw\n";
    const auto v1 = find_cgroup_mount(mountinfo, CgroupVersion::V1);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->root, "/docker/abc");
    EXPECT_EQ(v1->mount_point, "/sys/fs/cgroup/cpu,cpuacct");
    const auto v2 = find_cgroup_mount(mountinfo, CgroupVersion::V2);
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->mount_point, "/sys/fs/cgroup/unified x");
    // Rejected: a v1 mount whose super options hold cpuacct but not cpu, a line ending right after
    // the filesystem type, a line without the separator, and fragments with no fields.
    EXPECT_FALSE(find_cgroup_mount("1 2 3 / /m rw - cgroup cgroup rw,cpuacct\n", CgroupVersion::V1));
    EXPECT_FALSE(find_cgroup_mount("1 2 3 / /m rw - cgroup\n", CgroupVersion::V1));
    EXPECT_FALSE(find_cgroup_mount("1 2 3 / /m rw cgroup2 cgroup2 rw\n", CgroupVersion::V2));
    EXPECT_FALSE(find_cgroup_mount("-\n - \n1 -\n", CgroupVersion::V2));
}

// cgroup_directory joins the part of the cgroup path below the mount's root onto the mount point,
// ignoring trailing slashes. It gives nothing when the path is not under the root by whole
// components or contains . or .. components. It also gives nothing when root or path is empty or
// relative.
TEST(CgroupQuota, MapsTheCgroupPathBelowTheMount) {
    struct Case {
        const char* root;
        const char* mount_point;
        const char* path;
        optional<std::string> directory;
    };
    const Case cases[] = {
        {"/", "/sys/fs/cgroup", "/", "/sys/fs/cgroup"},
        {"/", "/sys/fs/cgroup", "/a/b", "/sys/fs/cgroup/a/b"},
        {"/docker/abc", "/c", "/docker/abc", "/c"},
        {"/docker/abc", "/c", "/docker/abc/x", "/c/x"},
        {"/docker/abc/", "/c/", "/docker/abc/x/", "/c/x"},
        {"/docker/abc", "/c", "/docker/abcd", nullopt},  // a prefix by text, not by component
        {"/docker/abc", "/c", "/other", nullopt},
        {"/", "/c", "/../escape", nullopt},
        {"/", "/c", "/a/./b", nullopt},
        {"/", "/", "/a", "/a"},
        {"", "/c", "/a", nullopt},
        {"/", "/c", "relative", nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        // nullopt in the table compares equal only to an empty result, so these cases check
        // rejection as well as the joined directory.
        EXPECT_EQ(cgroup_directory(CgroupMount{c.root, c.mount_point}, c.path), c.directory);
    }
}

// quota_cpus rounds quota/period up to whole CPUs, accepting surrounding whitespace and a leading
// '+'. It rejects negative, zero, empty, multi-word or hex input. 18446744073709551615/2 is
// 9223372036854775807.5, and the test expects exactly 2^63 even though quota + period - 1 would
// not fit in 64 bits.
TEST(CgroupQuota, QuotaTextsAsWholeCpus) {
    EXPECT_EQ(quota_cpus("50000\n", "100000\n"), 1u);
    EXPECT_EQ(quota_cpus("100000", "100000"), 1u);
    EXPECT_EQ(quota_cpus("100001", "100000"), 2u);
    EXPECT_EQ(quota_cpus(" +200000 ", "100000"), 2u);
    EXPECT_EQ(quota_cpus("18446744073709551615", "1"), 18446744073709551615u);
    EXPECT_EQ(quota_cpus("18446744073709551615", "2"), 9223372036854775808u);  // rounded up, no overflow
    EXPECT_EQ(quota_cpus("-1", "100000"), nullopt);
    EXPECT_EQ(quota_cpus("0", "100000"), nullopt);
    EXPECT_EQ(quota_cpus("100000", "0"), nullopt);
    EXPECT_EQ(quota_cpus("", "100000"), nullopt);
    EXPECT_EQ(quota_cpus("1 2", "100000"), nullopt);
    EXPECT_EQ(quota_cpus("0x10", "1"), nullopt);
    // cpu_max_cpus reads cgroup v2's cpu.max text as quota and period; 'max' means unlimited and
    // gives nullopt, as does a missing period.
    EXPECT_EQ(cpu_max_cpus("max 100000\n"), nullopt);
    EXPECT_EQ(cpu_max_cpus("150000 100000\n"), 2u);
    EXPECT_EQ(cpu_max_cpus("150000"), nullopt);
    EXPECT_EQ(cpu_max_cpus(""), nullopt);
}

// KESTRUNE_GPU_FIXTURES is a compile definition naming the fixture directory; each tree below
// cgroup/ plays the part of a filesystem root.
std::string fixture_root(const char* name) { return std::string(KESTRUNE_GPU_FIXTURES) + "/cgroup/" + name; }

// read_cgroup_cpu_quota reads the /proc and cgroup files of the tree under the given root. Any
// malformed, unlimited or missing piece gives nullopt rather than an error, including a root that
// does not exist.
TEST(CgroupQuota, FixtureTrees) {
    struct Case {
        const char* tree;
        optional<uint64_t> cpus;
    };
    const Case cases[] = {
        {"v2_fractional", 2},  // 150000 / 100000 rounded up
        {"v2_unlimited", nullopt},
        {"v2_plus_sign", 3},
        {"v2_zero_quota", nullopt},
        {"v2_zero_period", nullopt},
        {"v2_one_number", nullopt},
        {"v2_three_words", nullopt},
        {"v2_words", nullopt},
        {"v2_negative", nullopt},
        {"v2_overflow", nullopt},
        {"v2_largest", 18446744073709551615u},
        {"v2_missing_cpu_max", nullopt},
        {"v2_namespace_root", 4},
        {"v2_outside_namespace", nullopt},  // "/../other" is never joined onto the mount
        {"v2_mount_root_elsewhere", nullopt},
        {"v2_escaped_mount_point", 2},
        {"v2_no_mount", nullopt},
        {"v2_mountinfo_garbage_first", 2},
        {"v2_optional_fields", 3},
        {"cgroup_file_garbage", nullopt},
        {"v1_container", 1},
        {"v1_nested", 3},
        {"v1_unlimited", nullopt},
        {"v1_missing_period", nullopt},
        {"v1_cpuacct_is_not_cpu", nullopt},
        {"hybrid_v1_wins", 2},
        {"no_such_tree", nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        EXPECT_EQ(read_cgroup_cpu_quota(fixture_root(c.tree)), c.cpus);
    }
}

// available_cpu_cores takes the smaller of the quota and the logical count, and the logical count
// alone when there is no quota.
TEST(CpuCount, QuotaCapsTheLogicalCount) {
    EXPECT_EQ(available_cpu_cores(nullopt, 8), 8u);
    EXPECT_EQ(available_cpu_cores(2, 8), 2u);
    EXPECT_EQ(available_cpu_cores(16, 8), 8u);
    EXPECT_EQ(available_cpu_cores(18446744073709551615u, 3), 3u);
}

// Runs against the real machine, so it checks only relations: the logical count equals the
// affinity count, and the no-argument available_cpu_cores matches read_cgroup_cpu_quota() combined
// with that count.
TEST(CpuCount, ThisProcess) {
    const auto affinity = affinity_cpu_count();
    ASSERT_TRUE(affinity);  // this machine has far fewer than 1024 CPUs
    EXPECT_GE(*affinity, 1u);
    EXPECT_EQ(logical_cpu_count(), *affinity);
    EXPECT_GE(online_cpu_count(), 1u);
    const uint64_t cores = available_cpu_cores();
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, *affinity);
    EXPECT_EQ(cores, available_cpu_cores(read_cgroup_cpu_quota(), *affinity));
}

}  // namespace
