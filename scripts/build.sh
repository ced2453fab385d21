#!/usr/bin/env bash
# Configures and builds the checked tree build/ (the tree the tests and the demo use): clang
# with the sanitizers, the programs, the suites and the fuzz targets from the same objects.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# A tree configured earlier with another compiler starts afresh.
if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
cmake -S . -B build -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DPELLOW_SANITIZE=ON -DPELLOW_FUZZ=ON >/dev/null
cmake --build build -j"$(nproc)"
