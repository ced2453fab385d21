#!/usr/bin/env bash
# The built client library exports exactly its interface: the 51 request functions, the
# two data objects and ExtractNameFromPath, and nothing else.
set -u
lib=${1:?library}
syms=$(nm -D --defined-only "$lib" | awk '{print $2, $3}')
fail=0
n=$(grep -c '^T pelclient_' <<<"$syms")
[ "$n" -eq 51 ] || { echo "FAIL: $n pelclient_ functions exported, want 51"; fail=1; }
for s in 'B debug_trace' 'B bSupressError' 'T _Z19ExtractNameFromPathPKc'; do
  grep -qx "$s" <<<"$syms" || { echo "FAIL: $s not exported"; fail=1; }
done
others=$(grep -v -e '^T pelclient_' -e '^B debug_trace$' -e '^B bSupressError$' \
  -e '^T _Z19ExtractNameFromPathPKc$' <<<"$syms")
[ -z "$others" ] || { echo "FAIL: unexpected exports:"; echo "$others"; fail=1; }
[ $fail -eq 0 ] && echo "exports ok"
exit $fail
