#!/usr/bin/env python3
"""The command-line prolog's trace groups on the bench: CMSIS-DAP SWO collection switched
on, the trace capability check and a managed trace through `main`. They run the trace
prolog's functions and the probe server's SWO trace, so they join the suite with those.
Usage: cli_trace_e2e.py BIN_DIR SOURCE_DIR"""
import os
import sys

import cli_common as c
from cli_common import check, in_order, pltool
from pltool_bench import free_port


def cmsisdap_on():
    rc, out, err = pltool(["--probetype", "kestrin", "--probe", ":1", "--claim", "--cmsisdap", "on",
                           "--swofreq", "2000000"], rc_lines=c.bench_rc(), sim=True)
    check(in_order(out, ["Turning CMSIS-DAP SWO data colleciton on via probe",
                         "CMSIS-DAP SWO data colleciton enabled at"]) and rc == 0,
          "--cmsisdap on turns SWO collection on (rc %d, %r)" % (rc, err))


def check_capable():
    rc, out, err = pltool(["--check", "--claim", "--probe", ":1"], rc_lines=c.bench_rc(), sim=True)
    # The bench's core comes out of reset with DEMCR.TRCENA clear and --check only looks,
    # so it finds the components and reports trace as not enabled.
    check("This core does not have SWO trace enabled" in out + err and "component in its ROM" not in out + err
          and "Probe and core are SWO trace capable" not in out,
          "--check finds SCS, TPIU and ITM, and trace not enabled on a fresh core (rc %d, %r)" % (rc, err))


def managed(output, wait="1500"):
    return pltool(["-v", "--probetype", "kestrin", "--probe", ":1", "--claim", "--cpufreq", "72000000",
                   "--swofreq", "2000000", "--itmmask", "1"] + output + ["--wait", wait],
                  rc_lines=c.bench_rc(), sim=True,
                  env_extra={"SIMPROBE_CONFIG": os.path.join(os.path.dirname(os.path.realpath(sys.argv[1])), "configs", "cm4-itm.json")})


def managed_trace():
    out_file = os.path.join(c.WORK, "out.bin")
    if os.path.exists(out_file):
        os.remove(out_file)
    rc, out, err = managed(["-o", out_file])
    check(rc == 0 and "Using 2000000 baud SWO link to 72000000Hz target over Kestrin probe hollinserv" in out,
          "a managed trace runs through main (rc %d)" % rc)
    check(os.path.exists(out_file) and os.path.getsize(out_file) > 0, "the trace file has data")


def unopened_output():
    """An output the spool cannot open fails the run: its message, a non-zero exit."""
    cases = [
        (["-o", os.path.join(c.WORK, "no", "such", "out.bin")], "%s/no/such/out.bin" % c.WORK),
        (["-o", c.WORK], c.WORK),
        (["--server", "127.0.0.1:%d" % free_port()], "connect:127.0.0.1:"),
    ]
    for output, name in cases:
        rc, out, err = managed(output, wait="300")
        check(rc != 0 and ("pltool: can't open stream '%s" % name) in err,
              "%s: the open failure and a non-zero exit (rc %d, %r)" % (" ".join(output), rc, err[-300:]))


def main():
    c.setup("pltool_cli_trace")
    cmsisdap_on()
    check_capable()
    managed_trace()
    unopened_output()
    c.finish()


if __name__ == "__main__":
    main()
