#!/usr/bin/env bash
# Builds and runs the model-load benchmark (target bench_load: load time against one read of the
# file, peak resident size against the 32-bit weights) against an optimised build in build/. Not a
# test. Needs about 3 GB of temporary space and 6 GB of memory. Usage: bash bench/load.sh [rounds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench/bench_load "$@"
