/*
 * Keeps the shim's PTX-to-source records in one process-wide map behind a mutex: recording and
 * lookup both take the lock, and a lookup returns a pointer into the map's own string.
 */
#include "tests/cpp/core/gpu/nvrtc_shim/records.h"

#include <map>
#include <mutex>
#include <string>

namespace {

struct Records {
    std::mutex lock;
    std::map<std::string, std::string> source_by_ptx;  // node-based: c_str() pointers stay put
};

Records& records() {
    static Records r;
    return r;
}

}  // namespace

extern "C" void kestrune_nvrtc_shim_record(const char* ptx, const char* source) {
    if (ptx == nullptr || source == nullptr) return;
    Records& r = records();
    std::lock_guard guard(r.lock);
    // emplace leaves an existing entry for the same PTX in place, so the first source recorded for
    // a text wins.
    r.source_by_ptx.emplace(ptx, source);
}

extern "C" const char* kestrune_nvrtc_shim_source_of(const char* ptx) {
    if (ptx == nullptr) return nullptr;
    Records& r = records();
    std::lock_guard guard(r.lock);
    const auto found = r.source_by_ptx.find(ptx);
    return found == r.source_by_ptx.end() ? nullptr : found->second.c_str();
}
