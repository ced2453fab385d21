#!/usr/bin/env bash
# End-to-end checks of bootscribe against simcompanion over a pseudo-terminal: the command
# line without a port, what the firmware receives for script lines, target queries, errors
# and time-outs, and the flash, erase, checksum and download transfers.
# Usage: bootscribe_e2e.sh BIN_DIR SOURCE_DIR [core|transfer]
set -u
bin=$(cd "${1:?bin dir}" && pwd)
src=$(cd "${2:?source dir}" && pwd)
part=${3:-all}
B=$bin/bootscribe
work=$(mktemp -d "${TMPDIR:-/tmp}/bootscribe.XXXXXX")
trap 'stop_fw; rm -rf "$work"' EXIT
cd "$work" || exit 2
fail=0
FW_PID=

# start_fw CONFIG [extra simcompanion args]: serves a fresh stand-in; sets PTY and fw.log.
start_fw() {
  stop_fw
  rm -f fw.log
  exec 3< <(exec "$bin/simcompanion" --config "$1" --log fw.log "${@:2}" 2>fw.err)
  FW_PID=$!
  read -r PTY <&3
}
stop_fw() {
  if [ -n "$FW_PID" ]; then kill "$FW_PID" 2>/dev/null; wait "$FW_PID" 2>/dev/null; fi
  FW_PID=
  exec 3<&- 2>/dev/null
}
# run ARGS...: runs the tool; leaves OUT, ERR and RC.
run() {
  "$B" "$@" >out.txt 2>err.txt
  RC=$?
  OUT=$(cat out.txt)
  ERR=$(cat err.txt)
}
# run_t SECS ARGS...: as run, but a run past SECS seconds is killed (it would never end)
run_t() {
  local secs=$1; shift
  timeout -s KILL "$secs" "$B" "$@" >out.txt 2>err.txt
  RC=$?
  OUT=$(cat out.txt)
  ERR=$(cat err.txt)
}
bad() {
  echo "FAIL: $1"
  echo "  rc=$RC"; echo "  stdout:"; sed 's/^/    /' out.txt; echo "  stderr:"; sed 's/^/    /' err.txt
  [ -f fw.log ] && { echo "  fw.log:"; sed 's/^/    /' fw.log | head -40; }
  fail=1
}
rc_is() { [ "$RC" = "$2" ] || bad "$1: exit $2 wanted"; }
out_has() { grep -qF -- "$2" out.txt || bad "$1: stdout lacks '$2'"; }
err_has() { grep -qF -- "$2" err.txt || bad "$1: stderr lacks '$2'"; }
log_has() { grep -qxF -- "$2" fw.log || bad "$1: fw.log lacks line '$2'"; }
# log_lacks WHAT TEXT: no line of fw.log holds TEXT (the sync step prints a random number,
# so a check for a print names its whole line)
log_lacks() { ! grep -qF -- "$2" fw.log || bad "$1: fw.log has '$2'"; }
# log_order WHAT LINE...: the lines appear in fw.log in this order (not necessarily adjacent)
log_order() {
  local what=$1; shift
  python3 - "$@" <<'EOF' || bad "$what: fw.log order"
import re, sys
lines = open("fw.log").read().splitlines()
at = 0
for want in sys.argv[1:]:
    rx = re.compile(want)
    while at < len(lines) and not rx.fullmatch(lines[at]):
        at += 1
    if at == len(lines):
        print("missing in order: " + want); sys.exit(1)
    at += 1
EOF
}

core() {
  # command line without a port
  run; rc_is "no arguments" 254; out_has "no arguments" "usage: bootscribe"
  run -d '?'; rc_is "-d ?" 0; err_has "-d ?" "USB serial devices:"
  run -x version; rc_is "no port" 1; err_has "no port" "No serial ports"
  run -a 2; rc_is "-a 2" 255; err_has "-a 2" "Invalid encoder algorithm index"
  run -d /dev/null -w 65 -x a; rc_is "-w 65" 1; err_has "-w 65" "Words per line must be >0 and <= 64"
  run -g 12x; rc_is "-g 12x" 1; err_has "-g 12x" "Unable to decode value '12x' as decimal"
  run -v novalue -x a; rc_is "-v novalue" 255; err_has "-v novalue" "variable cannot have a NULL value: novalue"
  run -x "$(printf 'p%.0s' $(seq 1100))"; rc_is "long command line" 252
  run -s x.txt -t; rc_is "-s then -t" 255; err_has "-s then -t" "mutually exslusive (-t)."
  run -q; rc_is "unknown option" 255; err_has "unknown option" "Unknown option \`-q'."
  # a script source that is a folder or an endless device is no script file
  mkdir -p adir
  for s in adir /dev/zero; do
    run_t 60 -d /dev/null -s "$s"; rc_is "-s $s" 1; err_has "-s $s" "Unable to open script file $s"
  done
  # a script whose reading fails has not ended: the run fails
  run -b -d /dev/null -t < adir; rc_is "-t from a folder" 255
  err_has "-t from a folder" "Error: Terminal:1: Unable to read the script (Is a directory)"
  # NUL bytes are no script text: an endless device on standard input fails at its first line
  run_t 60 -b -d /dev/null -t < /dev/zero; rc_is "-t from /dev/zero" 255
  err_has "-t from /dev/zero" "Error: Terminal:1: Unable to read the script (a NUL byte in the line)"
  printf '# c\n\0\n' > nul.txt
  run_t 60 -b -d /dev/null -s nul.txt; rc_is "NUL in a script" 255
  err_has "NUL in a script" "Error: nul.txt:2: Unable to read the script (a NUL byte in the line)"

  start_fw "$src/tests/bootscribe/fw.json"
  # synchronisation, batch mode, one command
  run -d "$PTY" -x 'print 7'; rc_is "print 7" 0; out_has "print 7" "7"
  log_order "print 7" '=print [0-9]+\\r' '=batchmode 1 \\r' '=print 7\\r'
  truncate -s 0 fw.log; run -b -d "$PTY" -x 'print 8'; rc_is "-b" 0; log_lacks "-b" "batchmode"
  # what the firmware receives
  truncate -s 0 fw.log; run -d "$PTY" -v addr=0x1000 -x 'print [addr]'; log_has "variable" '=print 0x1000\r'
  truncate -s 0 fw.log; run -d "$PTY" -x 'foo FLASH+0x100 100 +x'
  log_order "catch-all" '=queryFlash\\r' '=foo 100 64 \+x \\r'
  truncate -s 0 fw.log; run -d "$PTY" -x 'foo 12abc 1/0'; rc_is "catch-all as typed" 0; log_has "catch-all as typed" '=foo 12abc 1/0 \r'
  truncate -s 0 fw.log; run -d "$PTY" -x 'setVidPid 0x1fc9 0x143'; log_has "setVidPid" '=otp_ProgUSBID 0x143 0x1fc9\r'
  truncate -s 0 fw.log; run -d "$PTY" -x 'setBoot BankB'; log_has "setBoot" '=bootBank 1\r'
  truncate -s 0 fw.log; run -d "$PTY" -x 'version;print 1'; rc_is "two pieces" 0
  log_order "two pieces" '=version\\r' '=print 1\\r'; out_has "two pieces" "companion 1.0"
  truncate -s 0 fw.log; run -d "$PTY" -x '# c;print 2'; log_has "comment piece" '=print 2\r'
  [ "$(grep -c '^=print [0-9]*\\r$' fw.log)" = 2 ] || bad "comment piece: only the sync and print 2 expected"
  # a script file, a variable set by var, quiet and noisy prefixes, the exit message
  printf 'var n = 5\n-print [n]\n+print 9\n' > s.txt
  truncate -s 0 fw.log; run -d "$PTY" -e e -s s.txt; rc_is "script file" 0
  log_has "script file var" '=print 5\r'; out_has "script file" "Processed 3 lines"
  # "?" alone prints the help and ends the run; the prompt skips on n and quits on q
  printf 'print 11\n ? \nprint 12\n' > q.txt
  truncate -s 0 fw.log; run -d "$PTY" -s q.txt; rc_is "? line" 0; out_has "? line" "usage: bootscribe"
  log_has "? line" '=print 11\r'; log_lacks "? line" '=print 12\r'
  truncate -s 0 fw.log; printf 'y\nn\n' > yn.txt; run -d "$PTY" -p -x 'print 13;print 14' < yn.txt
  rc_is "prompt" 0; err_has "prompt" "Skipped 'print 13'"; log_has "prompt" '=print 14\r'; log_lacks "prompt" '=print 13\r'
  echo q > q1.txt; run -d "$PTY" -p -x 'print 15' < q1.txt; rc_is "prompt q" 1; err_has "prompt q" "Quiting"
  # pause on and pause off last past their own piece: on asks before the pieces after it,
  # off ends the questions of a -p run
  truncate -s 0 fw.log; printf 'n\ny\n' > on.txt; run -d "$PTY" -x 'pause on;print 16;print 17' < on.txt
  rc_is "pause on" 0; out_has "pause on" "Execute 'print 16'? (Y/n/q)"; err_has "pause on" "Skipped 'print 16'"
  log_lacks "pause on" '=print 16\r'; log_has "pause on" '=print 17\r'
  truncate -s 0 fw.log; printf 'y\ny\n' > off.txt; run -d "$PTY" -p -x 'pause off;print 18' < off.txt
  rc_is "pause off" 0; out_has "pause off" "Execute 'pause off'? (Y/n/q)"
  grep -qF "Execute 'print 18'" out.txt && bad "pause off: print 18 was asked for"
  log_has "pause off" '=print 18\r'
  # "?" asks for its own piece only
  truncate -s 0 fw.log; echo y > one.txt; run -d "$PTY" -x '?print 19;print 20' < one.txt
  rc_is "? piece" 0; out_has "? piece" "Execute 'print 19'? (Y/n/q)"
  grep -qF "Execute 'print 20'" out.txt && bad "? piece: print 20 was asked for"
  log_order "? piece" '=print 19\\r' '=print 20\\r'
  # target information and the target's help
  run -d "$PTY" -x targetInfo; rc_is "targetInfo" 0
  out_has "targetInfo" "SIMCHIP PartID: 0x1234 Clock: 96000000Hz"
  out_has "targetInfo" "FLASH: 0x00000000-0x0007ffff (512K bytes) PageSize: 0x200"
  out_has "targetInfo" "RAM: 0x10000000-0x1000ffff (64K bytes) PageSize: 0x100"
  out_has "targetInfo" "ID: 0x01020304 0x05060708"
  run -d "$PTY" -H; rc_is "-H" 0; out_has "-H" "Target commands (implemented on the device):"
  grep -qP '^\tdebug     \tlevel $' out.txt || bad "-H: target help line"
  # firmware and tool errors
  run -d "$PTY" -x frob; rc_is "frob" 255
  err_has "frob" "Error: <Command line>:1: bad thing"; err_has "frob" "   Script cmd:      frob"
  err_has "frob" "   Last target cmd: =frob"; out_has "frob" "Terminated with errors"
  printf 'print 21\n\nfrob\nprint 22\n' > t.txt; truncate -s 0 fw.log; run -d "$PTY" -t < t.txt
  rc_is "stdin script" 255; err_has "stdin script" "Error: Terminal:3: bad thing"; log_lacks "stdin script" '=print 22\r'
  run -d "$PTY" -x 'timer print'; rc_is "timer" 255; err_has "timer" "Timer not running"
  # delay sleeps the leading digits of a word that does not decode, then fails: a sign is
  # no digit, so these sleep nothing
  for d in -1 -0x10; do
    t0=$SECONDS; run_t 120 -d "$PTY" -x "delay $d"; took=$((SECONDS - t0))
    rc_is "delay $d" 255; err_has "delay $d" "Unable to decode value '$d' as decimal"
    [ $took -le 30 ] || bad "delay $d: took ${took}s"
  done
  run -d "$PTY" -x 'print 1;erase 0x90000000;print 2'; rc_is "stops at first error" 255
  err_has "stops at first error" "Error: <Command line>:1: No matching memory found 0x90000000 (0x90000000)"
  # a memory's end is outside it: an erase there is refused and never reaches the firmware
  truncate -s 0 fw.log; run -d "$PTY" -x 'erase 0x80000'; rc_is "erase at the end" 255
  err_has "erase at the end" "No matching memory found 0x80000 (0x80000)"; log_lacks "erase at the end" "eraseFlash"
  # -1 is the default's own -m value
  truncate -s 0 fw.log; run -d "$PTY" -m -1 -x 'print 24'; rc_is "-m -1" 0; log_has "-m -1" '=print 24\r'
  stop_fw
  # only a terminal is a port: a FIFO (it reads back its own lines), /dev/null and /dev/zero
  # are refused at once instead of failing synchronisation for minutes or never
  rm -f port.fifo; mkfifo port.fifo
  for d in port.fifo /dev/null /dev/zero; do
    t0=$SECONDS; run_t 120 -d "$d" -x 'print 25'; took=$((SECONDS - t0))
    rc_is "-d $d" 255; err_has "-d $d" "$d: Inappropriate ioctl for device"
    [ $took -le 30 ] || bad "-d $d: took ${took}s"
  done

  # TAVRIX-only target
  cat > tav.json <<'EOF'
{"memories": [{"name": "TAVRIX", "base": "0x20000000", "size": 1000, "page": 4}], "part": "SIMCHIP", "id": "0x1", "family": "Fam7"}
EOF
  start_fw tav.json
  run -d "$PTY" -x targetInfo; rc_is "tavrix" 0
  out_has "tavrix" "ID: Not available (no internal flash)"
  out_has "tavrix" "TAVRIX (Fam7): 0x20000000-0x200003e7 (1000 bytes) PageSize: 0x4"
  log_lacks "tavrix" "queryID"
  # a memory list with keys before its first name and no count: ignored, not a crash
  cat > early.json <<'EOF'
{"answers": {"queryFlash": ["Base = 0x100", "Name = M", "Base = 0x200", "Size = 0x100", "Page = 0x10"]}}
EOF
  start_fw early.json
  run -d "$PTY" -x 'foo M'; rc_is "keys before name" 0; log_has "keys before name" '=foo 200 \r'
  # a silent firmware and a babbling one
  echo '{"silent_after": 2}' > silent.json
  start_fw silent.json
  local t0=$SECONDS
  run -d "$PTY" -x 'print 1'; local took=$((SECONDS - t0))
  rc_is "silent" 255; err_has "silent" "no answer from the firmware within 5000 ms"
  # the time-out is 5 s; the upper bound only catches a wait that never ends (a loaded machine is slow)
  { [ $took -ge 5 ] && [ $took -le 60 ]; } || bad "silent: took ${took}s"
  # status words are prefixes: an error word followed at once by the firmware's reason ends
  # the command there (no time-out), and any line beginning with QOR_OK is success
  echo '{"answers": {"version": ["QOR_ERROR:flash is locked"], "greet": ["hi", "QOR_OKAY? no"]}}' > prefix.json
  start_fw prefix.json
  t0=$SECONDS
  run -d "$PTY" -g 60000 -x 'version'; took=$((SECONDS - t0))
  rc_is "QOR_ERROR:" 255; out_has "QOR_ERROR:" "QOR_ERROR:flash is locked"
  err_has "QOR_ERROR:" "Error: <Command line>:1: :flash is locked"
  [ $took -le 30 ] || bad "QOR_ERROR: took ${took}s"
  t0=$SECONDS
  run -d "$PTY" -g 60000 -x 'greet'; took=$((SECONDS - t0))
  rc_is "QOR_OKAY" 0; out_has "QOR_OKAY" "hi"
  [ $took -le 30 ] || bad "QOR_OKAY: took ${took}s"
  # an answer line of 1 MB fails at once, naming the cap
  python3 -c 'import json; print(json.dumps({"answers": {"version": ["v" * (1 << 20)]}}))' > long.json
  start_fw long.json
  t0=$SECONDS
  run -d "$PTY" -x 'version'; took=$((SECONDS - t0))
  rc_is "1 MB line" 255; err_has "1 MB line" "answer line from the firmware longer than 16384 bytes"
  [ $took -le 30 ] || bad "1 MB line: took ${took}s"
  # the status word on the line of a checksum answer is no status word: that answer is
  # refused, not taken as a value
  echo '{"memories": [{"name": "FLASH", "base": 0, "size": 4096, "page": 256, "buffer": 1024}],
         "answers": {"readWord": ["0x12345678 QOR_OK"]}}' > onsum.json
  start_fw onsum.json
  head -c 1024 /dev/urandom > sum.bin
  run -d "$PTY" -x 'verify +i sum.bin FLASH'; rc_is "status on the checksum line" 255
  err_has "status on the checksum line" "Unable to read the checksum word from the target ('0x12345678 QOR_OK')"
  printf '{"garbage": "\\u0001\\u0002noise"}' > garbage.json
  start_fw garbage.json
  run -d "$PTY" -x 'print 3'; rc_is "garbage first" 0; out_has "garbage first" "3"
  stop_fw
}

# An erase that the firmware never answers waits without end, a dot per second, past any
# command time-out, until the user stops the tool: Ctrl-C ends it with a failure status and
# no success reported. The case runs in a folder and on a stand-in of its own, beside the
# other transfer checks.
mute_erase() {
  mkdir -p mute && cd mute || exit 2
  echo '{"silent_after": 3, "memories": [{"name": "MUTE", "base": 0, "size": 4096, "page": 256}]}' > mute.json
  start_fw mute.json
  # a job started in the background ignores SIGINT unless told otherwise; a user's tool does not
  env --default-signal=INT "$B" -d "$PTY" -x 'erase MUTE' >out.txt 2>err.txt &
  local pid=$! t0=$SECONDS
  # 65 dots: waited past any time-out of a minute
  until [ "$(tr -cd . < out.txt | wc -c)" -ge 65 ] || [ $((SECONDS - t0)) -gt 300 ] || ! kill -0 $pid 2>/dev/null; do
    sleep 1
  done
  kill -0 $pid 2>/dev/null || bad "mute erase: ended by itself after $((SECONDS - t0))s"
  kill -INT $pid 2>/dev/null
  wait $pid; RC=$?
  [ "$RC" != 0 ] || bad "mute erase: Ctrl-C gave status 0"
  grep -qE '^Erasing MUTE \.{65}' out.txt || bad "mute erase: progress dots"
  ! grep -q 'completed' out.txt || bad "mute erase: success reported"
  log_has "mute erase" '=eraseFlash 0\r'
  stop_fw
  exit $fail
}

transfer() {
  ( mute_erase ) > mute.txt 2>&1 &
  local mute_pid=$!
  local D=$work/dump
  mkdir -p "$D"
  head -c 133120 /dev/urandom > img.bin
  head -c 130 /dev/urandom > img130.bin
  head -c 1024 /dev/urandom > k1.bin
  head -c 8192 /dev/urandom > k8.bin
  head -c 102400 /dev/urandom > d.bin
  start_fw "$src/tests/bootscribe/fw-flash.json" --dump "$D"
  # binary encoder
  run -d "$PTY" -x 'program img.bin FLASH'; rc_is "program" 0
  out_has "program" "Programmed 133120 bytes to 0x0 in "
  log_order "program" '=dataSet 400 ff\\r' '=databurst 1000 0 [0-9a-f]+\\r' '=programPage 0 8\\r'
  [ "$(grep -c '^=programPage' fw.log)" = 33 ] || bad "program: 33 programPage lines"
  grep '^=programPage\|^=dataSet' fw.log | tail -2 | paste -sd' ' | grep -qx '=programPage 20000 4\\r =dataSet 400 ff\\r' ||
    bad "program: tail page then a final dataSet"
  # erase and errors
  truncate -s 0 fw.log; run -d "$PTY" -x 'erase all'; rc_is "erase all" 0
  log_order "erase all" '=eraseFlash 0\\r' '=eraseFlash 80000\\r' '=eraseFlash 10000000\\r' '=eraseFlash fffff000\\r'
  out_has "erase all" "Erasing FLASH ... completed in"; out_has "erase all" "Erasing TOP ... completed in"
  # hex encoder: the tail bytes of the file reach the target
  truncate -s 0 fw.log; run -d "$PTY" -a 0 -x 'program img130.bin FLASH2'; rc_is "hex" 0
  local tail; tail=$(od -An -tx1 -j128 -N2 img130.bin | tr -d ' \n')
  grep -qE '^=dataPacket 0( [0-9a-f]+){32}\\r$' fw.log || bad "hex: a line of 32 words"
  log_has "hex" "=dataPacket 80 ffff${tail:2:2}${tail:0:2}\\r"
  truncate -s 0 fw.log; run -d "$PTY" -x 'program img.bin 0x10'; rc_is "unaligned" 255
  err_has "unaligned" "Memory base address 0x10 (0x10) is not page aligned (PageSize=0x200)"; log_lacks "unaligned" "dataSet"
  run -d "$PTY" -x 'erase 12abc'; err_has "erase name" "Unknown memory '12abc'"
  run -d "$PTY" -x 'erase 1/0'; err_has "erase div" "Division by zero in expression '1/0'"
  # checksums
  run -d "$PTY" -x 'program +c img.bin FLASH'; rc_is "+c" 0
  stop_fw
  python3 - "$D/FLASH.bin" <<'EOF' || bad "+c: words 0..7 sum to 0"
import struct, sys
w = struct.unpack("<8I", open(sys.argv[1], "rb").read(32))
sys.exit(0 if sum(w) % 2**32 == 0 else 1)
EOF
  cmp -s -n 130 img130.bin "$D/FLASH2.bin" || bad "hex: FLASH2.bin starts with the file"
  [ "$(tail -c +131 "$D/FLASH2.bin" | tr -d '\377' | wc -c)" = 0 ] || bad "hex: FLASH2.bin blank after the file"
  start_fw "$src/tests/bootscribe/fw-flash.json" --dump "$D"
  run -d "$PTY" -x 'program img.bin FLASH'; rc_is "reprogram" 0
  # the stand-in starts blank: program, then verify +i reads word 7 from the target
  truncate -s 0 fw.log; run -d "$PTY" -x 'program +c img.bin FLASH; verify +i img.bin FLASH'; rc_is "verify +i" 0
  log_has "verify +i" '=readWord 0x1c\r'; out_has "verify +i" "Verified 133120 bytes"
  run -d "$PTY" -x 'verify img.bin FLASH'; rc_is "verify without +i" 255; err_has "verify without +i" "verify failed at 0x0000001"
  run -d "$PTY" -x 'program +c img.bin 0x200'
  err_has "+c off base" "Checksum options may only be used when address is at the start of a flash region"
  run -d "$PTY" -x 'program +i img.bin FLASH'; err_has "+i program" "Cannot use checksum ignore option with program command"
  run -d "$PTY" -x 'program +c 0x55 FLASH'; err_has "+c fill" "Checksum option not valid for fill operations"
  # fill values: a 16-bit pattern over 6 bytes of EEPROM, then verified
  run -d "$PTY" -x 'erase EEPROM; program +w2 0xA1B2 EEPROM 6; verify +w2 0xA1B2 EEPROM 6; blankCheck FLASH2'
  rc_is "fill" 0; out_has "fill" "Programmed 6 bytes to 0x10000000"
  run -d "$PTY" -x 'program 0x55 EEPROM 0x2000'; rc_is "fill too long" 255; err_has "fill too long" "is too large for memory EEPROM"
  # the top of the address space
  run -d "$PTY" -x 'program k1.bin TOP'; rc_is "top 1K" 0
  run -d "$PTY" -x 'program k8.bin TOP'; rc_is "top 8K" 255
  err_has "top 8K" "Binary image k8.bin (size 8192) is too large for memory TOP "
  # download
  truncate -s 0 fw.log; run -d "$PTY" -x 'download d.bin'; rc_is "download" 0
  out_has "download" "Downloaded 102400 bytes to 0x0 in "
  log_has "download" '=dataSet 2000 0\r'; grep -qE '^=databurst 8000 0 [0-9a-f]+\\r$' fw.log || bad "download: 32 KiB bursts"
  truncate -s 0 fw.log; run -d "$PTY" -m 1024 -x 'download d.bin'; rc_is "download -m" 0
  grep -qE '^=databurst 400 0 [0-9a-f]+\\r$' fw.log || bad "download -m: 1 KiB bursts"
  run -d "$PTY" -x 'download +x d.bin'; err_has "download +x" "Unknown option '+x' for command download"
  # only a regular file is downloaded: a folder has no data, /dev/zero no end
  mkdir -p adir
  # a FIFO nobody writes to is refused at once, not waited for
  rm -f img.fifo; mkfifo img.fifo
  for f in adir /dev/zero img.fifo; do
    truncate -s 0 fw.log; run_t 60 -d "$PTY" -x "download $f"; rc_is "download $f" 255
    err_has "download $f" "Cannot open download file '$f'"; log_lacks "download $f" "dataSet"
    truncate -s 0 fw.log; run_t 60 -d "$PTY" -x "program $f FLASH"; rc_is "program $f" 255
    err_has "program $f" "Cannot open program file '$f'"; log_lacks "program $f" "dataSet"
  done
  run -d "$PTY" -x 'download'; err_has "download no file" "Filename cannot be empty"
  stop_fw
  cmp -s <(cat d.bin d.bin) "$D/download.bin" || bad "download: download.bin holds the two downloads"
  cmp -s -n 1024 k1.bin "$D/TOP.bin" || bad "top 1K: TOP.bin starts with the file"
  python3 - img.bin "$D/FLASH.bin" <<'EOF' || bad "program: FLASH.bin holds the file (word 7 replaced by +c) and blank after"
import sys
img, fl = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
n = len(img)
ok = fl[:28] == img[:28] and fl[32:n] == img[32:] and fl[28:32] != img[28:32] and set(fl[n:]) == {0xFF}
sys.exit(0 if ok else 1)
EOF
  # an erase waits past the command time-out, with a dot per second of waiting
  echo '{"memories": [{"name": "SLOW", "base": 0, "size": 4096, "page": 256, "erase_ms": 2300}]}' > slow.json
  start_fw slow.json
  run -d "$PTY" -g 1000 -x 'erase SLOW'; rc_is "slow erase" 0
  grep -qE '^Erasing SLOW \.\.+\.\.\. completed in [0-9]+\.[0-9]{3}s$' out.txt || bad "slow erase: progress dots"
  # a memory reporting page size 0
  echo '{"memories": [{"name": "FLASH", "base": 0, "size": 4096, "page": 0}]}' > page0.json
  start_fw page0.json
  truncate -s 0 fw.log; run -d "$PTY" -x 'program k1.bin FLASH'; rc_is "page 0" 255
  err_has "page 0" "Memory FLASH reports page size 0"; log_lacks "page 0" "dataSet"
  # a memory reported as running past 4 GiB ends there: nothing goes on at address 0
  echo '{"memories": [{"name": "FLASH", "base": 0, "size": 65536, "page": 256, "buffer": 1024},
                      {"name": "HIGH", "base": "0xFFFFF000", "size": "0x100000", "page": 256, "buffer": 1024}]}' > high.json
  start_fw high.json
  head -c 4096 /dev/urandom > k4.bin
  truncate -s 0 fw.log; run -d "$PTY" -x 'program k8.bin HIGH'; rc_is "past 4 GiB" 255
  err_has "past 4 GiB" "Binary image k8.bin (size 8192) is too large for memory HIGH (0xfffff000, size 1048576)"
  log_lacks "past 4 GiB" "dataSet"
  truncate -s 0 fw.log; run -d "$PTY" -x 'program k4.bin HIGH; program 0x55 HIGH'; rc_is "up to 4 GiB" 0
  [ "$(grep -c 'Programmed 4096 bytes to 0xfffff000' out.txt)" = 2 ] || bad "up to 4 GiB: file and fill end at 4 GiB"
  { grep -q '^=programPage ' fw.log && ! grep '^=programPage ' fw.log | grep -qv '^=programPage fffff'; } ||
    bad "up to 4 GiB: every page lies at 0xfffff000 and up"
  stop_fw
  wait "$mute_pid" || fail=1
  cat mute.txt
}

case $part in
  core) core ;;
  transfer) transfer ;;
  *) core; transfer ;;
esac
[ $fail = 0 ] && echo "bootscribe_e2e $part: all passed"
exit $fail
