#!/usr/bin/env bash
# Sets up, builds and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNV_TEST_CA=ON
cmake --build build -j "$jobs"

# The daemon is not there yet: run the runtime benchmarks, which exercise the
# log writer in each of its modes.
for b in build/bench/*_bench; do
  [ -x "$b" ] && "$b"
done
