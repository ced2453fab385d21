#!/usr/bin/env python3
"""pltool's probe-server request commands end to end: the server started through the
client library on the bench (once, on the chosen port, gone after pltool), the real
replies of the probe, wire, core, memory and script commands, the `pl` help listing in
registration order, and bad input.
Usage: requests_e2e.py BIN_DIR SOURCE_DIR"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(sys.argv[2], "tests", "pltool_rpc"))
import pl_e2e as base  # noqa: E402
from pl_e2e import check, free_port, listening, show  # noqa: E402

REQUEST_HELP = [
    ("probeenumerate", "- return a list of available probes"),
    ("probefindfirst", "- return first available probe"),
    ("probefindserial", "<serial> - return probe with given serial string"),
    ("probedescription", "<probe> - return text describing probe"),
    ("probe_vendor", "<probe> - return probe vendor"),
    ("probe_product", "<probe> - return probe product ID"),
    ("probe_serial", "<probe> - return probe serial no."),
    ("probe_firmware", "<probe> - return CMSIS-DAP protocol version"),
    ("probe_product_firmware", "<probe> - return probe firmware version"),
    ("target_vendor", "<probe> - return target vendor"),
    ("target_name", "<probe> - return target name"),
    ("board_vendor", "<probe> - return board vendor"),
    ("board_name", "<probe> - return board name"),
    ("capabilities", "<probe> - return probe capability bitmap"),
    ("timerinfo", "<probe> - return probe timer clock"),
    ("management", "<probe> - return probe management parameters"),
    ("uart_rx_bufsize", "<probe> - return size of UART receive buffer"),
    ("uart_tx_bufsize", "<probe> - return size of UART transmit buffer"),
    ("swo_bufsize", "<probe> - return size of any SWO buffer"),
    ("pkt_maxcount", "<probe> - return max number of probe packets"),
    ("pkt_maxsize", "<probe> - return max size of a probe packet"),
    ("probereaddiagnostics", "<probe> - return probe diagnostic text"),
    ("getwireprotocol", "<probe> - return wire protocol (0=none, 1=jtag, 2=swd) connected"),
    ("wireswdconnect", "<probe> <SWJ?> <SWV?> <baud> - connect to DAP over SWD returning TAP"),
    ("wirejtagconnect", "<probe> <SWJ?> - connect to DAP over JTAG returning success"),
    ("wiresetspeed", "<probe> <hz> - set probe's wire speed"),
    ("wiregetspeed", "<probe> - return probe's wire speed in Hz"),
    ("wiretimedreset", "<probe> <ms> - set wire reset to <ms>"),
    ("lockserver", "<probe> <core> - lock server for atomic access"),
    ("unlockserver", "<probe> <core> - unlock server to release atomic access"),
    ("setprobeindex", "<probe> - set default probe index"),
    ("setcoreindex", "<core> - set default core index"),
    ("tapreadidcode", "<probe> <tap> - read Test Access Point's debug ID code"),
    ("clearerrors", "<probe> <core> - clear bus errors give status <before, after>"),
    ("probecoreconnect", "<pri> <bufsz> <probe> <core> - connect to a core"),
    ("probecoredisconnect", "- disconnect from a probe's core"),
    ("swv_transport", "<probe> <transport> - set SWO transport (0=off, 1=SWV)"),
    ("swv_mode", "<probe> <mode> - set SWO mode (0=off, 1=UART, 2=Mchr)"),
    ("swv_baudrate", "<probe> <baud> - set SWO baudrate returning value actually set"),
    ("swv_control", "<probe> <X-able> - SWO generation X=(0=dis, 1=en)"),
    ("swv_status", "<probe> - return <status_bits, byte_count>"),
    ("swv_data", "<probe> <maxbytes> - return <status_bits, data>"),
    ("cmdwtrequest", "<probe> <core> <dwtno> - reserve DWT"),
    ("cmdwtrelease", "<probe> <core> <dwtno> - release DWT reservation"),
    ("cmswvreadstream", "<probe> <core> <maxbytes> - return string of trace data"),
    ("cmmemwrite32", "<probe> <core> <addr> <val> - write 32-bit value"),
    ("cmmemwrite16", "<probe> <core> <addr> <val> - write 16-bit value"),
    ("cmmemwrite8", "<probe> <core> <addr> <val> - write 8-bit value"),
    ("cmmemread32", "<probe> <core> <addr> - return 32-bit value read"),
    ("cmmemread16", "<probe> <core> <addr> - return 16-bit value read"),
    ("cmmemread8", "<probe> <core> <addr> - return 8-bit value read"),
    ("initapdp", "<probe> <daptap> - initialize AP/DP interface giving AP ID"),
    ("readdpap", "<probe> <daptap> <apdp> - read int32 at DP/AP addr"),
    ("writedpap", "<probe> <daptap> <apdp> <n> - write n at DP/AP addr"),
    ("qreaddpap", "<probe> <daptap> <apdp> - queue read int32 at DP/AP addr"),
    ("qwritedpap", "<probe> <daptap> <apdp> <n> - queue write n at DP/AP addr"),
    ("getnumreads", "<probe> <daptap> - return no. of queued reads outstanding"),
    ("getnumwrites", "<probe> <daptap> - return no. of queued writes outstanding"),
    ("repeatreaddpap", "<probe> <daptap> <n> <apaddr> - get binary of <n> int32s from DP/AP"),
    ("repeatwritedpap", "<probe> <daptap> <apaddr> <vec> - write int32s to DP/AP"),
    ("starttransfers", "<probe> <daptap> <n> - get vect of int32s read (expecting <n>)"),
    ("canceltransfers", "<probe> <daptap> - cancel submitted transfers"),
    ("scriptloadrunwithvarstostring", "<timeout_ms> <infile> <abcd-env> <file>  - execute server file returning output"),
    ("scriptrunwithvarstostring", "<timeout_ms> <infile> <abcd-env> <text>  - execute server text returning output"),
]


def server_processes(port):
    """The pellowserv processes serving `port`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            words = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]) == b"pellowserv" and str(port).encode() in words:
            found.append(pid)
    return found


def wait_closed(port, seconds):
    """Whether the server on `port` stops within the time. One that does not (a start whose
    connection gave up on a loaded host leaves a server nobody connected to, which runs on and
    holds the default telnet ports) is stopped here, so later checks find those ports free."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not listening(port):
            return True
        time.sleep(0.1)
    if not listening(port):
        return True
    for pid in server_processes(port):
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    return False


def bench():
    port = free_port()
    tmp = os.path.join(base.WORK, "tmp")
    os.makedirs(tmp, exist_ok=True)
    # A loaded host answers slowly: each request may wait 30 s for its reply.
    sim = {"LD_PRELOAD": os.environ.get("PELLOW_SIM_PRELOAD", ""), "TMPDIR": tmp, "FMK_DEBUG_SRV_TO_MS": "30000"}
    rc, out, err, v, _ = base.run([
        "pl.pellowport %d!" % port,
        show("b0", "pl.isbound!"), show("s1", "pl.start!"), show("b1", "pl.isbound!"),
        show("s2", "pl.start!"), show("conn", "pl.connect!"),
        "set probes (pl.probeenumerate!)",
        show("count", "len probes!"),
        show("vid", "probes.0.VID"), show("pid", "probes.0.PID"), show("page", "probes.0.usage_page"),
        show("ser", "probes.0.SerialNumber"), show("man", "probes.0.Manufacturer"),
        show("desc", "probes.0.Descriptor"), show("index", "probes.0.ProbeIndex"),
        'io.fprintf io.out "pn=[%v]\\n" <(pl.scriptrunwithvarstostring NULL NULL NULL "probenum"!)>!',
        'io.fprintf io.out "po=[%v]\\n" <(pl.scriptrunwithvarstostring NULL NULL NULL "probeopenbyindex 1"!)>!',
        show("vendor", "pl.probe_vendor 1!"),
        show("serial", "pl.probe_serial 1!"), show("slen", "len (pl.probe_serial 1!)!"),
        show("pkt", "pl.pkt_maxsize 1!"),
        show("caps", "pl.capabilities 1!"),
        show("swd", "pl.wireswdconnect 1 TRUE FALSE 0!"),
        show("wp", "pl.getwireprotocol 1!"),
        show("ap", "pl.initapdp 1 0!"),
        show("cc", "pl.probecoreconnect 0 0x8000 1 0!"),
        show("cpuid", "pl.cmmemread32 1 0 0xE000ED00!"),
        show("w32", "pl.cmmemwrite32 1 0 0x20000000 0x11223344!"),
        show("r8", "pl.cmmemread8 1 0 0x20000001!"),
        show("w8", "pl.cmmemwrite8 1 0 0x20000000 0x1234!"),
        show("r8b", "pl.cmmemread8 1 0 0x20000000!"),
        "set e [a = 5]",
        'io.fprintf io.out "sc=[%v]\\n" <(pl.scriptrunwithvarstostring NULL NULL e "10 a% = a% + 4\\n20 print a%"!)>!',
        show("ea", "e.a"), show("ed", "e.d"),
        show("err", "pl.lasterr"),
    ], sim)
    check((v.get("b0"), v.get("s1"), v.get("b1"), v.get("s2"), v.get("conn")) ==
          ("FALSE", "TRUE", "TRUE", "TRUE", "TRUE"), "start through the library, twice, then connect")
    check(out.count("pn=[1\n]") == 1, "probenum gives \"1\\n\"")
    check("po=[Probe Handle 1 Open\n]" in out, "probeopenbyindex 1 opens the probe")
    check((v.get("count"), v.get("vid"), v.get("pid"), v.get("page"), v.get("ser"), v.get("man"), v.get("desc"),
           v.get("index")) == ("1", str(0x1209), str(0xDA42), "0", "SIM0001", "Simbench", "SimProbe CMSIS-DAP", "1"),
          "probeenumerate gives the bench probe's record")
    check(v.get("vendor") == "Simbench" and v.get("serial") == "SIM0001" and v.get("slen") == "7",
          "probe_vendor and probe_serial without the counted NUL (%s %s)" % (v.get("serial"), v.get("slen")))
    check(v.get("pkt") == "512" and int(v.get("caps", "0")) & 1 == 1, "pkt_maxsize 512, capabilities bit 0")
    check((v.get("swd"), v.get("wp"), v.get("ap")) == (str(0x2BA01477), "2", str(0x24770011)),
          "SWD connect gives the DPIDR, SWD wire, the AP's IDR")
    check(v.get("cc") == "TRUE" and v.get("cpuid") == str(0x410FC241), "core connect and CPUID read")
    check((v.get("w32"), v.get("r8"), v.get("w8"), v.get("r8b")) == ("TRUE", str(0x33), "TRUE", str(0x34)),
          "memory writes and byte reads")
    check("sc=[9\n]" in out and v.get("ea") == "9" and v.get("ed") == "0", "a server script with variables")
    check(v.get("err") == "0", "no request failed (%s)" % v.get("err"))
    left = [n for n in os.listdir(tmp) if not n.startswith("simprobe-flash-")]
    check(left == [], "no script file is left behind (%s)" % left)
    check("sanitizer" not in err.lower(), "no sanitizer report")
    check(wait_closed(port, 30), "the started server's port closes after pltool's end (30 s allowed on a loaded host)")

    # A probe with a vendor usage page.
    port = free_port()
    v1 = os.path.join(sys.argv[2], "simprobe", "configs", "cm4-v1.json")
    rc, out, err, v, _ = base.run([
        "pl.pellowport %d!" % port, show("s1", "pl.start!"), show("conn", "pl.connect!"),
        "set probes (pl.probeenumerate!)", show("page", "probes.0.usage_page"),
    ], dict(sim, SIMPROBE_CONFIG=v1))
    check(v.get("page") == str(0xFF00), "the HID probe's usage page is 0xFF00 (%s)" % v.get("page"))
    check(wait_closed(port, 30), "that server stops too")


def one_server_process():
    """Two starts make one server: its processes are counted while pltool still runs."""
    port = free_port()
    script = os.path.join(base.WORK, "wait.mx")
    with open(script, "w") as f:
        f.write("\n".join(["pl.pellowport %d!" % port, show("s1", "pl.start!"), show("s2", "pl.start!"),
                           "io.flush io.out!", "sleep 3000!"]) + "\n")
    env = dict(os.environ, HOME=base.WORK, LD_PRELOAD=os.environ.get("PELLOW_SIM_PRELOAD", ""),
               TMPDIR=os.path.join(base.WORK, "tmp"))
    p = subprocess.Popen([base.PLTOOL, "--np", "-q", "-f", script], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, cwd=base.WORK)
    try:
        lines = [p.stdout.readline(), p.stdout.readline()]
        procs = server_processes(port)
        # pltool ends by itself: killed at once, its connection may be gone before a loaded
        # server took it, and a server that never took a connection runs on.
        p.wait(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
    check(lines == ["s1=TRUE\n", "s2=TRUE\n"] and len(procs) == 1,
          "a second start is TRUE with no second server process (%s %s)" % (lines, procs))
    check(wait_closed(port, 30), "the server stops once its starter has gone")


def help_listing():
    rc, out, err, _, _ = base.run(["pl help"])
    listed = [line for line in out.splitlines() if " help - show subcommands" not in line]
    control = ["%s %s" % row for row in base.HELP]
    at = control.index("calls <bool> - enable or disable API invocation trace") + 1
    want = control[:at] + ["%s %s" % row for row in REQUEST_HELP] + control[at:]
    check(len(REQUEST_HELP) == 64, "64 request commands")
    check(listed == want, "pl help lists the request commands between calls and donothing, in order")


def bad_input():
    rc, out, err, v, _ = base.run([
        show("rd", 'pl.readdpap "a" 0 0!'),
        show("rd2", "pl.readdpap 1 0 0!"), show("err", "pl.lasterr"),
        show("fs", "pl.probefindserial 5!"),
    ])
    check(v.get("rd") == "NULL" and "syntax - <probe> <daptap> <apdp> - read int32 at DP/AP addr" in err,
          "readdpap with a string probe: the syntax report and NULL")
    check(v.get("rd2") == "NULL" and v.get("err") == "256" and "no server connection yet" in err,
          "readdpap without a connection: NULL and 256")
    check(v.get("fs") == "NULL" and "syntax - <serial> - return probe with given serial string" in err,
          "probefindserial with a number: the syntax report")


def main():
    base.BIN = sys.argv[1]
    base.PLTOOL = os.path.join(base.BIN, "pltool")
    with tempfile.TemporaryDirectory() as work:
        base.WORK = work
        help_listing()
        bad_input()
        bench()
        one_server_process()
    base.finish()


if __name__ == "__main__":
    main()
