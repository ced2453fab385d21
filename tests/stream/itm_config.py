#!/usr/bin/env python3
"""Writes a bench config whose flash holds a fixture program: the program's image
(arm-none-eabi-objcopy -O binary), padded with the erased value to the flash size, becomes
the flash region's image file (first contents, kept in each bench process's memory), and the
config is the base config with that file named.
SWO_BUFFER, when given, is the probe's SWO buffer in bytes.
Usage: itm_config.py OBJCOPY ELF BASE_CONFIG OUT_JSON OUT_BIN [SWO_BUFFER]"""
import json
import subprocess
import sys

objcopy, elf, base, out_json, out_bin = sys.argv[1:6]
raw = out_bin + ".raw"
subprocess.run([objcopy, "-O", "binary", elf, raw], check=True)
with open(raw, "rb") as f:
    image = f.read()
with open(base) as f:
    config = json.load(f)
flash = next(m for m in config["targets"][0]["memory"] if m["kind"] == "flash")
size = flash["size"]
size = int(size[:-1]) * 1024 if size.endswith("K") else int(size, 0)
if len(image) > size:
    sys.exit("program larger than the flash")
with open(out_bin, "wb") as f:
    f.write(image + b"\xff" * (size - len(image)))
# Each process starts from the program; what a run writes into the flash stays in it.
flash["image_file"] = out_bin
if len(sys.argv) > 6:
    config["probes"][0]["swo_buffer_size"] = int(sys.argv[6])
with open(out_json, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
