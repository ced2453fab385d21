#!/usr/bin/env bash
# Runs every built fuzz target for a few seconds on a scratch copy of its seed corpus.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-8}
list=$build/fuzz/targets.txt
[ -s "$list" ] || { echo "fuzz: no targets"; exit 0; }
fail=0; n=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  exe=$build/fuzz/$name
  [ -x "$exe" ] || { echo "fuzz: $name not built"; fail=1; continue; }
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$exe" -max_total_time="$secs" -rss_limit_mb=2048 \
        -timeout=10 -print_final_stats=0 "$work" >"$work.log" 2>&1); then
    echo "fuzz: $name ok"
    n=$((n+1))
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; fail=1
  fi
  rm -rf "$work" "$work.log"
done <"$list"
echo "fuzz: $n targets ran clean"
exit $fail
