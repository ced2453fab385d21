#!/usr/bin/env bash
# Mox benchmarks: builds the Release tree build-bench/ (no sanitizers, only the targets
# the rows need) and prints one "mox-bench <row>:" line per row.
# Usage: bench/mox/run.sh [row ...]   rows: gc loop fib strings dict format json
# The comparison rows run the same program in tclsh 8.6 and lua5.4 (installed when missing).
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
    json)
      # No comparison row: neither tclsh nor lua5.4 reads JSON in its core.
      cmake --build build-bench --target mox_json_bench >/dev/null
      build-bench/bin/mox_json_bench ;;
    loop|fib|strings|dict|format)
      for tool in tclsh:tcl8.6 lua5.4:lua5.4; do
        command -v "${tool%%:*}" >/dev/null || {
          sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
          $sudo apt-get install -y -qq --no-install-recommends "${tool##*:}" >/dev/null; }
      done
      cmake --build build-bench --target mox >/dev/null
      python3 bench/mox/compare.py "$row" "$PWD/build-bench/bin/mox" bench/mox/progs ;;
    *) echo "mox-bench: unknown row '$row'" >&2; exit 2 ;;
  esac
done
