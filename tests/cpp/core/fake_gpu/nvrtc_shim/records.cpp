/*
 * Keeps two process-wide maps behind one mutex: PTX text to source, and CUBIN image bytes to
 * source plus that compilation's PTX. Record calls insert with emplace, so the first record of a
 * key stays. Lookups hand back c_str() pointers into the stored strings, which stay valid because
 * nothing is erased.
 */
#include "tests/cpp/core/fake_gpu/nvrtc_shim/records.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

struct ImageRecord {
    std::string source;
    std::optional<std::string> ptx;
};

struct Records {
    std::mutex lock;
    // Node-based maps: the c_str() pointers handed out stay put.
    std::map<std::string, std::string> source_by_ptx;
    std::map<std::string, ImageRecord> by_image;  // keyed by the image's bytes
};

Records& records() {
    // A function-local static is built on first use, so calls made during other libraries' static
    // initialization still find it ready.
    static Records r;
    return r;
}

}  // namespace

extern "C" void kestrune_nvrtc_shim_record(const char* ptx, const char* source) {
    if (ptx == nullptr || source == nullptr) return;
    Records& r = records();
    std::lock_guard guard(r.lock);
    r.source_by_ptx.emplace(ptx, source);
}

extern "C" const char* kestrune_nvrtc_shim_source_of(const char* ptx) {
    if (ptx == nullptr) return nullptr;
    Records& r = records();
    std::lock_guard guard(r.lock);
    const auto found = r.source_by_ptx.find(ptx);
    return found == r.source_by_ptx.end() ? nullptr : found->second.c_str();
}

extern "C" void kestrune_nvrtc_shim_record_image(const void* image, std::size_t size, const char* source,
                                                 const char* ptx) {
    if (image == nullptr || size == 0 || source == nullptr) return;
    Records& r = records();
    std::lock_guard guard(r.lock);
    ImageRecord record{source, ptx != nullptr ? std::optional<std::string>(ptx) : std::nullopt};
    // The bytes are copied into a std::string with an explicit size, so zero bytes inside the
    // image are part of the key.
    r.by_image.emplace(std::string(static_cast<const char*>(image), size), std::move(record));
}

extern "C" const char* kestrune_nvrtc_shim_source_of_image(const void* image, std::size_t size, const char** ptx) {
    // Cleared first, so every miss returns with *ptx null.
    if (ptx != nullptr) *ptx = nullptr;
    if (image == nullptr || size == 0) return nullptr;
    Records& r = records();
    std::lock_guard guard(r.lock);
    const auto found = r.by_image.find(std::string(static_cast<const char*>(image), size));
    if (found == r.by_image.end()) return nullptr;
    if (ptx != nullptr && found->second.ptx) *ptx = found->second.ptx->c_str();
    return found->second.source.c_str();
}
