#!/usr/bin/env bash
# Mox benchmarks: builds the Release tree build-bench/ (no sanitizers, only the targets
# the rows need) and prints one "mox-bench <row>:" line per row (CPU time, best of 7,
# start-up subtracted, with the row's goal: mox/tclsh at most 1.0 on loop and strings and
# 1.5 on the others, mox's peak RSS at most tclsh's), then a summary line over the
# comparison rows: the range of mox/tclsh and of mox/lua5.4 and the rows that missed.
# Usage: bench/mox/run.sh [row ...]   rows: gc loop fib strings dict format json (all when none)
# The comparison rows run the same program in tclsh 8.6 and lua5.4 (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(gc loop fib strings dict format json)
ratios=()  # "row mox/tclsh mox/lua5.4" of each comparison row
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
      line=$(python3 bench/mox/compare.py "$row" "$PWD/build-bench/bin/mox" bench/mox/progs)
      echo "$line"
      ratios+=("$row $(sed -E 's|.*mox/tclsh ([0-9.]+), mox/lua5\.4 ([0-9.]+),.*|\1 \2|' <<<"$line") $(sed -E 's#.*: (met|missed).*#\1#' <<<"$line")") ;;
    *) echo "mox-bench: unknown row '$row'" >&2; exit 2 ;;
  esac
done
[ ${#ratios[@]} -gt 0 ] || exit 0
printf '%s\n' "${ratios[@]}" | awk '
  { t[NR] = $2; l[NR] = $3
    if ($4 != "met") missed = missed (missed == "" ? "" : ", ") $1 }
  END {
    tmin = tmax = t[1]; lmin = lmax = l[1]
    for (i = 2; i <= NR; i++) {
      if (t[i] < tmin) tmin = t[i]; if (t[i] > tmax) tmax = t[i]
      if (l[i] < lmin) lmin = l[i]; if (l[i] > lmax) lmax = l[i] }
    printf "mox-bench summary: mox/tclsh %.2f..%.2f, mox/lua5.4 %.2f..%.2f, goal %s\n",
      tmin, tmax, lmin, lmax, missed == "" ? "met" : "missed on " missed }'
