#!/usr/bin/env python3
"""Writes the counting board with a second probe: the CMSIS-DAP probe for the debug
connection and a bralthid trace probe (0x1FC9:0x0143) reading the board's SWO FIFO.
Usage: bralthid_config.py IN_JSON OUT_JSON"""
import json
import sys

src, out = sys.argv[1:3]
with open(src) as f:
    config = json.load(f)
config["probes"].append({
    "serial": "KHID0001", "kind": "bralthid", "vid": "0x1FC9", "pid": "0x0143",
    "target": config["targets"][0]["name"], "report_size": 64, "extended": True, "timed_swo": True,
    "base_baud": 96000000, "max_baud": 12000000})
with open(out, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
