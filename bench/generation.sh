#!/usr/bin/env bash
# Builds and runs the generation benchmark (target bench_generation) against an optimised build
# in build/ (not a test).
# Usage: bash bench/generation.sh [decode steps]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU,
# or with KESTRUNE_BENCH_WGPU=1 the "wgpu" backend on Mesa's lavapipe, a CPU-type device that the
# engine takes only when allowed (it prints which it ran).
vk=/nonexistent allow_cpu=0
if [ "${KESTRUNE_BENCH_WGPU:-0}" = 1 ]; then vk=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json allow_cpu=1; fi
VK_DRIVER_FILES=$vk VK_ICD_FILENAMES=$vk KESTRUNE_VULKAN_ALLOW_CPU=$allow_cpu build/bench/bench_generation "$@"
