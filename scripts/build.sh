#!/usr/bin/env bash
# Configures and builds the sanitizer tree build/ (the tree the tests and the demo use).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DPELLOW_SANITIZE=ON >/dev/null
cmake --build build -j"$(nproc)"
