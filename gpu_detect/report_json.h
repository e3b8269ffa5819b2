// The compact JSON text of a HardwareReport: members in declared order, no spaces.
#pragma once

#include <string>

#include "common/result.h"
#include "gpu_detect/hardware_report.h"

namespace kestrune::gpu {

// The error is the JSON writer's message (only a string that is not UTF-8 can cause one).
Result<std::string, std::string> write_report_json(const HardwareReport& report);

}  // namespace kestrune::gpu
