#!/usr/bin/env bash
# The command language through pelscript-run, as an operator would drive it: console lines on
# standard input, and the script runner with its status, variables and collected text.
set -u
bin=${1:?bin dir}
R=$bin/pelscript-run
D=$(mktemp -d)
trap 'rm -rf "$D"' EXIT
fail=0; pass=0
same() {  # same <description> <expected file> <actual file>
  if cmp -s "$2" "$3"; then pass=$((pass+1)); else
    echo "FAIL: $1"; diff "$2" "$3" | head -20; fail=$((fail+1)); fi
}

printf 'FOO\nTHEN\nREM x\n\n' | "$R" >"$D/1.out"
printf '%s\n' "Tokenizer error - at character 'F'" "Error: Unexpected token 'ERROR' (31)" \
  "Error: Unexpected token 'THEN' (38)" >"$D/1.exp"
same "unknown words and misplaced keywords" "$D/1.exp" "$D/1.out"

printf 'PRINT (1+2*3), (1<<33), (3<5<2)\nPRINT ~ 255; 255\nPRINT (10/0)\nPRINT (10%%0)\na%% = 2-3\nPRINT a%%, ~ a%%\nPRINT 2 - 3\n' \
  | "$R" >"$D/2.out"
printf '7\t2\t1\n0x000000FF255\nError: Attempted division by zero\n-1\nError: Attempted division by zero\n-1\n-1\t0xFFFFFFFF\n2Error: PRINT - unexpected token SUBTRACT\n' >"$D/2.exp"
same "expressions and PRINT" "$D/2.exp" "$D/2.out"

printf 'GOSUB 10\n10 FOR i%% = 1 TO 3\n20 PRINT i%%\n30 NEXT i%%\nRUN\nPRINT i%%\n' | "$R" >"$D/3.out"
printf 'Error: Unsupported with current settings\n1\n2\n3\n3\n' >"$D/3.exp"
same "GOSUB outside a run, FOR loop" "$D/3.exp" "$D/3.out"

F=$D/p.pel
printf '5 GOTO 9\n7 REM\n9 PRINT "x"\nRENUMBER\nLIST\nSAVE "%s"\nNEW\nRUN\nLOAD "%s"\nLOAD "%s"\nLIST\n' "$F" "$F" "$F" \
  | "$R" >"$D/4.out"
{ printf '100 GOTO 120\n110 REM\n120 PRINT "x"\n\n'
  printf 'Saving "%s"\n' "$F"
  printf 'Error: Unsupported with current settings\nLoading "p.pel"\nLoading "p.pel"\n'
  for n in 100 110 120; do printf 'Error: Line number %d already exists\n' $n; done
  printf '100 GOTO 120\n110 REM\n120 PRINT "x"\n\n'; } >"$D/4.exp"
same "RENUMBER, SAVE, NEW, LOAD" "$D/4.exp" "$D/4.out"

printf '10 a%% = a%% + 1\n' >"$D/s.pel"
"$R" --script "$D/s.pel" 5 0 0 0 >"$D/5.out"
printf 'status 0\na%% 6\nb%% 0\nc%% 0\nd%% 0\n' >"$D/5.exp"
same "script runner passes variables" "$D/5.exp" "$D/5.out"

"$R" --script /nonexistent.pel 1 2 3 4 >"$D/6.out"
printf "Error: Could not open script file ('/nonexistent.pel')\nstatus 144\na%% 1\nb%% 2\nc%% 3\nd%% 4\n" >"$D/6.exp"
same "missing script file" "$D/6.exp" "$D/6.out"

printf '10 FOR i%% = 1 TO 2000\n20 PRINT "abcdefghi"\n30 NEXT i%%\n' >"$D/big.pel"
"$R" --script "$D/big.pel" 0 0 0 0 | tail -n +6 >"$D/7.out"
for i in $(seq 1638); do echo abcdefghi; done >"$D/7.exp"; printf 'abc' >>"$D/7.exp"
same "long output keeps its first 16383 characters" "$D/7.exp" "$D/7.out"

"$R" --script "$D/big.pel" 0 0 0 0 --buffer 5 | tail -n +6 >"$D/8.out"
printf 'abcd' >"$D/8.exp"
same "small buffer" "$D/8.exp" "$D/8.out"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
