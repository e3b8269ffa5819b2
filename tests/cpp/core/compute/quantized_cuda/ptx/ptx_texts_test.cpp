// The embedded PTX texts: their headers, entry functions, parameter kinds and shared arrays equal
// the kernel-set table; they assemble with ptxas for sm_89 and, with CUDA 12.9's ptxas, for their
// own target; the matrix kernels fit their launches; and regenerating them gives the same text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/quantized_cuda/ptx/kernel_set.h"
#include "tests/cpp/core/command_output.h"
#include "tests/cpp/core/temp_folder.h"

namespace kestrune::core::ptx {
namespace {

namespace fs = std::filesystem;
using test::find_program;
using test::run_command;
using test::TempFolder;

std::string header_value(std::string_view text, const std::string& directive) {
    const std::regex line("(^|\n)\\" + directive + " ([^\n]*)\n");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, line)) return {};
    return m[2].str();
}

// Only the parameter kinds are kept, so the comparison with the table ignores parameter names.
struct ParsedEntry {
    std::vector<ParamKind> params;
};

// Entry functions with their parameter kinds, in text order.
std::vector<std::pair<std::string, ParsedEntry>> parse_entries(const std::string& text) {
    std::vector<std::pair<std::string, ParsedEntry>> entries;
    // Captures the entry name and everything up to the first closing parenthesis as its parameter
    // list.
    const std::regex entry(R"(\.visible \.entry (\w+)\(([^)]*)\))");
    const std::regex param(R"(\.param \.(\w+) (\w+))");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        ParsedEntry parsed;
        const std::string list = (*it)[2].str();
        // `end` is the outer loop's default-constructed iterator, which equals the end of any
        // sequence, so it also ends this inner loop.
        for (std::sregex_iterator p(list.begin(), list.end(), param); p != end; ++p) {
            const std::string kind = (*p)[1].str();
            // PTX .u64 parameters are taken as pointers, .u32 as 32-bit integers and .f32 as
            // floats; any other kind records a failure and is left out, so that entry's kinds also
            // differ from the table.
            if (kind == "u64") parsed.params.push_back(ParamKind::Pointer);
            else if (kind == "u32") parsed.params.push_back(ParamKind::Int32);
            else if (kind == "f32") parsed.params.push_back(ParamKind::Float32);
            else ADD_FAILURE() << "parameter kind ." << kind << " in " << (*it)[1].str();
        }
        // Entries are appended in the order the text declares them; matching against the table is
        // by name, not by position.
        entries.emplace_back((*it)[1].str(), std::move(parsed));
    }
    return entries;
}

std::set<std::string> parse_shared_arrays(const std::string& text) {
    std::set<std::string> names;
    // Matches the declarations of dynamically sized shared byte arrays; the set drops repeated
    // names, so each array counts once however many entries use it.
    const std::regex shared(R"(\.extern \.shared \.align \d+ \.b8 (\w+)\[\];)");
    for (std::sregex_iterator it(text.begin(), text.end(), shared), end; it != end; ++it) names.insert((*it)[1].str());
    return names;
}

// An empty result means ptxas was found neither by find_program nor at the fallback path, and the
// tests that need it skip.
std::string toolkit_ptxas() { return find_program("ptxas", {"/usr/local/cuda/bin/ptxas"}); }

// ptxas of the nvidia-cuda-nvcc-cu12 wheel (CUDA 12.9), which still knows sm_61.
std::string wheel_ptxas() {
    // Asks Python where the nvidia.cuda_nvcc package lives and builds bin/ptxas under its first
    // path; a nonzero status, or a path that cannot be opened once trailing newlines are stripped,
    // gives an empty string.
    test::CommandOutput found = run_command(
        "python3 -c \"import os, nvidia.cuda_nvcc as m; print(os.path.join(list(m.__path__)[0], 'bin', 'ptxas'))\"");
    if (found.status != 0) return {};
    while (!found.text.empty() && found.text.back() == '\n') found.text.pop_back();
    return std::ifstream(found.text).good() ? found.text : std::string();
}

TEST(PtxTexts, HeadersMatchTheTable) {
    // The table holds exactly eleven modules; the loops below rely on iterating all of them.
    ASSERT_EQ(kernel_modules().size(), 11u);
    for (const KernelModule& module : kernel_modules()) {
        SCOPED_TRACE(std::string(module.name));
        EXPECT_EQ(header_value(module.ptx, ".version"), "8.0");
        EXPECT_EQ(header_value(module.ptx, ".target"), module.target);
        EXPECT_EQ(header_value(module.ptx, ".address_size"), "64");
        // The number after "sm_" must equal the stored capability, e.g. target "sm_89" gives
        // substr(3) "89" and capability 89.
        EXPECT_EQ(std::to_string(module.compute_capability), module.target.substr(3));
    }
}

TEST(PtxTexts, EntriesParametersAndSharedArraysMatchTheTable) {
    for (const KernelModule& module : kernel_modules()) {
        SCOPED_TRACE(std::string(module.name));
        const std::string text(module.ptx);
        const auto entries = parse_entries(text);
        // The counts must agree first, so every parsed entry is looked up and none in the table is
        // left out.
        ASSERT_EQ(entries.size(), module.entries.size());
        std::set<std::string> wanted_shared;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Lookup is by name, so entries may appear in any order in the text.
            const KernelEntry* entry = find_kernel_entry(module, entries[i].first);
            ASSERT_NE(entry, nullptr) << "unexpected entry " << entries[i].first;
            EXPECT_EQ(entries[i].second.params, std::vector<ParamKind>(entry->params.begin(), entry->params.end()))
                << entry->name;
            // Only entries with a shared array contribute, so the set comparison below requires
            // every declared shared array to belong to some entry and every entry's array to be
            // declared.
            if (!entry->shared_array.empty()) wanted_shared.insert(std::string(entry->shared_array));
        }
        EXPECT_EQ(parse_shared_arrays(text), wanted_shared);
    }
}

TEST(PtxTexts, TableLooksUpByName) {
    // "elem" must resolve, and hold rope_f32 but not a product kernel from another module; "q5k"
    // has no module.
    const KernelModule* elem = find_kernel_module("elem");
    ASSERT_NE(elem, nullptr);
    EXPECT_NE(find_kernel_entry(*elem, "rope_f32"), nullptr);
    EXPECT_EQ(find_kernel_entry(*elem, "q4k_matmul_f32"), nullptr);
    EXPECT_EQ(find_kernel_module("q5k"), nullptr);
    std::vector<std::string_view> order;
    for (const KernelModule& module : kernel_modules()) order.push_back(module.name);
    // The order is fixed; the regeneration test reads the nvcc version from the first module, q4k.
    EXPECT_EQ(order, (std::vector<std::string_view>{"q4k", "q6k", "elem", "attn", "prefill_attn", "q4k_dp4a",
                                                      "q8_quant", "q4k_mma", "fused", "fused_rn", "fused_np"}));
}

// Single-precision adds, subtractions and products carry .rn, which forbids ptxas to contract
// them into fused multiply-adds: only the sources' explicit fmaf are fused.
TEST(PtxTexts, FloatArithmeticIsNeverContracted) {
    // A tab, add, sub or mul, then ".f32" directly: that is arithmetic without a rounding
    // modifier, while "add.rn.f32" does not match because ".rn" follows the opcode.
    const std::regex contractible(R"(\t(add|sub|mul)\.f32\s)");
    for (const KernelModule& module : kernel_modules()) {
        const std::string text(module.ptx);
        EXPECT_FALSE(std::regex_search(text, contractible)) << module.name;
        // Requires at least one rounded form, so a text with no float arithmetic at all does not
        // pass this test trivially.
        EXPECT_NE(text.find(".rn.f32"), std::string::npos) << module.name;
    }
}

// An empty arch assembles each module for its own target; otherwise every module is assembled for
// the given one, each written to the temporary folder with output discarded and ptxas's messages
// shown on failure.
void expect_assembles(const std::string& ptxas, const std::string& arch) {
    TempFolder dir;
    for (const KernelModule& module : kernel_modules()) {
        const std::string target = arch.empty() ? std::string(module.target) : arch;
        const fs::path file = dir.write(std::string(module.name) + ".ptx", module.ptx);
        const auto result = run_command(ptxas + " -arch=" + target + " " + file.string() + " -o /dev/null");
        EXPECT_EQ(result.status, 0) << module.name << " for " << target << ":\n" << result.text;
    }
}

TEST(PtxTexts, AssembleForSm89) {
    const std::string ptxas = toolkit_ptxas();
    if (ptxas.empty()) GTEST_SKIP() << "ptxas of the CUDA toolkit not found: the PTX texts are not assembled";
    expect_assembles(ptxas, "sm_89");
}

TEST(PtxTexts, AssembleForTheirOwnTargetWithCuda12Ptxas) {
    const std::string ptxas = wheel_ptxas();
    if (ptxas.empty()) GTEST_SKIP() << "the nvidia-cuda-nvcc-cu12 wheel is not installed: no ptxas for sm_61";
    expect_assembles(ptxas, "");
}

// The check above is real: ptxas refuses a tensor-core instruction under a target without it.
TEST(PtxTexts, PtxasRefusesAnInstructionAboveTheTarget) {
    // Prefers the wheel's ptxas and falls back to the toolkit's; either one can show the refusal.
    const std::string ptxas = wheel_ptxas().empty() ? toolkit_ptxas() : wheel_ptxas();
    if (ptxas.empty()) GTEST_SKIP() << "no ptxas found";
    std::string text(find_kernel_module("q4k_mma")->ptx);
    // Lowers the header's target from sm_80 to sm_75 and assembles for sm_75; a nonzero status
    // shows ptxas checks instructions against the declared target.
    text = std::regex_replace(text, std::regex("\n\\.target sm_80\n"), "\n.target sm_75\n");
    TempFolder dir;
    const auto result = run_command(ptxas + " -arch=sm_75 " + dir.write("mma.ptx", text).string() + " -o /dev/null");
    EXPECT_NE(result.status, 0) << result.text;
}

// Registers and spills from ptxas -v for the five matrix kernels, against the block sizes their
// launches use (128 threads for the warp-per-row products, 256 for the quantizer and MMA).
TEST(PtxTexts, MatrixKernelsDoNotSpillAndFitTheirBlocks) {
    const std::string ptxas = toolkit_ptxas();
    if (ptxas.empty()) GTEST_SKIP() << "ptxas of the CUDA toolkit not found";
    // Maps each kernel to its module and the threads per block its launch uses; std::map visits
    // them in name order.
    const std::map<std::string, std::pair<std::string, int>> launches{
        {"q4k_matmul_f32", {"q4k", 128}},   {"q6k_matmul_f32", {"q6k", 128}}, {"quantize_q8_1", {"q8_quant", 256}},
        {"q4k_matmul_dp4a", {"q4k_dp4a", 128}}, {"q4k_matmul_mma", {"q4k_mma", 256}}};
    TempFolder dir;
    for (const auto& [kernel, launch] : launches) {
        SCOPED_TRACE(kernel);
        const KernelModule* module = find_kernel_module(launch.first);
        const fs::path file = dir.write(launch.first + ".ptx", module->ptx);
        // With -v, ptxas reports each function's register count and spill bytes, which the
        // searches below read.
        const auto result = run_command(ptxas + " -v -arch=sm_89 " + file.string() + " -o /dev/null");
        ASSERT_EQ(result.status, 0) << result.text;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(result.text, m, std::regex(R"((\d+) bytes spill stores, (\d+) bytes spill loads)")))
            << result.text;
        // Both spill counts must be zero: no registers spilled to local memory.
        EXPECT_EQ(m[1].str(), "0");
        EXPECT_EQ(m[2].str(), "0");
        ASSERT_TRUE(std::regex_search(result.text, m, std::regex(R"(Used (\d+) registers)"))) << result.text;
        const int registers = std::stoi(m[1].str());
        // Registers per thread times threads per block must fit in 65536, e.g. 256 threads allow
        // at most 256 registers each and 128 threads at most 512.
        EXPECT_LE(registers * launch.second, 65536) << registers << " registers";
    }
}

// The nvcc recorded in a text's header, e.g. "13.0.88".
std::string recorded_nvcc(std::string_view text) {
    std::match_results<std::string_view::const_iterator> m;
    // Reads the version between "(nvcc " and the next comma; an empty result means the header
    // records none.
    if (!std::regex_search(text.begin(), text.end(), m, std::regex(R"(\(nvcc ([0-9.]+),)"))) return {};
    return m[1].str();
}

TEST(PtxTexts, RegeneratingGivesTheCommittedTexts) {
    const std::string nvcc = find_program("nvcc", {"/usr/local/cuda/bin/nvcc"});
    if (nvcc.empty()) GTEST_SKIP() << "nvcc not found: the committed PTX texts are not regenerated";
    // The first module's recorded version is the reference; each module must record the same one
    // below.
    const std::string recorded = recorded_nvcc(kernel_modules()[0].ptx);
    ASSERT_FALSE(recorded.empty());
    const auto version = run_command(nvcc + " --version");
    // nvcc --version prints its version after a "V"; another version may produce different text,
    // so the comparison is skipped rather than failed.
    if (version.text.find("V" + recorded) == std::string::npos)
        GTEST_SKIP() << "the texts were generated by nvcc " << recorded << ", this machine has another";
    TempFolder dir;
    // KESTRUNE_SOURCE_DIR is a string literal joined to its neighbours at compile time; the script
    // gets the found nvcc through NVCC and writes into the temporary folder.
    const auto result = run_command("NVCC=" + nvcc + " bash " KESTRUNE_SOURCE_DIR "/scripts/generate-ptx.sh " +
                                    dir.path().string());
    ASSERT_EQ(result.status, 0) << result.text;
    for (const KernelModule& module : kernel_modules()) {
        // Binary mode keeps the bytes unchanged; a missing file reads as empty and fails the
        // comparison.
        std::ifstream file(dir.path() / (std::string(module.name) + ".ptx"), std::ios::binary);
        std::stringstream regenerated;
        regenerated << file.rdbuf();
        EXPECT_EQ(recorded_nvcc(module.ptx), recorded) << module.name;
        // EXPECT_TRUE on == reports only the module name on mismatch instead of printing both
        // whole texts.
        EXPECT_TRUE(regenerated.str() == module.ptx) << module.name << " differs from its regenerated text";
    }
}

}  // namespace
}  // namespace kestrune::core::ptx
