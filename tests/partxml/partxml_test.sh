#!/usr/bin/env bash
# Drives bin/partxml over the fixture trees and checks the lines it prints: directory
# search and lookup, include handling, bad input, dir_part scans, applied part data,
# memory regions and register-file instances.
# Usage: partxml_test.sh BIN_DIR SOURCE_DIR
set -u
bin=${1:?bin dir}/partxml
src=${2:?source dir}
cd "$src" || exit 2
X=tests/fixtures/xml
P=tests/fixtures/parts
fail=0
n=0

# expect "<what>" "<expected line>" command...   (the line must appear in the output)
expect() {
  local what=$1 want=$2; shift 2
  local out
  out=$("$@" 2>&1)
  n=$((n+1))
  if ! grep -qxF -- "$want" <<<"$out"; then
    echo "FAIL: $what"; echo "  wanted: $want"; echo "  got:"; sed 's/^/    /' <<<"$out"
    fail=1
  fi
}
# refute "<what>" "<line that must not appear>" command...
refute() {
  local what=$1 bad=$2; shift 2
  local out
  out=$("$@" 2>&1)
  n=$((n+1))
  if grep -qF -- "$bad" <<<"$out"; then
    echo "FAIL: $what"; echo "  unwanted: $bad"; sed 's/^/    /' <<<"$out"; fail=1
  fi
}

# Directory search: a chip file in the second directory wins over the vendor file in the first.
expect "chip file wins" "Nc: Found chip XML file in $X/B/VCHIP1.xml" $bin find -x $X/A -x $X/B -p VCHIP1
expect "chip file lookup" "xml_file: B_VCHIP1_part.xml" $bin find -x $X/A -x $X/B -p VCHIP1
expect "later default chip" "xml_file: A_VCHIP3.xml" $bin find -x $X/A -x $X/B
expect "default becomes the part" "part: VCHIP3" $bin find -x $X/A -x $X/B
expect "empty list gains ." "Nc: Found chip XML file in ./VCHIP1.xml" bash -c "cd $X/B && $bin find -p VCHIP1"
expect "other vendor's section" "xml_file: (none)" $bin find -x $X/A -p VCHIP4

# Includes.
expect "optional include missing" "OK" $bin parse lookup $X/inc/opt_missing.xml
expect "required include missing" "line 3: Cannot open Xinclude file $X/inc/extra.xml" \
  $bin parse lookup $X/inc/req_missing.xml
expect "include in include" "line 4: Attempt to Xinclude within Xinclude $X/inc/sub/nested_inc.xml." \
  $bin parse lookup $X/inc/nested.xml
expect "relative include" "chip VCHIP7 v7.xml" $bin parse lookup $X/inc/subdir.xml
expect "include prolog skipped" "chip VCHIP8 v8.xml" $bin parse lookup $X/inc/prolog.xml

# Chunk boundaries: a file of exactly 64 KiB, and an include tag across offset 65536.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
head = b"<directory><chips vendor='Bralt'><chip name='C1' xml_file='c1.xml'/><!--"
tail = b"--><chip name='C9' xml_file='c9.xml'/></chips></directory>"
open(d + "/big.xml", "wb").write(head + b"p" * (65536 - len(head) - len(tail)) + tail)
inc = b"<xi:include href='inc.xml'/>"
pad = 65536 - 5 - len(head) - 3
open(d + "/across.xml", "wb").write(head + b"p" * pad + b"-->" + inc + b"<chip name='C9' xml_file='c9.xml'/></chips></directory>")
open(d + "/inc.xml", "wb").write(b"<chip name='C5' xml_file='c5.xml'/>")
PY
expect "64 KiB file" "chip C9 c9.xml" $bin parse lookup "$tmp/big.xml"
expect "include across 65536" "chip C5 c5.xml" $bin parse lookup "$tmp/across.xml"

# Bad directory files.
expect "cut directory file" "Nc: XML Error in lookup file $X/bad/cut/Bralt_directory.xml on line 4: unclosed token" \
  $bin find -x $X/bad/cut -p VCHIP1
expect "empty directory file" "Nc: XML Error in lookup file $X/bad/empty/Bralt_directory.xml on line 1: no element found" \
  $bin find -x $X/bad/empty -p VCHIP1
expect "unknown top element" \
  "Nc: XML Error in lookup file $X/bad/top/Bralt_directory.xml on line 1: Invalid top level element name 'catalogue' - not known." \
  $bin find -x $X/bad/top
expect "part description as chip file" \
  "Nc: XML Error in lookup file $X/bad/part/VCHIP1.xml on line 1: Invalid top level element name 'infoList' - not known." \
  $bin find -x $X/bad/part -p VCHIP1

# dir_part scan: the first directory's file has no hit, the second's answers.
expect "dir_part answers" "Nc: Found part description in XML file vchip5.xml" $bin find -x $X/D1 -x $X/D2 -p VCHIP5
expect "dir_part without -p" "Nc: XML parsing - no platform (-p) to lookup in $X/D2/dir_part_x.xml" \
  $bin find -x $X/D2

# Part data applied to the chip.
expect "part number" "part_number=0x1234" $bin info -x $P -p VCHIP1
expect "version" "version=2.1" $bin info -x $P -p VCHIP1
expect "full name" "full_name=Bralt VCHIP1" $bin info -x $P -p VCHIP1
expect "family" "family=VFAM" $bin info -x $P -p VCHIP1
expect "sys real" "sys_reset_kind=3" $bin info -x $P -p VCHIP1
expect "core fake" "core_reset_kind=2" $bin info -x $P -p VCHIP1
expect "has flash" "has_flash=1" $bin info -x $P -p VCHIP1
expect "driver from the part" "default_driver=vchip1_flash.elf" $bin info -x $P -p VCHIP1
expect "command-line driver kept" "default_driver=x.elf" $bin info -x $P -p VCHIP1 --flash-driver x.elf
expect "peripheral file" "periph_file=vchip1_periph.xml" $bin info -x $P -p VCHIP1
expect "no version" "version=unknown" $bin info -x $P -p VCHIP2
expect "no name" "part_name=????" $bin info -x $P -p VCHIP2
expect "no family" "family=????" $bin info -x $P -p VCHIP2
expect "full name of none" "full_name=Bralt ????" $bin info -x $P -p VCHIP2
expect "sys ??" "sys_reset_kind=1" $bin info -x $P -p VCHIP2
expect "core ?? unchanged" "core_reset_kind=255" $bin info -x $P -p VCHIP2
expect "no flash" "has_flash=0" $bin info -x $P -p VCHIP2
expect "bench part" "full_name=Bralt SIMCM4" $bin info -x $P -p SIMCM4
expect "bench part is the default" "part: SIMCM4" $bin find -x $P

# Memory regions.
expect "RAM with driver to callback" "flash_region name=IRAM base=0x20000000 size=0x8000 driver=ramdrv.elf" \
  $bin regions -x $P -p VCHIP1
expect "flash without driver to callback" "flash_region name=IFLASH base=0x0 size=0x40000 driver=" \
  $bin regions -x $P -p VCHIP1
expect "unknown definition" "Nc: Memory Instance BAD: cannot find matching definition NoSuch" \
  $bin regions -x $P -p VCHIP1
expect "regions in order" "region name=APB kind=16 base=0x40000000 size=0x1000 ro=0 wo=0 volatile=1 program=0 driver=" \
  $bin regions -x $P -p VCHIP1
expect "size from the definition" "region name=IRAM kind=8 base=0x20000000 size=0x8000 ro=0 wo=0 volatile=0 program=0 driver=ramdrv.elf" \
  $bin regions -x $P -p VCHIP1
expect "flash kind" "region name=IFLASH kind=2 base=0x0 size=0x40000 ro=1 wo=0 volatile=0 program=1 driver=" \
  $bin regions -x $P -p VCHIP1
expect "bench flash" "region name=MFlash512 kind=2 base=0x0 size=0x80000 ro=1 wo=0 volatile=0 program=1 driver=" \
  $bin regions -x $P -p SIMCM4
expect "bench RAM" "region name=RamLoc128 kind=8 base=0x20000000 size=0x20000 ro=0 wo=0 volatile=0 program=0 driver=" \
  $bin regions -x $P -p SIMCM4

# Register file: two instances of one definition keep their own groups.
expect "UART_0 group" "  group G0" bash -c "$bin periph tests/fixtures/periph/uart2.xml | sed -n '/instance UART_0/,/instance UART_1/p'"
refute "UART_0 lacks G1" "group G1" bash -c "$bin periph tests/fixtures/periph/uart2.xml | sed -n '/instance UART_0/,/instance UART_1/p'"
expect "UART_1 group" "  group G1" bash -c "$bin periph tests/fixtures/periph/uart2.xml | sed -n '/instance UART_1/,\$p'"
refute "UART_1 lacks G0" "group G0" bash -c "$bin periph tests/fixtures/periph/uart2.xml | sed -n '/instance UART_1/,\$p'"

echo "partxml: $n checks"
exit $fail
