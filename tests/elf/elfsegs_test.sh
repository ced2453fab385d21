#!/usr/bin/env bash
# Runs bin/elfsegs over the built fixtures, an x86 program and missing or empty files, and
# checks the lines it prints.
# Usage: elfsegs_test.sh BIN_DIR BUILD_DIR
set -u
bin=${1:?bin dir}
fix=${2:?build dir}/tests/fixtures/elf
tool=$bin/elfsegs
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# expect "<what>" "<regex a line must match>" file
expect() {
  local what=$1 want=$2 file=$3 out
  out=$("$tool" "$file" 2>&1)
  if ! grep -qE -- "$want" <<<"$out"; then
    echo "FAIL: $what"; echo "  wanted: $want"; sed 's/^/    /' <<<"$out"; fail=1
  fi
}

expect "vector table first" "^kind 0 segment 0: address 0x00000100 file 0x[0-9a-f]+ memory 0x[0-9a-f]+ first 0x20010000$" "$fix/app-hdr.elf"
ok=0
while read -r _ kind _ _ _ _ _ file _ mem _; do
  [[ $kind == 1 ]] && (( file > 0 && file < mem )) && ok=1
done < <("$tool" "$fix/app-hdr.elf")
if (( !ok )); then echo "FAIL: no kind-1 segment with file size < memory size"; fail=1; fi
expect "x86 program" "^Not a valid ELF file: Not for ARM$" "$tool"
expect "x86 program read" "^read flag 1$" "$tool"
expect "relocatable" "^Not a valid ELF file: Not executable$" "$fix/reloc.o"
: >"$tmp/empty.elf"
expect "empty" "^Invalid ELF file - no contents.$" "$tmp/empty.elf"
expect "empty not read" "^read flag 0$" "$tmp/empty.elf"
expect "missing" "^Cannot open ELF file for reading: No such file or directory$" "$tmp/none.elf"
if "$tool" "$tmp/empty.elf" >/dev/null; then echo "FAIL: exit status 0 on a bad file"; fail=1; fi
exit $fail
