// /proc/meminfo parsing against fixture files, malformed ones included.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gpu_detect/meminfo.h"

namespace {

using kestrune::gpu::MemoryInfo;
using kestrune::gpu::read_meminfo;

struct Case {
    const char* file;
    std::uint64_t total_mb;
    std::uint64_t available_mb;
};

std::string fixture(const char* name) { return std::string(KESTRUNE_GPU_FIXTURES) + "/meminfo/" + name; }

TEST(Meminfo, FixtureFiles) {
    const Case cases[] = {
        {"typical.txt", 16384, 8191},
        {"crlf.txt", 16384, 8191},
        {"plus_sign.txt", 16, 15},
        {"minus_sign.txt", 0, 16},
        {"glued_label.txt", 0, 0},  // the second word is "kB", or there is none
        {"boundary.txt", 16, 15},
        {"missing_available.txt", 2, 0},
        {"no_value.txt", 0, 0},
        {"repeated.txt", 4, 3},  // the later line wins
        {"overflow.txt", 0, 18014398509481983},  // 2^64 does not parse; 2^64 - 1 >> 10
        {"not_utf8.txt", 0, 0},  // not text: the whole file counts as unreadable
        {"empty.txt", 0, 0},
        {"tabs.txt", 16, 8},  // no final line feed
        {"label_elsewhere.txt", 0, 0},
        {"bare_plus.txt", 0, 0},
        {"does_not_exist.txt", 0, 0},
        {"", 0, 0},  // the folder itself: opens, but cannot be read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const MemoryInfo info = read_meminfo(fixture(c.file));
        EXPECT_EQ(info.total_mb, c.total_mb);
        EXPECT_EQ(info.available_mb, c.available_mb);
    }
}

TEST(Meminfo, ThisMachineHasMemory) {
    const MemoryInfo info = read_meminfo();
    EXPECT_GT(info.total_mb, 0u);
    EXPECT_GT(info.available_mb, 0u);
    EXPECT_LE(info.available_mb, info.total_mb);
}

}  // namespace
