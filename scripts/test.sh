#!/usr/bin/env bash
# Runs every test: the C++ unit tests (ctest) and the Python tests (pytest), first on the normal
# build, then on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# Set KESTRUNE_SKIP_SANITIZERS=1 for a quick local run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

run_suite() {  # build-dir, then env assignments for pytest
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)")
  env "$@" PYTHONPATH="$top/$dir/python" python3 -m pytest -q -p no:cacheprovider tests
}

bash scripts/build.sh build
run_suite build

if [ "${KESTRUNE_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/build.sh build-asan -DKESTRUNE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  # CPython under ASan: preload the runtime, use the system allocator, no leak detection
  # (the interpreter keeps its memory until exit), and a failed huge allocation is reported to the
  # caller as on an ordinary build instead of ending the process.
  run_suite build-asan LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    KESTRUNE_SANITIZED=1
fi
echo "all tests passed"
