#!/usr/bin/env bash
# Sets up, builds (plain and with AddressSanitizer + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TEST_CA=ON -DNV_WERROR=ON
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNV_TEST_CA=ON -DNV_WERROR=ON \
  -DNV_SANITIZE=ON -DNV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
