#!/usr/bin/env bash
# Builds and runs the prefix-cache benchmark (target bench_prefix_cache: time to first token, cold
# against restored) against an optimised build in build/. Not a test. Usage: bash bench/prefix_cache.sh [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench/bench_prefix_cache "$@"
