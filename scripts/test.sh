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
# ---- fuzzing: the URL, base64 and hex decoders and the reader of received
# packets, bounded in time (clang/libFuzzer)
echo "== fuzz"
fuzz_time=${NV_FUZZ_SECONDS:-30}
if cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ &&
    cmake --build build-fuzz -j "$jobs"; then
  for target in url base64 hex packet; do
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    case $target in
      url) printf 'https://alice:pw@example.com:8443/a/b' >"$corpus/seed1"
           printf 'http://[::1]:0x1F90/' >"$corpus/seed2" ;;
      base64) printf 'Zm9vYg==' >"$corpus/seed1" ;;
      hex) printf '00ff7Fab' >"$corpus/seed1" ;;
      packet) printf '\x01\x00\x00\x00\x00\x0e\x0a\x0c\x0a\x08nvc_idle\x10\x01x' >"$corpus/seed1" ;;
    esac
    echo "-- nvc_${target}_fuzz (${fuzz_time}s)"
    if ! "build-fuzz/nvc_${target}_fuzz" -max_total_time="$fuzz_time" -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="build-fuzz/${target}-" "$corpus" \
        >"build-fuzz/${target}.log" 2>&1; then
      tail -n 40 "build-fuzz/${target}.log"
      status=1
    fi
  done
else
  status=1
fi

# The test suites run last, so that ctest's summary closes the output.
echo "== tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
