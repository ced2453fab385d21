#!/usr/bin/env bash
# The main job on the simulated bench: builds the suite, then runs a GDB session through
# qorstub: load a small program into the simulated Cortex-M4's RAM, run to a breakpoint,
# read and change a variable, step, and detach.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
export ASAN_OPTIONS=verify_asan_link_order=0
root=$PWD
stub="env LD_PRELOAD=$root/build/bin/libsimprobe.so SIMPROBE_CONFIG=$root/simprobe/configs/cm4.json"
stub="$stub $root/build/bin/qorstub -x $root/tests/fixtures/parts -p SIMCM4 --region-clear --no-info-romdevs"
exec gdb-multiarch -batch -nx \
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
