#!/usr/bin/env bash
# Builds and runs the generation benchmark against an optimised build in build/ (not a test).
# Usage: bash bench/generation.sh [decode steps]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
g++ -std=c++20 -O2 -ffp-contract=off -I. bench/generation_bench.cpp build/libkestrune_native.a -lopenblas -lpthread \
  -o build/bench_generation
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU,
# or with KESTRUNE_BENCH_WGPU=1 the "wgpu" backend on Mesa's lavapipe (it prints which it ran).
vk=/nonexistent
if [ "${KESTRUNE_BENCH_WGPU:-0}" = 1 ]; then vk=/usr/share/vulkan/icd.d/lvp_icd.$(uname -m).json; fi
VK_DRIVER_FILES=$vk VK_ICD_FILENAMES=$vk build/bench_generation "$@"
