// Which files the quantized road takes, from their tensor descriptions alone.
#include "kestrune_core/src/model/quantized_road_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/core/model/quantized_fixture.h"

namespace kestrune::core {
namespace {

using test::FixtureShape;
using test::QuantizedFixture;
using test::quantized_fixture;

// Each case builds the default fixture shape or a variant, applies at most one edit, and expects
// admits_quantized_road to admit or refuse the file. The case label is streamed into the failure
// so a wrong row can be found. The first half varies the products' types and dims; the rest varies
// which descriptions exist and the head layout.
TEST(QuantizedRoadChecks, AdmitsOnlyWhatTheProductsAndPassCanTake) {
    // change turns a TensorInfo edit into a fixture edit on the named description. Both name and
    // edit are captured by copy, so the returned closure still works after this expression ends.
    const auto change = [](const char* name, std::function<void(TensorInfo&)> edit) {
        return [=](QuantizedFixture& f) { edit(f.info(name)); };
    };
    // edit may be null, which means the fixture is checked exactly as quantized_fixture built it.
    // admitted is the expected answer for the file.
    const struct {
        const char* what;
        FixtureShape shape;
        std::function<void(QuantizedFixture&)> edit;
        bool admitted;
    } cases[] = {
        {"plain", {}, nullptr, true},
        {"biases", {.biases = true}, nullptr, true},
        {"head size 128", {.heads = 2, .kv_heads = 1, .head_dim = 128}, nullptr, true},
        {"tied output of Q4_K blocks", {.output = false}, nullptr, true},
        {"no output, F32 embedding", {.output = false},
         change("token_embd.weight", [](TensorInfo& t) { t.ggml_type = GgmlType::F32; }), false},
        {"F32 embedding beside an output", {}, change("token_embd.weight", [](TensorInfo& t) {
             t.ggml_type = GgmlType::F32; }), true},
        {"F16 matrices", {.matrix_type = GgmlType::F16}, nullptr, false},
        {"Q8_0 matrices", {.matrix_type = GgmlType::Q8_0}, nullptr, false},
        {"Q5_K matrices", {.matrix_type = GgmlType::Q5K}, nullptr, false},
        {"Q5_K output", {}, change("output.weight", [](TensorInfo& t) { t.ggml_type = GgmlType::Q5K; }), false},
        {"one F16 matrix in the last layer", {},
         change("blk.1.ffn_down.weight", [](TensorInfo& t) { t.ggml_type = GgmlType::F16; }), false},
        {"key rows of query size", {}, change("blk.0.attn_k.weight", [](TensorInfo& t) { t.dims[1] = 256; }), false},
        {"transposed down projection", {},
         change("blk.0.ffn_down.weight", [](TensorInfo& t) { std::swap(t.dims[0], t.dims[1]); }), false},
        {"three dimensions", {}, change("blk.0.ffn_up.weight", [](TensorInfo& t) { t.dims.push_back(1); }), false},
        {"rows of 320 values", {.hidden = 320, .heads = 5}, nullptr, false},
        {"output of another vocabulary", {}, change("output.weight", [](TensorInfo& t) { t.dims[1] = 299; }), false},
        {"embedding of another width", {}, change("token_embd.weight", [](TensorInfo& t) { t.dims[0] = 512; }), false},
        {"short norm", {}, change("blk.1.ffn_norm.weight", [](TensorInfo& t) { t.dims[0] = 255; }), false},
        {"short output norm", {}, change("output_norm.weight", [](TensorInfo& t) { t.dims[0] = 1; }), false},
        {"key bias of query size", {.biases = true},
         change("blk.0.attn_k.bias", [](TensorInfo& t) { t.dims[0] = 256; }), false},
        {"missing matrix", {}, [](QuantizedFixture& f) { f.info("blk.1.attn_v.weight").name = "other"; }, false},
        {"missing norm", {}, [](QuantizedFixture& f) { f.info("blk.0.attn_norm.weight").name = "other"; }, false},
        // 256 heads of one value: every row length is still 256, only the head size is odd.
        {"odd head size", {.heads = 256, .kv_heads = 256, .head_dim = 1}, nullptr, true},
        {"odd head size, llama", {.architecture = "llama", .heads = 256, .kv_heads = 256, .head_dim = 1}, nullptr,
         false},
        {"llama", {.architecture = "llama"}, nullptr, true},
    };
    // Every case builds a fresh fixture, so no case's edit carries over into the next one.
    for (const auto& c : cases) {
        QuantizedFixture f = quantized_fixture(c.shape);
        // The null check is needed because calling an empty std::function throws
        // std::bad_function_call.
        if (c.edit) c.edit(f);
        EXPECT_EQ(admits_quantized_road(f.config, f.file.tensors), c.admitted) << c.what;
    }
}

// The output name comes from the descriptions alone. When a description is named exactly
// output.weight it is used; otherwise the name falls back to the embedding.
TEST(QuantizedRoadChecks, OutputNameFollowsTheDescriptions) {
    QuantizedFixture f = quantized_fixture({});
    EXPECT_STREQ(output_matrix_name(f.file.tensors), "output.weight");
    // Renaming keeps the tensor's data in place and only lengthens its name. The fallback
    // therefore shows that the lookup needs the exact name, not a prefix match.
    f.info("output.weight").name = "output.weight.unused";
    EXPECT_STREQ(output_matrix_name(f.file.tensors), "token_embd.weight");
}

}  // namespace
}  // namespace kestrune::core
