#!/usr/bin/env bash
# pltool's request path against the raw floor: N SETPROBEINDEX requests (op 14, 28 bytes
# each way) made by pltool's `pl` commands against a pellowserv on the bench, compared with
# N 28-byte round trips of rpc_roundtrip's raw loopback peer; also the milliseconds of
# `pl.pingtest 100`. Prints microseconds per request, the interpreter's share (as many
# `pl` command lines that send nothing), and the ratios pltool / raw and (pltool - that
# share) / raw (goal at most 1.5: one send and one receive per request). Use an optimised
# build: in the checked build the interpreter's line dominates and varies from run to run.
#
# usage: bash bench/pltool_rpc/run.sh [BIN_DIR] [N]      (default: build/bin of this tree, 5000)
# Run it in a private network namespace so its ports are its own:
#   unshare -n sh -c 'ip link set lo up && bash bench/pltool_rpc/run.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)
n=${2:-5000}
exec python3 "$here/pltool_rpc.py" "$bin" "$src" "$n"
