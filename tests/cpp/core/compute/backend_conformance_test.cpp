// One table of operations and shapes, run over every ComputeBackend that can be opened on this
// machine: each result must agree with CpuBackend's (within the backend's tolerance, failures
// included), and CpuBackend's with the host tensor helpers it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrune_core/src/compute/cpu.h"
#include "kestrune_core/src/compute/cuda.h"
#include "kestrune_core/src/compute/wgpu_backend.h"
#include "kestrune_core/src/kernels/vulkan_client.h"
#include "kestrune_core/src/rope.h"
#include "tests/cpp/core/kernels/test_spirv.h"
#include "tests/cpp/core/lavapipe.h"
#include "tests/cpp/core/random_data.h"

namespace kestrune::core {
namespace {

using test::random_tensor;

using Opened = Result<std::unique_ptr<ComputeBackend>, std::string>;

// Opens a WgpuBackend over the wgpu kernel client. If the client cannot be created, its error text
// becomes the Opened error that SetUp reports.
Opened open_wgpu() {
    auto client = kernels::wgpu_client();
    if (!client) return err(std::move(client).error());
    return std::unique_ptr<ComputeBackend>(std::make_unique<WgpuBackend>(std::move(client).value()));
}

// CudaBackend's launches (geometry, arguments, compile-time values, its kernel products) on a
// Vulkan client that also holds the test-only matrix-product module: the same kernel bodies the
// CUDA client compiles, run for real where no NVIDIA GPU is.
Opened open_cuda_launches_on_vulkan() {
    // The client is moved into a shared_ptr because CudaBackend's constructor takes its
    // KernelClient that way.
    auto client = kernels::VulkanKernelClient::create(test::test_and_product_spirv);
    if (!client) return err(std::move(client).error());
    return std::unique_ptr<ComputeBackend>(
        std::make_unique<CudaBackend>(std::shared_ptr<kernels::KernelClient>(std::move(client).value()), 0));
}

struct BackendEntry {
    const char* name;  // the test's name
    // The function is called once per test to build a fresh backend, and its error text is shown
    // when opening fails.
    std::function<Opened()> open;
    bool on_lavapipe;  // skipped where lavapipe is not visible; fails where it is but cannot open
    float tolerance;   // relative, against CpuBackend
};

// Lets googletest print an entry by its name in parameter messages instead of as raw bytes.
void PrintTo(const BackendEntry& entry, std::ostream* out) { *out << entry.name; }

// A backend joins the conformance run with one line here.
const BackendEntry kBackends[] = {
    {"cpu", [] { return Opened(std::unique_ptr<ComputeBackend>(std::make_unique<CpuBackend>())); }, false, 0.0f},
    // On lavapipe; the norm's fixed 1e-6 against the table's 1e-5 and the device's exponential.
    {"wgpu", open_wgpu, true, 1e-4f},
    {"cuda_launches_on_lavapipe", open_cuda_launches_on_vulkan, true, 1e-4f},
};

// An operation's outputs laid end to end, or nullopt when it failed.
using Outcome = std::optional<std::vector<float>>;

// Keeps only the data of a successful result and turns any failure into nullopt. Two failures
// therefore compare as agreeing whatever their error text.
template <class R>
Outcome values_of(R result) {
    if (!result) return std::nullopt;
    return std::move(result->data);
}

// Each case captures its inputs by value, so run can be called for several backends on the same
// tensors.
struct OperationCase {
    std::string name;
    std::function<Outcome(const ComputeBackend&)> run;
    std::function<Outcome()> reference;  // the host tensor helpers' answer
};

// The host helpers throw std::invalid_argument where the backend reports an error.
Outcome host(const std::function<std::vector<float>()>& f) {
    // Only std::invalid_argument counts as a failure here. Any other exception propagates out and
    // fails the test.
    try {
        return f();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

OperationCase matmul_case(std::size_t m, std::size_t k, std::size_t n, std::size_t b_rows = 0) {
    // A b_rows of 0 means b has k rows. Any other value gives b a row count that disagrees with
    // a's columns, as in the 2x3 . 4x5 case. The fixed seeds give every backend the same tensors.
    const Tensor a = random_tensor({m, k}, 1), b = random_tensor({b_rows ? b_rows : k, n}, 2);
    return {"matmul " + std::to_string(m) + "x" + std::to_string(k) + " . " + std::to_string(b.shape[0]) + "x" +
                std::to_string(n),
            [=](const ComputeBackend& be) { return values_of(be.matmul(a, b)); },
            [=] { return values_of(matmul_2d(a, b)); }};
}

OperationCase rmsnorm_case(Shape shape, std::size_t weight_len) {
    // rms_norm throws on bad input, so its reference goes through host. The weight length may
    // differ from the column count, and both the zero-column and the empty-weight cases must fail
    // on every backend.
    const Tensor x = random_tensor(shape, 3), w = random_tensor({weight_len}, 4);
    return {"rmsnorm " + std::to_string(x.data.size()) + " values, weight " + std::to_string(weight_len),
            [=](const ComputeBackend& be) { return values_of(be.rmsnorm(x, w, 1e-5f)); },
            [=] { return host([&] { return rms_norm(x, w, 1e-5f).data; }); }};
}

OperationCase softmax_case(std::size_t rows, std::size_t cols) {
    Tensor x = random_tensor({rows, cols}, 5);
    for (float& v : x.data) v *= 20.0f;
    return {"softmax " + std::to_string(rows) + "x" + std::to_string(cols),
            [=](const ComputeBackend& be) -> Outcome {
                // softmax works in place, so each run copies x and leaves the captured tensor
                // unchanged for the next backend.
                Tensor y = x;
                if (!be.softmax(y)) return std::nullopt;
                return y.data;
            },
            [=] {
                return host([&] {
                    Tensor y = x;
                    softmax_last_dim(y);
                    return y.data;
                });
            }};
}

OperationCase silu_case(std::size_t gate_len, std::size_t up_len) {
    Tensor gate = random_tensor({gate_len}, 6);
    for (float& v : gate.data) v *= 30.0f;
    const Tensor up = random_tensor({up_len}, 7);
    return {"silu_mul " + std::to_string(gate_len) + " by " + std::to_string(up_len),
            [=](const ComputeBackend& be) -> Outcome {
                // silu_mul writes into the gate in place, hence the copy. The 6-by-5 case must
                // fail everywhere.
                Tensor g = gate;
                if (!be.silu_mul(g, up)) return std::nullopt;
                return g.data;
            },
            [=]() -> Outcome {
                Tensor g = gate;
                // silu_elementwise_mul reports failure through its return value, so this reference
                // needs no host wrapper.
                if (!silu_elementwise_mul(g, up)) return std::nullopt;
                return g.data;
            }};
}

OperationCase rope_case(std::size_t rows, std::size_t q_heads, std::size_t kv_heads, std::size_t start_pos) {
    // The 16 table rows cover positions 0 to 15. Three rows from 14 need positions 14 to 16 and
    // must fail everywhere, while one row from 15 uses the last table row.
    constexpr std::size_t kHeadDim = 64, kTableRows = 16;
    // The shared_ptr lets both lambdas use one copy of the tables.
    const auto tables = std::make_shared<RopeTables>(RopeTables::build(kHeadDim, kTableRows, 10000.0f));
    const Tensor q = random_tensor({rows, q_heads * kHeadDim}, 8), k = random_tensor({rows, kv_heads * kHeadDim}, 9);
    // q's and k's outputs are compared as a single vector, with q's values first.
    const auto joined = [](const Tensor& a, const Tensor& b) {
        std::vector<float> out = a.data;
        out.insert(out.end(), b.data.begin(), b.data.end());
        return out;
    };
    return {"rope " + std::to_string(rows) + " rows from " + std::to_string(start_pos),
            [=](const ComputeBackend& be) -> Outcome {
                Tensor qq = q, kk = k;
                const auto ok = be.rope(qq, kk, tables->cos, tables->sin, q_heads, kv_heads, kHeadDim, start_pos);
                return ok ? Outcome(joined(qq, kk)) : std::nullopt;
            },
            [=]() -> Outcome {
                Tensor qq = q, kk = k;
                // The reference rotates q and k separately, each with its own head count. If
                // either call fails, the whole case counts as a failure.
                if (!apply_rope(qq.data, rows, q_heads, kHeadDim, tables->cos, tables->sin, start_pos) ||
                    !apply_rope(kk.data, rows, kv_heads, kHeadDim, tables->cos, tables->sin, start_pos)) {
                    return std::nullopt;
                }
                return joined(qq, kk);
            }};
}

std::vector<OperationCase> operation_table() {
    return {
        matmul_case(1, 64, 100),  // one decode row: the streaming row product
        matmul_case(3, 40, 24),
        matmul_case(7, 33, 65),
        matmul_case(2, 3, 5, 4),  // inner sizes disagree
        rmsnorm_case({1, 4}, 4),
        rmsnorm_case({3, 37}, 37),
        rmsnorm_case({2, 0}, 1),  // no columns
        rmsnorm_case({1, 4}, 0),  // empty weight
        softmax_case(1, 1),
        softmax_case(4, 33),
        softmax_case(3, 0),
        silu_case(1, 1),
        silu_case(101, 101),
        silu_case(6, 5),
        rope_case(3, 4, 2, 7),
        rope_case(1, 8, 8, 15),  // the tables' last row
        rope_case(3, 4, 2, 14),  // rows 14..16 of 16
    };
}

// got agrees with want within tolerance relative to each value's size (0: the same bits).
void expect_agree(const Outcome& got, const Outcome& want, float tolerance, const std::string& what) {
    // A mismatch in whether the call failed stops the comparison. When both fail, that counts as
    // agreement and nothing more is checked.
    ASSERT_EQ(got.has_value(), want.has_value()) << what << (want ? ": failed" : ": did not fail");
    if (!want) return;
    ASSERT_EQ(got->size(), want->size()) << what;
    for (std::size_t i = 0; i < want->size(); ++i) {
        const float g = (*got)[i], w = (*want)[i];
        // Tolerance 0 is used for CpuBackend against itself, where the bits must match exactly.
        if (tolerance == 0.0f) {
            ASSERT_EQ(g, w) << what << " at " << i;
        } else {
            // The allowed error grows with the expected value. At tolerance 1e-4, a want of 3
            // permits a difference of 4e-4.
            ASSERT_NEAR(g, w, tolerance * (1.0f + std::abs(w))) << what << " at " << i;
        }
    }
}

TEST(BackendConformance, CpuBackendAgreesWithTheHostHelpers) {
    const CpuBackend cpu;
    // CpuBackend is held to its helpers at 1e-5 relative, not exact bits, so its kernels may round
    // differently from the helpers.
    for (const auto& c : operation_table()) expect_agree(c.run(cpu), c.reference(), 1e-5f, "cpu " + c.name);
}

class OpenedBackend : public ::testing::TestWithParam<BackendEntry> {
protected:
    void SetUp() override {
        const BackendEntry& entry = GetParam();
        // Entries that need lavapipe are skipped where the Vulkan loader cannot see it. Where it
        // is visible, a failure to open fails the test through the ASSERT below.
        if (entry.on_lavapipe && !test::use_lavapipe()) {
            GTEST_SKIP() << entry.name << ": lavapipe is not visible to the Vulkan loader";
        }
        auto opened = entry.open();
        ASSERT_TRUE(opened) << entry.name << " did not open: " << opened.error();
        // A fatal failure in SetUp ends the test before its body runs, so the body never sees a
        // null backend.
        backend = std::move(opened).value();
    }

    std::unique_ptr<ComputeBackend> backend;
};

TEST_P(OpenedBackend, AgreesWithCpuBackend) {
    const BackendEntry& entry = GetParam();
    const CpuBackend cpu;
    for (const auto& c : operation_table()) {
        // For the cpu entry this compares CpuBackend with itself at tolerance 0, which checks that
        // every run repeats bit for bit. The cases' reference lambdas are not used here.
        expect_agree(c.run(*backend), c.run(cpu), entry.tolerance, std::string(entry.name) + " " + c.name);
    }
}

// What every backend refuses before its own work, with one text.
TEST_P(OpenedBackend, RefusesTheSharedCasesWithTheSameText) {
    const BackendEntry& entry = GetParam();
    const ComputeBackend& be = *backend;
    // These tables have head dimension 8 and 4 positions, enough for the one-row k in the rope
    // case.
    const auto tables = RopeTables::build(8, 4, 10000.0f);
    const struct {
        const char* want;
        std::function<Status<CallError>()> run;
    } cases[] = {
        {"softmax: last dimension is 0",
         [&]() -> Status<CallError> {
             Tensor x{{}, {3, 0}};
             return be.softmax(x);
         }},
        {"rope: q has no dimensions",
         [&]() -> Status<CallError> {
             // q holds one value but has an empty shape, so the missing dimensions must be
             // reported before anything is read.
             Tensor q{{1.0f}, {}}, k = random_tensor({1, 8}, 1);
             return be.rope(q, k, tables.cos, tables.sin, 1, 1, 8, 0);
         }},
        {"rmsnorm: last dimension is 0",
         [&]() -> Status<CallError> {
             // rmsnorm returns a tensor result. Only its error is passed on, so all four cases
             // share the Status type.
             auto r = be.rmsnorm(Tensor{{}, {2, 0}}, random_tensor({1}, 2), 1e-5f);
             if (!r) return err(r.error());
             return {};
         }},
        {"rmsnorm: weight is empty",
         [&]() -> Status<CallError> {
             auto r = be.rmsnorm(random_tensor({1, 4}, 3), Tensor{{}, {0}}, 1e-5f);
             if (!r) return err(r.error());
             return {};
         }},
    };
    // Each refusal must be an Internal error whose message matches the expected text exactly, so
    // every backend gives one wording per case.
    for (const auto& c : cases) {
        const auto got = c.run();
        ASSERT_FALSE(got) << entry.name << ": " << c.want;
        EXPECT_EQ(got.error().kind, CallError::Kind::Internal) << entry.name << ": " << c.want;
        EXPECT_EQ(got.error().message, c.want) << entry.name;
    }
}

// Names each instance after its entry, so a test reads as, for example,
// BackendConformance/OpenedBackend.AgreesWithCpuBackend/wgpu.
INSTANTIATE_TEST_SUITE_P(BackendConformance, OpenedBackend, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<BackendEntry>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kestrune::core
