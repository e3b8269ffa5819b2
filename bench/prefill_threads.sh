#!/usr/bin/env bash
# Builds and runs the threads-against-processes prefill benchmark (target bench_prefill_threads)
# against an optimised build in build/ (not a test).
# Usage: bash bench/prefill_threads.sh [rounds] [layers] [prompt tokens]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench/bench_prefill_threads "$@"
