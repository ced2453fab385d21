#!/usr/bin/env bash
# A standard host drives both virtual probes: the installed openocd connects over USB bulk
# (cm4.json) and over HID (cm4-v1.json), finds the Cortex-M4 and reads a RAM word.
set -uo pipefail
bin=${1:?bin dir}
src=${PELLOW_SOURCE_DIR:?}
lib=${PELLOW_SIM_PRELOAD:-$bin/libsimprobe.so}
if ! command -v openocd >/dev/null; then
  echo "openocd is not installed"; exit 1
fi
fail=0
for run in "usb_bulk cm4.json" "hid cm4-v1.json"; do
  set -- $run
  out=$(LD_PRELOAD=$lib SIMPROBE_CONFIG=$src/simprobe/configs/$2 timeout 120 openocd \
    -c "gdb_port disabled" -c "telnet_port disabled" -c "tcl_port disabled" \
    -c "adapter driver cmsis-dap" -c "cmsis_dap_vid_pid 0x1209 0xda42" \
    -c "cmsis_dap_backend $1" -c "transport select swd" -c "adapter speed 1000" \
    -c "swd newdap sim cpu -expected-id 0x2ba01477" \
    -c "dap create sim.dap -chain-position sim.cpu" \
    -c "target create sim.cpu cortex_m -dap sim.dap" -c init -c "mdw 0x20000000" \
    -c shutdown 2>&1)
  rc=$?
  ok=1
  [ $rc = 0 ] || ok=0
  grep -q 'Cortex-M4 r0p1 processor detected' <<<"$out" || ok=0
  grep -q 'target has 6 breakpoints, 4 watchpoints' <<<"$out" || ok=0
  grep -Eq '^0x20000000: [0-9a-f]{8}' <<<"$out" || ok=0
  if [ $ok = 1 ]; then
    echo "openocd over $1: ok"
  else
    echo "FAIL: openocd over $1 (exit $rc):"; echo "$out"; fail=1
  fi
done
exit $fail
