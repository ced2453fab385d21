#!/usr/bin/env bash
# The main job on the simulated bench: builds the suite, then runs a GDB session through
# qorstub: load a small program into the simulated Cortex-M4's RAM, run to a breakpoint,
# read and change a variable, step, and detach; then programs a program into the
# simulated flash from the command line and verifies it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
export ASAN_OPTIONS=verify_asan_link_order=0
root=$PWD
stub="env LD_PRELOAD=$root/build/bin/libsimprobe.so SIMPROBE_CONFIG=$root/simprobe/configs/cm4.json"
stub="$stub $root/build/bin/qorstub -x $root/tests/fixtures/parts -p SIMCM4 --region-clear --no-info-romdevs"
gdb-multiarch -batch -nx \
  -ex "file $root/build/tests/fixtures/gdbram/ram.elf" \
  -ex "target extended-remote | $stub" \
  -ex load \
  -ex 'break tick' \
  -ex continue \
  -ex 'print counter' \
  -ex 'set var counter = 100' \
  -ex 'print counter' \
  -ex stepi \
  -ex 'info registers pc' \
  -ex 'x/4xw 0x20000000' \
  -ex detach

# The flash keeps its contents in a file between the two runs.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$root/simprobe/configs/cm4.json" "$tmp/cm4.json" "$tmp/flash.bin" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
for m in c["targets"][0]["memory"]:
    if m["kind"] == "flash":
        m["backing_file"] = sys.argv[3]
json.dump(c, open(sys.argv[2], "w"))
PY
flash="env LD_PRELOAD=$root/build/bin/libsimprobe.so SIMPROBE_CONFIG=$tmp/cm4.json"
flash="$flash $root/build/bin/qorstub -x $root/tests/fixtures/parts -p SIMCM4 --no-info-romdevs"
flash="$flash --flash-dir $root/build/tests/Flash"
$flash -g --flash-load "$root/build/tests/fixtures/flashapp/app.elf"
$flash --flash-verify "$root/build/tests/fixtures/flashapp/app.elf"
