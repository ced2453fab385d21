#!/usr/bin/env bash
# The main job on the simulated bench: builds the suite, then runs the debug server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
export ASAN_OPTIONS=verify_asan_link_order=0
build/bin/qorstub -v
build/bin/qorstub --help
