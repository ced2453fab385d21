#!/usr/bin/env bash
# Mox benchmarks: builds the Release tree build-bench/ (no sanitizers, only the targets
# the rows need) and prints one "mox-bench <row>:" line per row.
# Usage: bench/mox/run.sh [row ...]   rows: gc
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(gc)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
for row in "${rows[@]}"; do
  case $row in
    gc)
      cmake --build build-bench --target mox_gc_bench >/dev/null
      build-bench/bin/mox_gc_bench ;;
    *) echo "mox-bench: unknown row '$row'" >&2; exit 2 ;;
  esac
done
