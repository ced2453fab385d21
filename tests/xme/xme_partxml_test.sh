#!/usr/bin/env bash
# Drives bin/partxml over the enciphered copies of the part fixtures: with the key they
# read like the plain ones; without it, or with a wrong key, the reader error names the
# file (and the variable); the programs carry no key.
# Usage: xme_partxml_test.sh BIN_DIR BUILD_DIR SOURCE_DIR   (FMK_XME_KEY set to the test key)
set -u
bin=${1:?bin dir}
build=${2:?build dir}
src=${3:?source dir}
tool=$bin/partxml
X=$build/tests/fixtures/xme
P=$src/tests/fixtures/parts
key=${FMK_XME_KEY:?FMK_XME_KEY must hold the test key}
fail=0
if [[ ! -x $tool ]]; then echo "partxml not built"; exit 1; fi

# The enciphered tree prints what the plain one does, apart from the file names.
plain=$("$tool" info -x "$P" -p VCHIP1 2>&1 | sed -e "s#$P#DIR#g")
xme=$("$tool" info -x "$X" -p VCHIP1 2>&1 | sed -e "s#$X#DIR#g" -e 's/\.xme/.xml/g')
if [[ $plain != "$xme" ]]; then
  echo "FAIL: info differs"; diff <(echo "$plain") <(echo "$xme"); fail=1
fi
plain=$("$tool" parse reg "$P/vchip1_periph.xml" 2>&1)
xme=$("$tool" parse reg "$X/vchip1_periph.xme" 2>&1)
if [[ $plain != "$xme" ]]; then
  echo "FAIL: register file differs"; diff <(echo "$plain") <(echo "$xme"); fail=1
fi

# Without the key, or with a malformed one: a reader error naming the file and the variable.
for k in unset 12345 ; do
  if [[ $k == unset ]]; then out=$(env -u FMK_XME_KEY "$tool" info -x "$X" -p VCHIP1 2>&1)
  else out=$(FMK_XME_KEY=$k "$tool" info -x "$X" -p VCHIP1 2>&1); fi
  if ! grep -q "vchip1_part.xme on line -1: .*FMK_XME_KEY" <<<"$out"; then
    echo "FAIL: key $k: no reader error naming the file and FMK_XME_KEY"; sed 's/^/    /' <<<"$out"; fail=1
  fi
  if grep -qi "$key" <<<"$out"; then echo "FAIL: key printed"; fail=1; fi
done
# A wrong key: an XML error with its line, no crash.
out=$(FMK_XME_KEY=0011223344556677 "$tool" info -x "$X" -p VCHIP1 2>&1)
status=$?
if ! grep -qE "vchip1_part.xme on line [1-9][0-9]*: " <<<"$out"; then
  echo "FAIL: wrong key: no XML error with a line"; sed 's/^/    /' <<<"$out"; fail=1
fi
if (( status >= 128 )); then echo "FAIL: wrong key: crashed ($status)"; fail=1; fi

# No binary carries the key.
for b in qorstub dbgtool partxml; do
  [[ -f $bin/$b ]] || continue
  if [[ $(grep -c "$key" "$bin/$b") != 0 ]]; then echo "FAIL: $b holds the test key"; fail=1; fi
done
exit $fail
