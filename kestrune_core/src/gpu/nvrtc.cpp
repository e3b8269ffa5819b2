/*
 * Loads NVRTC at run time and wraps its calls. process() searches the known sonames, and open()
 * binds the entry-point table through load_library. compile() drives one program from creation
 * through compilation to the PTX or CUBIN bytes. Optional entry points that the resolver leaves
 * null decide what an instance offers, such as CUBIN output and the architecture list. Every NVRTC
 * failure becomes an error string built from describe(), which prefers the library's own text.
 */
#include "kestrune_core/src/gpu/nvrtc.h"

#include <vector>

#include "common/never_destroyed.h"

namespace kestrune::gpu::nvrtc {

namespace {

// process() tries these in order, so a newer library wins when several are installed.
constexpr const char* kLibraryNames[] = {
    "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2", "libnvrtc.so.11.1", "libnvrtc.so.11.0", "libnvrtc.so",
};

// Where the toolkit installs itself when its folder is not on the loader's path.
constexpr const char* kToolkitLibraryFolder = "/usr/local/cuda/lib64/";

// Destroys the program however compilation ends.
struct ProgramGuard {
    const EntryPoints& api;
    // It stays null until creation succeeds, and the destructor only destroys a non-null program.
    Program program = nullptr;
    ~ProgramGuard() {
        if (program != nullptr) api.destroy_program(&program);
    }
};

// Every entry point of the table, looked up by its exported name.
void resolve_entry_points(EntryResolver& resolve, EntryPoints& entry) {
// The fifth field says whether a missing symbol fails the load or only leaves the member null.
#define KESTRUNE_NVRTC_RESOLVE(member, name, type, api, need) resolve(entry.member, name, need);
    KESTRUNE_NVRTC_ENTRY_POINTS(KESTRUNE_NVRTC_RESOLVE)
#undef KESTRUNE_NVRTC_RESOLVE
}

}  // namespace

std::span<const char* const> library_names() { return kLibraryNames; }

Result<std::shared_ptr<const Nvrtc>, std::string> Nvrtc::open(const char* library) {
    KESTRUNE_TRY_ASSIGN(auto loaded, load_library<EntryPoints>(library, resolve_entry_points));
    return std::shared_ptr<const Nvrtc>(new Nvrtc(std::move(loaded.library), loaded.entry));
}

Result<std::shared_ptr<const Nvrtc>, std::string> Nvrtc::process() {
    static NeverDestroyed<ProcessOnce<Result<std::shared_ptr<const Nvrtc>, std::string>>> nvrtc(OnFailure::Retry);
    return nvrtc->get([]() -> Result<std::shared_ptr<const Nvrtc>, std::string> {
        std::string first_error;
        for (const char* name : kLibraryNames) {
            // Each soname is tried first bare, through the loader's search, and then under the
            // toolkit folder, so six names give at most twelve attempts.
            for (const std::string& path : {std::string(name), std::string(kToolkitLibraryFolder) + name}) {
                auto made = open(path.c_str());
                if (made) return made;
                // Only the first failure is kept for the message, and that failure comes from the
                // bare newest soname.
                if (first_error.empty()) first_error = std::move(made).error();
            }
        }
        return err("no NVRTC library found (" + first_error + ")");
    });
}

std::string Nvrtc::describe(NvrtcResult code) const {
    const char* text = entry_.get_error_string(code);
    // When the library gives no text, code 6 reads "nvrtcResult 6".
    return text != nullptr ? std::string(text) : "nvrtcResult " + std::to_string(code);
}

Result<std::string, std::string> Nvrtc::version() const {
    int major = 0;
    int minor = 0;
    if (auto code = entry_.version(&major, &minor); code != kNvrtcSuccess) return err("nvrtcVersion: " + describe(code));
    // Major 12 and minor 4 give "12.4".
    return std::to_string(major) + "." + std::to_string(minor);
}

std::optional<std::vector<int>> Nvrtc::supported_architectures() const {
    if (entry_.get_num_supported_archs == nullptr || entry_.get_supported_archs == nullptr) return std::nullopt;
    int count = 0;
    if (entry_.get_num_supported_archs(&count) != kNvrtcSuccess || count < 0) return std::nullopt;
    std::vector<int> archs(static_cast<std::size_t>(count));
    // A count of 0 skips the second query and gives an empty list, which differs from nullopt.
    if (count > 0 && entry_.get_supported_archs(archs.data()) != kNvrtcSuccess) return std::nullopt;
    return archs;
}

Result<std::string, std::string> Nvrtc::compile(std::string_view source, const std::string& name,
                                                std::span<const std::string> options, Output output) const {
    // This is checked before any program exists, so no NVRTC call is made.
    if (output == Output::Cubin && !has_cubin_output()) return err(std::string("this NVRTC hands out no CUBIN images"));
    // The source is copied so that the text handed to NVRTC ends in a NUL, which a string_view
    // need not have.
    const std::string text(source);
    ProgramGuard guard{entry_};
    if (auto code = entry_.create_program(&guard.program, text.c_str(), name.c_str(), 0, nullptr, nullptr);
        code != kNvrtcSuccess) {
        // This keeps the guard from destroying whatever the failed call left in the handle.
        guard.program = nullptr;
        return err("nvrtcCreateProgram: " + describe(code));
    }
    std::vector<const char*> argv;
    for (const auto& o : options) argv.push_back(o.c_str());
    const auto compiled = entry_.compile_program(guard.program, static_cast<int>(argv.size()), argv.data());
    if (compiled != kNvrtcSuccess) {
        std::string log;
        std::size_t size = 0;
        // The size counts the terminator, so 1 means an empty log; trailing NULs and newlines are
        // stripped so the log joins the message cleanly.
        if (entry_.get_program_log_size(guard.program, &size) == kNvrtcSuccess && size > 1) {
            log.resize(size);
            if (entry_.get_program_log(guard.program, log.data()) != kNvrtcSuccess) log.clear();
            while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
        }
        return err("nvrtcCompileProgram " + name + ": " + describe(compiled) + (log.empty() ? "" : "\n" + log));
    }
    std::size_t size = 0;
    if (output == Output::Cubin) {
        if (auto code = entry_.get_cubin_size(guard.program, &size); code != kNvrtcSuccess) {
            return err("nvrtcGetCUBINSize: " + describe(code));
        }
        // A virtual architecture gives no machine code: NVRTC reports the size 0.
        if (size == 0) return err("nvrtcGetCUBIN " + name + ": no CUBIN for these options");
        // A CUBIN is binary, so its bytes are returned without trimming, zeros included.
        std::string image(size, '\0');
        if (auto code = entry_.get_cubin(guard.program, image.data()); code != kNvrtcSuccess) {
            return err("nvrtcGetCUBIN: " + describe(code));
        }
        return image;
    }
    if (auto code = entry_.get_ptx_size(guard.program, &size); code != kNvrtcSuccess) {
        return err("nvrtcGetPTXSize: " + describe(code));
    }
    std::string ptx(size, '\0');
    if (auto code = entry_.get_ptx(guard.program, ptx.data()); code != kNvrtcSuccess) {
        return err("nvrtcGetPTX: " + describe(code));
    }
    while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();
    // The size NVRTC reports counts the terminating NUL, which is stripped above so the string
    // holds only the PTX text.
    return ptx;
}

}  // namespace kestrune::gpu::nvrtc
