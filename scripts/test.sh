#!/usr/bin/env bash
# Builds everything once with the sanitizers (scripts/build.sh), runs each fuzz target briefly
# on its seeds and runs the whole CTest suite: one configure-and-build for the tests.
# PELLOW_RELEASE_CHECK=1 also builds the Release tree's programs (no tests) in build-rel/, so
# that a link error of the unchecked build shows too; it is a second build of everything.
# Prints at its end the time of each phase and the ten slowest CTest entries.
# Exit status 0 means all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$(date +%s)
bash scripts/build.sh
t1=$(date +%s)
bash tests/fuzz/run.sh build "${PELLOW_FUZZ_SECONDS:-3}"
t2=$(date +%s)
mkdir -p build/Testing
log=build/Testing/ctest-output.txt
set +e
# Most entries wait on servers, benches and their children far more than they compute: two
# entries per processor keep the processors busy (PELLOW_TEST_JOBS overrides).
ctest --test-dir build --output-on-failure -j"${PELLOW_TEST_JOBS:-$(($(nproc) * 2))}" --timeout 300 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
t3=$(date +%s)
if [ "${PELLOW_RELEASE_CHECK:-0}" = 1 ]; then
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOW_TESTS=OFF >/dev/null
  cmake --build build-rel -j"$(nproc)" || rc=1
fi
t4=$(date +%s)
mins() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
echo "== build $(mins $((t1 - t0))), fuzzing $(mins $((t2 - t1))), tests $(mins $((t3 - t2))), Release programs $(mins $((t4 - t3))), total $(mins $((t4 - t0))) (min:s)"
echo "== the ten slowest CTest entries:"
# awk reads to the end (a reader that stops early would fail the pipeline with SIGPIPE).
sed -nE 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" | sort -rn |
  awk 'NR <= 10 { printf "  %7.1f s  %s\n", $1, $2 }'
exit "$rc"
