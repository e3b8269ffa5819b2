/*
 * Parses the fake driver's configuration string into one process-wide State and gives the entry
 * points their shared checks. configure resets the per-configuration fields and applies the
 * ';'-separated entries, handing each gpu entry to configure_device, which reuses Device objects
 * by ordinal so earlier handles stay valid. injected, called by enter for each entry point,
 * configures on first use, counts the call by name and returns any failure set for that count. The
 * remaining helpers check a thread's context, an ordinal and an address range against that same
 * state.
 */
#include "tests/cpp/core/fake_gpu/fake_cuda/state.h"

#include <cstdlib>
#include <iterator>
#include <string_view>

namespace fake_cuda {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XY escapes: "a%2Cb" becomes "a,b". Entries are split before decoding, so this lets a
// name or path hold ',' or ';'. A '%' without two hex digits after it, such as "%zz", is copied as
// it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Keeps empty pieces: "a++b" gives "a", "", "b", and an empty text gives one empty piece, which
// matches no caller's key. The views point into `text`'s storage, so that storage must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The copy gives strtoll the terminating NUL a string_view lacks. Text without leading digits
// reads as 0, and anything after the digits is ignored.
long long number(std::string_view text) { return std::strtoll(std::string(text).c_str(), nullptr, 10); }

// ORs one flag per known name, so "get+mem" gives kFailGet | kFailMemory; unknown names add
// nothing and a repeated name changes nothing.
unsigned device_failures(std::string_view list) {
    unsigned failures = 0;
    for (const auto name : split(list, '+')) {
        if (name == "get") failures |= kFailGet;
        if (name == "retain") failures |= kFailRetain;
        if (name == "name") failures |= kFailName;
        if (name == "attr") failures |= kFailAttribute;
        if (name == "mem") failures |= kFailMemory;
    }
    return failures;
}

void configure_device(State& s, std::string_view fields) {
    const int ordinal = s.device_count++;
    // A Device is created only for an ordinal never seen before; otherwise the one from an earlier
    // configuration is reused, so its address, and its context's, stay the same.
    if (static_cast<std::size_t>(ordinal) == s.devices.size()) s.devices.push_back(std::make_unique<Device>());
    Device& d = *s.devices[static_cast<std::size_t>(ordinal)];
    // The retain count and allocated bytes survive the reset below, so a context retained and
    // memory allocated under the previous configuration are still counted.
    const int retains = d.context.retains;
    const std::uint64_t allocated = d.allocated;
    d = Device{};
    d.ordinal = ordinal;
    d.context.device = &d;
    d.context.retains = retains;
    d.allocated = allocated;
    for (const auto field : split(fields, ',')) {
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = field.substr(0, colon), value = field.substr(colon + 1);
        if (key == "name") d.name = percent_decoded(value);
        if (key == "cc") {
            // cc:8.6 gives major 8, minor 6; cc:9 has no dot and gives 9.0.
            const auto dot = value.find('.');
            d.major = static_cast<int>(number(value.substr(0, dot)));
            d.minor = dot == std::string_view::npos ? 0 : static_cast<int>(number(value.substr(dot + 1)));
        }
        if (key == "total") d.total = static_cast<std::uint64_t>(number(value));
        if (key == "free") d.free = static_cast<std::uint64_t>(number(value));
        if (key == "grid_y") d.max_grid_y = static_cast<unsigned>(number(value));
        if (key == "fail") d.failures = device_failures(value);
    }
}

}  // namespace

State& state() {
    static State s;
    return s;
}

void configure(State& s) {
    const char* text = std::getenv("KESTRUNE_FAKE_CUDA");
    // The same configuration again (NVRTC calls cuInit itself while it compiles) keeps the call
    // counts, so a failure injected at the N-th call still means the caller's N-th call.
    if (s.configured && s.config == (text != nullptr ? std::optional<std::string>(text) : std::nullopt)) return;
    // From here the configuration is new: the per-configuration fields go back to their defaults,
    // while devices, allocations, modules and queued launches are left as they are. With no gpu
    // entry device_count stays 0 and device_at accepts no ordinal.
    s.config = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
    s.configured = true;
    s.driver_version = 12080;
    s.device_count = 0;
    s.failures.clear();
    s.calls.clear();
    s.error_texts.clear();
    s.refused_modules.clear();
    s.launch_log.clear();
    s.order = kestrune::test::ThreadOrder::Forward;
    s.order_seed = 0;
    const char* config = std::getenv("KESTRUNE_FAKE_CUDA");
    if (config == nullptr) return;
    for (const auto entry : split(config, ';')) {
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const auto key = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (key == "driver") s.driver_version = static_cast<int>(number(value));
        if (key == "gpu") configure_device(s, value);
        if (key == "fail") {
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) continue;
            const auto rest = value.substr(colon + 1);
            const auto at = rest.find('@');
            // fail=ENTRY:2@3 stores code 2 for the third call of ENTRY; without '@' the call is 0,
            // meaning every call. A later fail entry for the same ENTRY replaces the earlier one.
            const InjectedFailure failure{static_cast<CuResult>(number(rest.substr(0, at))),
                                          at == std::string_view::npos ? 0ul
                                                                       : static_cast<unsigned long>(number(rest.substr(at + 1)))};
            s.failures[std::string(value.substr(0, colon))] = failure;
        }
        if (key == "refuse")
            for (const auto name : split(value, '+')) s.refused_modules.emplace(name);
        if (key == "log") s.launch_log = percent_decoded(value);
        if (key == "order") {
            if (value == "reverse") s.order = kestrune::test::ThreadOrder::Reverse;
            if (value.starts_with("shuffled:")) {
                s.order = kestrune::test::ThreadOrder::Shuffled;
                s.order_seed = static_cast<std::uint64_t>(number(value.substr(9)));
            }
        }
        if (key == "errtext") {
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) continue;
            s.error_texts[static_cast<CuResult>(number(value.substr(0, colon)))] = percent_decoded(value.substr(colon + 1));
        }
    }
}

std::optional<CuResult> injected(State& s, const char* entry) {
    if (!s.configured) configure(s);
    // The call is counted before the check, so calls that return an injected failure count too:
    // with @2 the first call succeeds, the second fails and the third succeeds.
    const unsigned long call = ++s.calls[entry];
    const auto found = s.failures.find(entry);
    if (found == s.failures.end()) return std::nullopt;
    if (found->second.call != 0 && found->second.call != call) return std::nullopt;
    return found->second.code;
}

Context*& current_context() {
    thread_local Context* current = nullptr;
    return current;
}

CuResult require_context(State& s, Context** context) {
    if (!s.initialised) return kNotInitialized;
    Context* current = current_context();
    if (current == nullptr || current->retains <= 0) return kInvalidContext;
    *context = current;
    return kSuccess;
}

Device* device_at(State& s, int ordinal) {
    // Devices kept from a larger earlier configuration stay in the vector but are out of reach.
    if (ordinal < 0 || ordinal >= s.device_count) return nullptr;
    return s.devices[static_cast<std::size_t>(ordinal)].get();
}

const Allocation* allocation_holding(const State& s, std::uintptr_t address, std::size_t bytes) {
    // upper_bound finds the first allocation starting after address, so the one before it is the
    // only one that can start at or below it.
    auto after = s.allocations.upper_bound(address);
    if (after == s.allocations.begin()) return nullptr;
    const auto& [start, allocation] = *std::prev(after);
    const std::uintptr_t offset = address - start;
    // Written as a subtraction so address + bytes cannot wrap. An allocation at 1000 of 64 bytes
    // holds (1060, 4), since 4 <= 64 - 60, but not (1062, 4).
    if (offset > allocation.bytes || bytes > allocation.bytes - offset) return nullptr;
    return &allocation;
}

}  // namespace fake_cuda
