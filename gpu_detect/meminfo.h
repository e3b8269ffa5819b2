// Physical memory from /proc/meminfo, in MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::gpu {

struct MemoryInfo {
    std::uint64_t total_mb = 0;      // MemTotal
    std::uint64_t available_mb = 0;  // MemAvailable
};

// Lines split at '\n', each losing one final '\r'. The last "MemTotal:" / "MemAvailable:" line
// wins; its second word, an unsigned decimal count of kB, is shifted right by 10. A missing
// line, a missing second word or one that does not parse gives 0.
MemoryInfo parse_meminfo(std::string_view text);

// Reads the file as UTF-8 text; an unreadable or non-UTF-8 file gives zeros.
MemoryInfo read_meminfo(const std::string& path = "/proc/meminfo");

}  // namespace kestrune::gpu
