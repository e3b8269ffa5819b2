/*
 * Exposes a module function that reports the machine's CUDA devices as a JSON array string. The
 * Python entry point takes no arguments and calls list_devices_json, which gets the process's
 * driver handle, asks it for the device list and passes the list to cuda_devices_json, which
 * builds the text by hand. A driver error, a listing error or a thrown std::exception is reported
 * under one context name and answered with "[]", so the caller always gets a JSON array.
 * cuda_device_info_def hands the method entry to the module body.
 */
#include "kestrune_core/src/py_cuda_device_info.h"

#include <exception>
#include <span>
#include <string>

#include "bind/args.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/method.h"
#include "common/failure_report.h"
#include "kestrune_core/src/gpu/cuda_device_list.h"
#include "kestrune_core/src/json_values.h"

namespace kestrune::core {

namespace {

// Label passed to every report_failure call below, so all three failure paths on standard error
// carry the same name.
constexpr const char* kReportContext = "cuda_device_info";

// [{"device_index":0,"name":"...","total_vram_bytes":...,...}] with the keys in declared order.
std::string cuda_devices_json(std::span<const gpu::cuda::CudaDeviceInfo> devices) {
    std::string out = "[";
    for (const auto& d : devices) {
        // A comma goes before every object but the first: out holds only "[" until the first
        // object is appended, so a size above 1 means one is already there.
        if (out.size() > 1) out += ',';
        out += "{\"device_index\":" + std::to_string(d.device_index) +
               ",\"name\":" + json_string(d.name) +
               ",\"total_vram_bytes\":" + std::to_string(d.total_vram_bytes) +
               ",\"free_vram_bytes\":" + std::to_string(d.free_vram_bytes) +
               ",\"compute_capability_major\":" + std::to_string(d.compute_capability_major) +
               ",\"compute_capability_minor\":" + std::to_string(d.compute_capability_minor) +
               ",\"cuda_driver_version\":" + std::to_string(d.cuda_driver_version) + "}";
    }
    // An empty device list gives "[]", the same text the failure paths return.
    return out + "]";
}

// The listing's text; every failure is reported on standard error and answered with "[]", so
// the function never raises for a missing or broken driver.
std::string list_devices_json() {
    try {
        auto driver = gpu::cuda::CudaDriver::process();
        if (!driver) {
            report_failure(kReportContext, driver.error());
            return "[]";
        }
        auto devices = gpu::cuda::list_cuda_devices(*driver);
        if (!devices) {
            report_failure(kReportContext, devices.error());
            return "[]";
        }
        return cuda_devices_json(*devices);
    } catch (const std::exception& e) {
        report_failure(kReportContext, e.what());
        return "[]";
    }
}

PyObject* cuda_device_info(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return py::boundary([&] {
        py::no_arguments("cuda_device_info", nargs, kwnames);
        // The interpreter lock stays held for the whole call.
        return py::from_string(list_devices_json());
    });
}

// The docstring's first line, up to "--", is the signature Python shows for the function;
// METH_FASTCALL | METH_KEYWORDS matches the argument-vector form of cuda_device_info.
PyMethodDef definition = {
    "cuda_device_info", py::fastcall<cuda_device_info>(), METH_FASTCALL | METH_KEYWORDS,
    "cuda_device_info()\n--\n\nReturn JSON array of CUDA device info for all GPUs on this machine.\n\n"
    "Each element contains: device_index, name, total_vram_bytes, free_vram_bytes, compute_capability_major, "
    "compute_capability_minor, cuda_driver_version.\n\nReturns \"[]\" when CUDA support was not compiled in, when no "
    "NVIDIA GPU is present, or when CUDA driver initialization fails.\n\nExample:\n    >>> import json\n    >>> from "
    "_kestrune_core import cuda_device_info\n    >>> devices = json.loads(cuda_device_info())"};

}  // namespace

PyMethodDef* cuda_device_info_def() { return &definition; }

}  // namespace kestrune::core
