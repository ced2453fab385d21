# Sourced by the shell checks that drive bin/flashprog: bench configurations with flash
# backing files of their own, and one check helper. The caller sets bindir, src (the
# source tree) and work (its scratch folder) first, and flash_dirs to the --flash-dir
# arguments of every run.
#
# Each configuration has a probe-server port of its own. A run starts the probe server
# (preloaded with the bench of its configuration) when none answers on its port, and a
# server that lingers after its run would serve the next run on that port with the bench
# it was started with: so runs of two configurations never share a port.
. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"
fail=0
E=
last_out=
flash_dirs=()
declare -A port_of=()
preload=${PELLOW_SIM_PRELOAD:-$bindir/libsimprobe.so}
# A loaded machine answers slowly: the client library waits up to 20 s for a reply.
export FMK_DEBUG_SRV_TO_MS=${FMK_DEBUG_SRV_TO_MS:-20000}

# config NAME SOURCE-CONFIG [PATCH]: $work/NAME.json, a copy of SOURCE-CONFIG (a path in
# the source tree) whose flash is backed by $work/NAME.bin (a target with several flash
# memories: $work/NAME.<memory name>; a serial-NOR chip on a controller: $work/NAME.chip,
# or $work/NAME.<port> for chips on ports), changed by the Python statements PATCH (t is
# the first target, c the whole config); and a probe-server port for NAME.
config() {
  python3 - "$src/$2" "$work/$1.json" "$work/$1" "${3:-}" <<'PY' || { echo "FAIL: config $1"; fail=1; }
import json, sys
src, out, backing, patch = sys.argv[1:5]
c = json.load(open(src))
t = c["targets"][0]
flash = [m for m in t.get("memory", []) if m["kind"] == "flash"]
for m in flash:
    m["backing_file"] = backing + ("." + m["name"] if len(flash) > 1 else ".bin")
for d in t.get("devices", []):
    if "chip" in d:
        d["chip"]["backing_file"] = backing + ".chip"
    for port, chip in d.get("ports", {}).items():
        chip["backing_file"] = backing + "." + port
exec(patch)
json.dump(c, open(out, "w"))
PY
  port_of[$1]=$(free_port)
}

# expect WHAT RC-WANTED "LINES" RC OUTPUT: the exit status, and every line of LINES (one
# per line) somewhere in OUTPUT; a failure is reported with the end of the output.
expect() {
  local what=$1 rc_want=$2 want=$3 rc=$4 out=$5 line
  if [ "$rc" != "$rc_want" ]; then
    echo "FAIL: $what: exit $rc, wanted $rc_want"; sed 's/^/    /' <<<"$out" | grep -v '^    Wc:  ' | tail -30; fail=1
  fi
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    if ! grep -qF -- "$line" <<<"$out"; then
      echo "FAIL: $what"; echo "  wanted: $line"; sed 's/^/    /' <<<"$out" | grep -v '^    Wc:  ' | tail -60; fail=1
    fi
  done <<<"$want"
}

# check WHAT CONFIG RC-WANTED "LINES" ARGS...: runs flashprog ARGS on the bench of CONFIG
# (E holds extra environment assignments for that run) and expects as above; the output
# stays in last_out.
check() {
  local what=$1 cfg=$2 rc_want=$3 want=$4; shift 4
  local rc
  if [ -z "${port_of[$cfg]:-}" ]; then echo "FAIL: $what: no configuration $cfg"; fail=1; return; fi
  last_out=$(env $E LD_PRELOAD="$preload" SIMPROBE_CONFIG="$work/$cfg.json" "$bindir/flashprog" \
    --pellow-port "${port_of[$cfg]}" "${flash_dirs[@]}" "$@" 2>&1)
  rc=$?
  expect "$what" "$rc_want" "$want" "$rc" "$last_out"
}

# count TEXT: how many lines of the last run's output hold TEXT.
count() { grep -cF -- "$1" <<<"$last_out"; }

# random_file PATH SIZE SEED: SIZE pseudo-random bytes, the same ones for the same seed.
random_file() {
  python3 -c 'import random, sys; random.seed(int(sys.argv[3])); open(sys.argv[1], "wb").write(random.randbytes(int(sys.argv[2], 0)))' "$@"
}

# same_bytes WHAT A B [SKIP-IN-A]: A (from byte SKIP-IN-A on) starts with the bytes of B.
same_bytes() {
  cmp -s -i "${4:-0}:0" -n "$(stat -c %s "$3")" "$2" "$3" || { echo "FAIL: $1"; fail=1; }
}
