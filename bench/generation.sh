#!/usr/bin/env bash
# Builds and runs the generation benchmark (target bench_generation) against an optimised build
# in build/ (not a test).
# Usage: bash bench/generation.sh [decode steps]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU,
# or with KESTRUNE_BENCH_WGPU=1 the "wgpu" backend on Mesa's lavapipe (it prints which it ran).
vk=/nonexistent
if [ "${KESTRUNE_BENCH_WGPU:-0}" = 1 ]; then vk=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json; fi
VK_DRIVER_FILES=$vk VK_ICD_FILENAMES=$vk build/bench/bench_generation "$@"
