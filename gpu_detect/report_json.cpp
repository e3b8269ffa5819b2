/*
 * Serializes a HardwareReport to compact JSON with nlohmann's ordered_json, so keys come out in
 * assignment order. The gpus array built by device_json comes first, then the VRAM totals, the
 * strategy name, and the CPU and RAM figures. Any exception from building or dumping becomes the
 * error of the returned Result.
 */
#include "gpu_detect/report_json.h"

#include <nlohmann/json.hpp>

namespace kestrune::gpu {

namespace {

using Json = nlohmann::ordered_json;  // keeps members in insertion order

// An absent value is written as JSON null rather than omitted, so every device object carries all
// seven keys.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json device_json(const GpuDevice& gpu) {
    Json out = Json::object();
    out["name"] = gpu.name;
    // The enum is written as its name, for example "Nvidia", not as a number.
    out["vendor"] = vendor_name(gpu.vendor);
    out["vram_total_mb"] = gpu.vram_total_mb;
    out["vram_free_mb"] = gpu.vram_free_mb;
    out["compute_capability"] = optional_text(gpu.compute_capability);
    out["driver_version"] = optional_text(gpu.driver_version);
    out["pci_bus_id"] = optional_text(gpu.pci_bus_id);
    return out;
}

}  // namespace

Result<std::string, std::string> write_report_json(const HardwareReport& report) {
    try {
        Json gpus = Json::array();
        // Devices keep the report's order, which the probe fills in NVML index order.
        for (const GpuDevice& gpu : report.gpus) gpus.push_back(device_json(gpu));
        Json out = Json::object();
        out["gpus"] = std::move(gpus);
        out["total_vram_mb"] = report.total_vram_mb;
        out["total_free_vram_mb"] = report.total_free_vram_mb;
        out["recommended_strategy"] = strategy_name(report.recommended_strategy);
        out["cpu_cores"] = report.cpu_cores;
        out["ram_total_mb"] = report.ram_total_mb;
        out["ram_free_mb"] = report.ram_free_mb;
        // Compact, non-ASCII text written as UTF-8; invalid UTF-8 throws.
        return out.dump();
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace kestrune::gpu
