#!/usr/bin/env bash
# Builds and runs the threads-against-processes prefill benchmark against an optimised build in
# build/ (not a test). Usage: bash bench/prefill_threads.sh [rounds] [layers] [prompt tokens]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh build >/dev/null
g++ -std=c++20 -O2 -ffp-contract=off -I. bench/prefill_threads.cpp build/libkestrune_native.a \
  /usr/lib/x86_64-linux-gnu/blis-serial/libblis.so.4 -Wl,-rpath,/usr/lib/x86_64-linux-gnu/blis-serial -lpthread \
  -o build/bench_prefill_threads
# The GPU probes would take a Vulkan device if one were present; the benchmark measures the CPU.
VK_DRIVER_FILES=/nonexistent VK_ICD_FILENAMES=/nonexistent build/bench_prefill_threads "$@"
