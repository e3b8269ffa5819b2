// The report record and its JSON text: totals, strategy, member order, nulls and escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu_detect/hardware_report.h"
#include "gpu_detect/report_json.h"

namespace {

using namespace kestrune::gpu;

// Only the count matters: 0 gives CpuOnly, 1 SingleGpu, 2 to 4 TensorParallel, and 5 or more
// PhaseSplit; the cases sit on each edge.
TEST(HardwareReport, StrategyFollowsTheGpuCountOnly) {
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "CpuOnly"}, {1, "SingleGpu"}, {2, "TensorParallel"}, {3, "TensorParallel"},
        {4, "TensorParallel"}, {5, "PhaseSplit"}, {64, "PhaseSplit"},
    };
    for (const auto& [count, name] : cases) {
        // Streaming the count names the failing case in the output.
        EXPECT_EQ(strategy_name(strategy_for_gpu_count(count)), name) << count;
    }
}

// The totals are 64-bit unsigned sums that wrap, so adding 2^64 − 1 is the same as subtracting
// one: 24576 + 8192 + max gives 32767, and 100 + 0 + max gives 99.
TEST(HardwareReport, TotalsAreWrappingSums) {
    std::vector<GpuDevice> gpus(3);
    gpus[0].vram_total_mb = 24576;
    gpus[0].vram_free_mb = 100;
    gpus[1].vram_total_mb = 8192;  // a device whose memory query failed counts with 0
    gpus[2].vram_total_mb = 18446744073709551615u;
    gpus[2].vram_free_mb = 18446744073709551615u;
    // The last three arguments become cpu_cores, ram_total_mb and ram_free_mb in that order; three
    // devices give TensorParallel.
    const HardwareReport report = make_report(gpus, 4, 2, 1);
    EXPECT_EQ(report.total_vram_mb, 24576u + 8192u - 1u);
    EXPECT_EQ(report.total_free_vram_mb, 99u);
    EXPECT_EQ(report.recommended_strategy, InferenceStrategy::TensorParallel);
    EXPECT_EQ(report.cpu_cores, 4u);
    EXPECT_EQ(report.ram_total_mb, 2u);
    EXPECT_EQ(report.ram_free_mb, 1u);
}

TEST(ReportJson, NoGpu) {
    // With no device the writer still emits "gpus":[] and zero totals, and the members keep their
    // fixed order.
    const auto json = write_report_json(make_report({}, 8, 24103, 23611));
    ASSERT_TRUE(json);
    EXPECT_EQ(json.value(),
              R"({"gpus":[],"total_vram_mb":0,"total_free_vram_mb":0,"recommended_strategy":"CpuOnly",)"
              R"("cpu_cores":8,"ram_total_mb":24103,"ram_free_mb":23611})");
}

TEST(ReportJson, DevicesInDeclaredOrderWithNullsAndEscapes) {
    GpuDevice a;
    a.name = "NVIDIA GeForce RTX 4090";
    a.vram_total_mb = 24564;
    a.vram_free_mb = 18446744073709551615u;
    a.compute_capability = "8.9";
    a.driver_version = "550.54.14";
    a.pci_bus_id = "00000000:01:00.0";
    GpuDevice b;
    b.name = "Karte \xc3\xbc \"x\" \\ \x01\n";
    const auto json = write_report_json(make_report({a, b}, 1, 0, 0));
    ASSERT_TRUE(json);
    EXPECT_EQ(json.value(),
              R"({"gpus":[{"name":"NVIDIA GeForce RTX 4090","vendor":"Nvidia","vram_total_mb":24564,)"
              R"("vram_free_mb":18446744073709551615,"compute_capability":"8.9","driver_version":"550.54.14",)"
              R"("pci_bus_id":"00000000:01:00.0"},)"
              "{\"name\":\"Karte \xc3\xbc \\\"x\\\" \\\\ \\u0001\\n\",\"vendor\":\"Nvidia\",\"vram_total_mb\":0,"
              R"("vram_free_mb":0,"compute_capability":null,"driver_version":null,"pci_bus_id":null}],)"
              R"("total_vram_mb":24564,"total_free_vram_mb":18446744073709551615,)"
              R"("recommended_strategy":"TensorParallel","cpu_cores":1,"ram_total_mb":0,"ram_free_mb":0})");
}

// Bytes that are not UTF-8 are refused with an error that mentions UTF-8, not escaped into the
// JSON text.
TEST(ReportJson, TextThatIsNotUtf8IsTheWritersError) {
    GpuDevice bad;
    bad.name = "\xff";
    const auto json = write_report_json(make_report({bad}, 1, 0, 0));
    ASSERT_FALSE(json);
    EXPECT_NE(json.error().find("UTF-8"), std::string::npos) << json.error();
}

// Each vendor name is spelled exactly like its enumerator.
TEST(ReportJson, VendorNames) {
    EXPECT_EQ(vendor_name(GpuVendor::Nvidia), "Nvidia");
    EXPECT_EQ(vendor_name(GpuVendor::Amd), "Amd");
    EXPECT_EQ(vendor_name(GpuVendor::Intel), "Intel");
    EXPECT_EQ(vendor_name(GpuVendor::Apple), "Apple");
}

}  // namespace
