#!/usr/bin/env bash
# Builds everything with the sanitizers, runs each fuzz target briefly on its seeds, then
# runs the whole CTest suite. Exit status 0 means all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DPELLOW_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz_all
bash tests/fuzz/run.sh build-fuzz "${PELLOW_FUZZ_SECONDS:-3}"
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
