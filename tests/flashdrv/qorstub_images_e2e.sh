#!/usr/bin/env bash
# qorstub's one-shot --flash-load and --flash-verify with one shipped image of each family
# on its bench board: a part description with the board's RAM, the flash region on the
# command line, the image from bin/Flash. Each row loads a binary, verifies it, checks the board's flash holds it, then
# verifies a changed copy, which must fail.
# Usage: qorstub_images_e2e.sh BIN_DIR BUILD_DIR SOURCE_DIR
set -u
bindir=${1:?bin dir}
src=${3:?source dir}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../common/flashprog_bench.sh"

# part NAME: a part description BENCH_NAME in $work/parts with the RAM of the board
# $work/NAME.json (the flash-driver image runs there; the flash comes from --region).
mkdir -p "$work/parts"
part() {
  python3 - "$work/$1.json" "$work/parts" "$1" <<'PY' || { echo "FAIL: part $1"; fail=1; }
import json, os, sys
cfg, out, name = sys.argv[1:4]
def size(t):
    t = str(t)
    return int(t[:-1], 0) << {"K": 10, "M": 20}[t[-1]] if t[-1] in "KM" else int(t, 0)
rams = [m for m in json.load(open(cfg))["targets"][0]["memory"] if m["kind"] == "ram"]
mems = "".join('      <memory id="RAM%d" type="RAM" size="0x%X"/>\n'
               '      <memoryInstance id="Ram%d" derived_from="RAM%d" location="%s" size="0x%X"/>\n'
               % (i, size(m["size"]), i, i, m["base"], size(m["size"])) for i, m in enumerate(rams))
chip = "BENCH_" + name.upper()
open(os.path.join(out, name + "_part.xml"), "w").write(
    '<?xml version="1.0"?>\n<infoList vendor="Bralt">\n'
    '  <info name="%s" chip="%s" proc="Cortex-M4">\n    <chip>\n      <name>%s</name>\n'
    '      <family>SIM</family>\n      <vendor>Bralt</vendor>\n      <reset sys="real" core="real"/>\n'
    '%s    </chip>\n    <processor>\n      <name>Cortex-M4</name>\n      <family>Cortex-M</family>\n'
    '    </processor>\n  </info>\n</infoList>\n' % (chip, chip, chip, mems))
d = os.path.join(out, "Bralt_directory.xml")
rows = [l for l in open(d).read().split("\n") if "<chip " in l] if os.path.exists(d) else []
rows.append('    <chip name="%s" xml_file="%s_part.xml" proc="Cortex-M4"/>' % (chip, name))
open(d, "w").write('<?xml version="1.0"?>\n<directory>\n  <chips vendor="Bralt">\n' + "\n".join(rows) +
                   '\n  </chips>\n</directory>\n')
PY
}

# stub WHAT CONFIG RC-WANTED "LINES" ARGS...: qorstub ARGS on the bench of CONFIG.
stub() {
  local what=$1 cfg=$2 rc_want=$3 want=$4; shift 4
  local out rc
  out=$(env LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$cfg.json" "$bindir/qorstub" \
    -x "$work/parts" -p "BENCH_${cfg^^}" --no-info-romdevs --pellow-port "${port_of[$cfg]}" \
    --no-flash-dir-default --flash-dir "$bindir/Flash" "$@" 2>&1)
  rc=$?
  expect "$what" "$rc_want" "$want" "$rc" "$out"
}

random_file "$work/data" 16384 89
python3 - "$work/data" "$work/changed" <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
d[5000] ^= 0x5A
open(sys.argv[2], "wb").write(bytes(d))
PY

# family, image, board, region base and size, load address, where the data lands in the
# board's flash backing file (suffix, offset)
while read -r family image board rbase rsize base suffix offset; do
  [ -n "$family" ] || continue
  config "$family" "simprobe/configs/$board.json"
  part "$family"
  region=(--region-clear --region "F:$rbase,$rsize,$image")
  stub "$family: load" "$family" 0 "Nt: Loaded 0x4000 bytes" "${region[@]}" --flash-load "$work/data" --base "$base"
  stub "$family: verify" "$family" 0 " - verify succeeded" "${region[@]}" --flash-verify "$work/data" --base "$base"
  same_bytes "$family: the board's flash does not hold the data" "$work/$family.$suffix" "$work/data" "$offset"
  stub "$family: verify of changed data" "$family" 1 " - verify FAILED" "${region[@]}" \
    --flash-verify "$work/changed" --base "$base"
done <<'TABLE'
cmdreg flashdrv-cmdreg-3.elf  cmdreg-m4 0x00000000 0x100000  0x00000000 pflash 0
ctl    flashdrv-ctl-3.elf     ctl3      0x00000000 0xA0000   0x00000000 bin    0
iap    flashdrv-iap-2.elf     iap2      0x1A000000 0x80000   0x1A000000 bank_a 0
romapi flashdrv-romapi-2.elf  romapi2   0x10000000 0x100000  0x10000000 bin    0
romnor flashdrv-romnor-2.elf  romnor-b1 0x08000000 0x1000000 0x08000000 A1     0
sfdp   flashdrv-sfdp-1.elf    sfdp1     0x60000000 0x1000000 0x60020000 A1     0x20000
TABLE

[ $fail = 0 ] && echo "qorstub with the shipped images: all checks passed"
exit $fail
