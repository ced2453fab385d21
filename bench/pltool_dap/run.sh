#!/usr/bin/env bash
# pltool's DAP layer against its floors, on a copy of cm4.json with the USB timing model on:
# a 64 KiB `bus.rmw` as REPEATREADDPAP requests per KiB (floor: one per 1 KiB run) and as USB
# packets per KiB (floor: the CMSIS-DAP block-read floor of 512-byte packets), and 1024
# `bus.qrd32` with one `bus.flush` as STARTTRANSFERS requests per batch (floor: 1).
#
# usage: bash bench/pltool_dap/run.sh [BIN_DIR]      (default: build/bin of this tree)
# Run it in a private network namespace so its ports are its own:
#   unshare -n sh -c 'ip link set lo up && bash bench/pltool_dap/run.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)
exec python3 "$here/pltool_dap.py" "$bin" "$src"
