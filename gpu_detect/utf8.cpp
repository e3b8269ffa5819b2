/*
 * Returns a fixed-size C buffer's text up to its first NUL, or the whole buffer without one. It
 * gives nullopt unless that text passes the shared is_valid_utf8 check.
 */
#include "gpu_detect/utf8.h"

#include <cstring>

namespace kestrune::gpu {

std::optional<std::string> text_before_nul(const char* buffer, std::size_t size) {
    const void* nul = std::memchr(buffer, '\0', size);
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer) : size;
    std::string_view text(buffer, length);
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace kestrune::gpu
