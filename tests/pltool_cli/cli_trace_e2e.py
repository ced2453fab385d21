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


def managed(output, wait="1500", env_extra=None):
    env = {"SIMPROBE_CONFIG": os.path.join(os.path.dirname(os.path.realpath(sys.argv[1])), "configs", "cm4-itm.json")}
    env.update(env_extra or {})
    return pltool(["-v", "--probetype", "kestrin", "--probe", ":1", "--claim", "--cpufreq", "72000000",
                   "--swofreq", "2000000", "--itmmask", "1"] + output + ["--wait", wait],
                  rc_lines=c.bench_rc(), sim=True, env_extra=env)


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


# Parts of names that would do something if a name were ever read as command text: a "$"
# form, a quote that would end a quoted name, and an expansion that runs code.
ODD = ("d$x", 'q"d', "${echo EXPANDED!}")


def named_files():
    """The device file (found on PLTOOL_PATH) and the settings file run by their names, however
    odd the names: each file runs, no part of a name does. A device file that cannot be run
    fails the run."""
    out_file = os.path.join(c.WORK, "named.bin")
    for i, odd in enumerate(ODD):
        site = os.path.join(c.WORK, "site%d %s" % (i, odd))
        os.makedirs(site, exist_ok=True)
        with open(os.path.join(site, "trace_dev.pl"), "w") as f:
            f.write('io.fprintf io.out "device-file-ran\\n" <>!\n')
        settings = "s%d %s.pl" % (i, odd)
        c.write(settings, 'io.fprintf io.out "settings-file-ran\\n" <>!\n')
        rc, out, err = managed(["-o", out_file, "--device", "dev", "--settingsfile", settings], wait="300",
                               env_extra={"PLTOOL_PATH": site})
        check(in_order(out, ["device-file-ran\n", "settings-file-ran\n"]),
              "%s: the device file, then the settings file, ran (rc %d, %r)" % (odd, rc, err[-800:]))
        check("EXPANDED" not in (out + err).splitlines() and "undefined symbol" not in err,
              "%s: no text of a name ran (%r)" % (odd, err[-800:]))
        check(rc == 0, "%s: the trace ran (rc %d)" % (odd, rc))

    # a device file that is there but cannot be read (a folder of that name)
    site = os.path.join(c.WORK, "site0 " + ODD[0])
    os.makedirs(os.path.join(site, "trace_dir.pl"), exist_ok=True)
    rc, out, err = managed(["-o", out_file, "--device", "dir"], wait="300", env_extra={"PLTOOL_PATH": site})
    check(rc != 0 and ('pltool: attempted execution of file "%s/trace_dir.pl" failed' % site) in err,
          "a device file that cannot be run fails the run (rc %d, %r)" % (rc, err[-800:]))


def main():
    c.setup("pltool_cli_trace")
    cmsisdap_on()
    check_capable()
    managed_trace()
    unopened_output()
    named_files()
    c.finish()


if __name__ == "__main__":
    main()
