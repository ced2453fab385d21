#!/usr/bin/env bash
# SWO trace through the probe server on the bench: the `hollinserv` spool runs for 3 s on
# the counting program of build/configs/cm4-itm.json and prints two ratios.
#  - drain: trace bytes written per second against the bytes the program produced (its
#    counter read at the end, five bytes per stimulus word); goal 1.0 (nothing lost, no
#    sleep while data flows).
#  - idle: after the core is halted, SWV_DATA requests per second during a further idle
#    spool (the probe's SWO data commands in the bench's USB log, counted once the spool
#    has backed off) against 5 per second, the 200 ms back-off; goal at most 1.2.
#
# usage: bash bench/swo_spool/run.sh [BUILD_DIR]      (default: build of this tree)
# Run it in a private network namespace so its ports are its own:
#   unshare -n sh -c 'ip link set lo up && bash bench/swo_spool/run.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
exec python3 "$here/swo_spool.py" "$build"
