#!/usr/bin/env bash
# Runs every built fuzz target for a few seconds on a scratch copy of its seed corpus,
# as many at once as there are processors.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
# Leaks inside system libraries are not ours to fix: the same list the test suite uses.
supp=$(cd "$(dirname "$0")/.." && pwd)/lsan.supp
secs=${2:-8}
list=$build/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no targets"; exit 0; }
# libFuzzer stops once more than -max_total_time whole seconds have passed since its start,
# that is one second late: asking for one less gives each target SECONDS in all.
limit=$((secs > 1 ? secs - 1 : 1))
jobs=${PELLOW_FUZZ_JOBS:-$(nproc)}
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One target: its verdict line goes to stdout, the tail of its log to RESULTS/NAME.fail on failure.
run_one() {
  local name=$1 corpus=$2 exe=$build/fuzz/$1 work
  if [ ! -x "$exe" ]; then echo "fuzz: $name not built" >"$results/$name.fail"; echo "fuzz: $name not built"; return; fi
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$supp "$exe" -max_total_time="$limit" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=0 "$work" >"$work.log" 2>&1); then
    echo "fuzz: $name ok"
  else
    { echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; } >"$results/$name.fail"
    echo "fuzz: $name FAILED"
  fi
  rm -rf "$work" "$work.log"
}
export -f run_one
export build limit results supp

n=$(grep -c . "$list")
grep . "$list" | xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "${1:-}"'
failed=$(find "$results" -name '*.fail' | wc -l)
for f in "$results"/*.fail; do [ -e "$f" ] && cat "$f"; done
echo "fuzz: $((n - failed)) of $n targets ran clean"
[ "$failed" -eq 0 ]
