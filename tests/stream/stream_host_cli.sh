#!/usr/bin/env bash
# The stream commands through a host that registers them as pltool does: stream.swvparse on
# a hand-made packet stream, bad arguments and random bytes, and the exit status that
# `stream.atend` gives.
# Usage: stream_host_cli.sh STREAM_HOST
set -u
H=$(cd "$(dirname "${1:?host}")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/stream_host.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 2
fail=0

# run ARGS...: runs the host quietly; leaves RC, out.txt and err.txt.
run() {
  "$H" -q -- "$@" >out.txt 2>err.txt
  RC=$?
}
runf() {
  "$H" -q -f "$1" >out.txt 2>err.txt
  RC=$?
}
bad() {
  echo "FAIL: $1"
  echo "  rc=$RC"; echo "  stdout:"; head -20 out.txt | sed 's/^/    /'; echo "  stderr:"; head -20 err.txt | sed 's/^/    /'
  fail=1
}

# The hand-made stream: sync, two software-source packets, overflow, a local and a global
# timestamp, and a reserved header.
printf '\0\0\0\0\0\x80\x01\x41\x0b\x11\x22\x33\x44\x70\x20\x94\x81\x61\x04' >t.bin
cat >want.txt <<'END'
SYNC   
SOFTSRC 0 0x41 (A)
SOFTSRC 1 0x44332211 (\x11"3D)
OVRFLOW
LOCALTS 0x2
GLOBLLO 0x0000081 wrap force
PROTBAD
TRUE
END
run stream.swvparse FALSE '(io.binfile "t.bin" "r"!)'
{ [ $RC -eq 0 ] && cmp -s out.txt want.txt; } || { bad "swvparse of the hand-made stream"; diff want.txt out.txt; }

# Show data: an eight-byte packet shows six byte columns and the overflow mark.
printf '\x84\x81\x82\x83\x84\x85\x86\x07\x15\x00' >long.bin
run stream.swvparse TRUE '(io.binfile "long.bin" "r"!)'
# Two byte columns, four empty ones ("   " each) and the blank of a packet of at most six bytes.
printf '       0: 84 81 82 83 84 85 !PROTBAD\n       8: 15 00 %12s HARDSRC 2 (pcsleep) 0x00\nTRUE\n' '' >want2.txt
cmp -s out.txt want2.txt || { bad "swvparse with show data"; diff want2.txt out.txt; }

# Bad arguments: the syntax report and FALSE.
run stream.swvparse 1 NULL
grep -q 'syntax - <showdata?> <ins> - decode stream of trace data from <ins>' err.txt || bad "syntax report"
[ "$(tail -1 out.txt)" = "FALSE" ] || bad "swvparse with bad arguments prints FALSE"

# A megabyte of random bytes decodes to the end.
head -c 1048576 /dev/urandom >rand.bin
run stream.swvparse TRUE '(io.binfile "rand.bin" "r"!)'
{ [ $RC -eq 0 ] && [ "$(tail -1 out.txt)" = "TRUE" ] && ! grep -q 'Sanitizer' err.txt; } || bad "random bytes"

# Exit status from stream.atend.
echo 'set stream.atend {3}' >s.mx
runf s.mx
[ $RC -eq 3 ] || bad "atend returning 3 gives exit status 3"
echo 'set stream.atend {"x"}' >x.mx
runf x.mx
{ [ $RC -eq 0 ] && grep -qx 'atend - expected integer return not "x"' out.txt; } || bad "atend returning a string"
echo 'set stream.atend NULL' >n.mx
runf n.mx
[ $RC -eq 0 ] || bad "atend NULL gives 0"

[ $fail -eq 0 ] && echo "stream host checks passed"
exit $fail
