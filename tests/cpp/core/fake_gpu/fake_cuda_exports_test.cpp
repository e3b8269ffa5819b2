// The fake driver exports exactly the entry points that the driver layer resolves, plus the one
// that NVRTC itself calls on the process's driver while it compiles: a name the layer gains must
// be added to the fake, and the fake may not offer more than these users need.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "kestrune_core/src/gpu/cuda_api.h"
#include "tests/cpp/core/command_output.h"
#include "tests/cpp/core/fake_gpu/fake_cuda.h"

namespace kestrune::gpu::cuda {
namespace {

std::set<std::string> defined_dynamic_symbols(const std::string& library) {
    const auto listed = test::run_command("nm -D --defined-only --format=posix '" + library + "'");
    EXPECT_EQ(listed.status, 0) << listed.text;
    std::set<std::string> names;
    std::istringstream lines(listed.text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name) names.insert(name);
    }
    return names;
}

std::set<std::string> split_list(const std::string& text) {
    std::set<std::string> names;
    std::istringstream list(text);
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    return names;
}

TEST(FakeCudaDriver, ExportsExactlyTheResolvedEntryPoints) {
    const std::set<std::string> resolved(std::begin(kEntryPointNames), std::end(kEntryPointNames));
    std::set<std::string> needed = resolved;
    needed.merge(split_list(KESTRUNE_FAKE_CUDA_NVRTC_EXPORTS));
    EXPECT_EQ(defined_dynamic_symbols(test::fake_cuda_path()), needed);

    // The list CMake wrote the fake's version script from says the same.
    EXPECT_EQ(split_list(KESTRUNE_FAKE_CUDA_EXPORTS), resolved);
}

}  // namespace
}  // namespace kestrune::gpu::cuda
