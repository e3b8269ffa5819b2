#!/usr/bin/env bash
# Builds and runs the generation benchmark (target bench_generation) against an optimised build
# in build/ (not a test).
# Usage: bash bench/generation.sh [decode steps]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench/bench_generation "$@"
