// Our declarations of NVRTC (nvrtc_api.h) against the toolkit's nvrtc.h, where the toolkit is
// installed: every entry point's type and exported name, and the codes we name. Without the
// toolkit the test reports a skip; the product never reads nvrtc.h.
#include <gtest/gtest.h>

#include <type_traits>

#include "kestrune_core/src/gpu/nvrtc_api.h"
#include "tests/cpp/core/gpu/declaration_check.h"

#if KESTRUNE_HAVE_CUDA_H
#include <nvrtc.h>

namespace kestrune::test {

template <>
struct Ours<nvrtcResult> {
    using type = kestrune::gpu::nvrtc::NvrtcResult;
};
template <>
struct Ours<nvrtcProgram> {
    using type = kestrune::gpu::nvrtc::Program;
};

}  // namespace kestrune::test

namespace kestrune::gpu::nvrtc {
namespace {

using test::ours_t;

static_assert(sizeof(nvrtcResult) == sizeof(NvrtcResult) && alignof(nvrtcResult) == alignof(NvrtcResult));

TEST(NvrtcDeclarations, EveryEntryPointMatchesNvrtcH) {
#define KESTRUNE_CHECK_ENTRY(member, name, type, api, need)                                    \
    static_assert(std::is_same_v<ours_t<decltype(&api)>, type>, "type of " name " differs"); \
    EXPECT_STREQ(KESTRUNE_TEXT(api), name) << "nvrtc.h maps " #api " to another name";
    KESTRUNE_NVRTC_ENTRY_POINTS(KESTRUNE_CHECK_ENTRY)
#undef KESTRUNE_CHECK_ENTRY
}

TEST(NvrtcDeclarations, CodesMatchNvrtcH) {
    static_assert(kNvrtcSuccess == NVRTC_SUCCESS);
    static_assert(kNvrtcErrorCompilation == NVRTC_ERROR_COMPILATION);
    SUCCEED();
}

}  // namespace
}  // namespace kestrune::gpu::nvrtc

#else

TEST(NvrtcDeclarations, NeedTheToolkitsNvrtcH) {
    GTEST_SKIP() << "no CUDA toolkit (nvrtc.h) here: declarations not checked";
}

#endif
