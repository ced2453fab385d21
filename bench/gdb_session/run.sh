#!/usr/bin/env bash
# The peer benchmark: one gdb-multiarch session (load a 64 KB data image into RAM, dump it
# back, continue to a breakpoint on tick again and again, single-step) run through qorstub
# and through openocd's own CMSIS-DAP driver and GDB server on the same simulated bench
# (USB timing on), for the HID probe and the bulk probe. Prints USB packets per KB against
# the CMSIS-DAP floor, packets and milliseconds per stepi and per continue, probe-server
# requests per operation, the ratios ours / openocd (median of paired runs) and each goal
# with met or MISSED; exits non-zero when a dump differs from the image or a continue did
# not stop once at tick.
# Takes a few minutes (each run loads and dumps 64 KB at the modelled USB speed).
#
# usage: bash bench/gdb_session/run.sh [BIN_DIR]      (default: build/bin of this tree)
#   BENCH_RUNS (5), BENCH_STEPS (50), BENCH_CONTINUES (5) change the amount of work;
#   BENCH_KEEP=1 keeps the work folder (programs, dumps, server logs).
# Run it in a private network namespace so its ports are its own:
#   unshare -n sh -c 'ip link set lo up && bash bench/gdb_session/run.sh'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin=$(cd "${1:-$src/build/bin}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/gdb_session.XXXXXX")
[ -n "${BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

for tool in arm-none-eabi-gcc arm-none-eabi-objcopy gdb-multiarch openocd python3; do
  command -v "$tool" >/dev/null || { echo "gdb_session: $tool is not installed" >&2; exit 1; }
done

# The 64 KB data image: bytes that repeat nowhere within it, as one array in RAM.
python3 - "$work/data.c" <<'PY'
import random, sys
rng = random.Random(0x5EED)
data = bytes(rng.randrange(256) for _ in range(65536))
with open(sys.argv[1], "w") as f:
    f.write("__attribute__((section(\".image\"), used)) const unsigned char image[65536] = {\n")
    for i in range(0, len(data), 16):
        f.write(",".join(str(b) for b in data[i:i + 16]) + ",\n")
    f.write("};\n")
PY
flags=(-mcpu=cortex-m4 -mthumb -O1 -g -nostdlib -ffreestanding)
arm-none-eabi-gcc "${flags[@]}" -T "$here/data.ld" -o "$work/data.elf" "$work/data.c"
arm-none-eabi-objcopy -O binary "$work/data.elf" "$work/data.bin"
arm-none-eabi-gcc "${flags[@]}" -T "$here/loop.ld" -o "$work/loop.elf" "$here/loop.c"
[ "$(stat -c %s "$work/data.bin")" = 65536 ] || { echo "gdb_session: data image is not 64 KB" >&2; exit 1; }

python3 "$here/session.py" "$bin" "$src" "$work" "$work/data.elf" "$work/data.bin" "$work/loop.elf"
