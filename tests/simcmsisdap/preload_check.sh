#!/usr/bin/env bash
# The probes exist only through the preloaded bench: a plain program on the system
# hidapi and libusb lists nothing of them without it, and each probe with it.
set -euo pipefail
bin=${1:?bin dir}
src=${PELLOW_SOURCE_DIR:?}
lib=${PELLOW_SIM_PRELOAD:-$bin/libsimprobe.so}
list=$bin/simcmsisdap_list
fail=0

plain=$(env -u LD_PRELOAD "$list")
if grep -qi '1209:da42' <<<"$plain"; then
  echo "FAIL: probes listed without the bench:"; echo "$plain"; fail=1
fi

v2=$(LD_PRELOAD=$lib SIMPROBE_CONFIG=$src/simprobe/configs/cm4.json "$list")
grep -q '^usb 1209:da42 class ef' <<<"$v2" || { echo "FAIL: no 1209:da42 under cm4.json"; fail=1; }
grep -q 'class ff bulk endpoints 3 ".*CMSIS-DAP.*"' <<<"$v2" ||
  { echo "FAIL: no CMSIS-DAP bulk interface under cm4.json"; echo "$v2"; fail=1; }

v1=$(LD_PRELOAD=$lib SIMPROBE_CONFIG=$src/simprobe/configs/cm4-v1.json "$list")
grep -q '^hid 1209:da42 serial SIM0002 usage page ff00' <<<"$v1" ||
  { echo "FAIL: no HID probe SIM0002 under cm4-v1.json"; echo "$v1"; fail=1; }

[ $fail = 0 ] && echo "preload check passed"
exit $fail
