/*
 * Reads /proc/meminfo and keeps MemTotal and MemAvailable, converted from kB to MiB. Any field it
 * cannot find or parse stays 0.
 */
#include "gpu_detect/meminfo.h"

#include <optional>

#include "common/utf8.h"
#include "gpu_detect/text_fields.h"

namespace kestrune::gpu {

namespace {

std::uint64_t kib_field_as_mib(std::string_view line) {
    // A line such as "MemTotal:  16384 kB" splits into three words; word 0 is the key and word 1
    // the count.
    const auto words = split_whitespace(line);
    if (words.size() < 2) return 0;
    const std::optional<std::uint64_t> kib = parse_unsigned_decimal(words[1]);
    // The shift truncates: 16384 kB gives 16 MiB, and 1023 kB gives 0.
    return kib ? *kib >> 10 : 0;
}

}  // namespace

MemoryInfo parse_meminfo(std::string_view text) {
    MemoryInfo info;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("MemTotal:")) {
            info.total_mb = kib_field_as_mib(line);
        } else if (line.starts_with("MemAvailable:")) {
            info.available_mb = kib_field_as_mib(line);
        }
    }
    return info;
}

MemoryInfo read_meminfo(const std::string& path) {
    const std::optional<std::string> text = read_file(path);
    // Both failures give the same all-zero MemoryInfo, so a caller cannot tell them apart from a
    // file that lacks both lines.
    if (!text || !is_valid_utf8(*text)) return MemoryInfo{};
    return parse_meminfo(*text);
}

}  // namespace kestrune::gpu
