/*
 * Builds the PEM text that HTTP clients trust: the built-in roots, joined once and cached, then
 * any roots a test added. The test roots sit in one mutex-guarded list shared by
 * trusted_root_bundle and both testing hooks, so an add or clear shows in the next bundle built.
 */
#include "relay_core/src/transport/trusted_roots.h"

#include <mutex>
#include <vector>

#include "relay_core/src/transport/mozilla_roots.h"
#include "relay_core/src/transport/test_trust_hook.h"

namespace kestrune::relay {
namespace {

struct TestRoots {
    std::mutex mutex;
    std::vector<std::string> pems;
};

TestRoots& test_roots() {
    static TestRoots roots;
    return roots;
}

const std::string& built_in_bundle() {
    static const std::string bundle = [] {
        std::string all;
        for (auto pem : mozilla_root_pems()) {
            all.append(pem);
            // Each PEM ends in a newline so the next one starts on its own line.
            if (!all.empty() && all.back() != '\n') all.push_back('\n');
        }
        return all;
    }();
    return bundle;
}

}  // namespace

// Returns a copy, so adding test roots later never changes a bundle already handed out.
std::string trusted_root_bundle() {
    std::string bundle = built_in_bundle();
    auto& extra = test_roots();
    std::lock_guard lock(extra.mutex);
    for (const auto& pem : extra.pems) {
        bundle.append(pem);
        if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
    }
    return bundle;
}

namespace testing {

void add_trusted_test_root(std::string pem) {
    auto& extra = test_roots();
    std::lock_guard lock(extra.mutex);
    extra.pems.push_back(std::move(pem));
}

void clear_trusted_test_roots() {
    auto& extra = test_roots();
    std::lock_guard lock(extra.mutex);
    extra.pems.clear();
}

}  // namespace testing
}  // namespace kestrune::relay
