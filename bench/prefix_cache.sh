#!/usr/bin/env bash
# Builds and runs the prefix-cache benchmark (time to first token, cold against restored) against
# an optimised build in build/. Not a test. Usage: bash bench/prefix_cache.sh [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
g++ -std=c++20 -O2 -ffp-contract=off -I. bench/prefix_cache_bench.cpp build/libkestrune_native.a /usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4 \
  -Wl,-rpath,/usr/lib/x86_64-linux-gnu/blis-serial -lpthread \
  -o build/bench_prefix_cache
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench_prefix_cache "$@"
