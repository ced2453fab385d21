#!/usr/bin/env python3
"""The settings and device files of a managed trace (the command-line prolog) on the bench:
a file that is a FIFO with a writer that writes its text once runs that text (it is opened
once, not tested by an open of its own first), and a device file that cannot be run (a
folder of that name) stops the trace before the core is touched: no trace, no output file.
Usage: trace_files_e2e.py BIN_DIR SOURCE_DIR"""
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(sys.argv[2], "tests", "pltool_cli"))
import cli_common as c  # noqa: E402
from cli_common import check  # noqa: E402

# A run that waits for a second writer waits for ever; a loaded machine can take a minute or more
# for one that does not.
RUN_TIMEOUT = 240


def managed(output, env_extra=None):
    """A managed trace of the counting board; (rc, out, err), rc None when pltool did not
    end within RUN_TIMEOUT seconds."""
    env = {"SIMPROBE_CONFIG": os.path.join(os.path.dirname(os.path.realpath(sys.argv[1])), "configs", "cm4-itm.json")}
    env.update(env_extra or {})
    try:
        return c.pltool(["-v", "--probetype", "kestrin", "--probe", ":1", "--claim", "--cpufreq", "72000000",
                         "--swofreq", "2000000", "--itmmask", "1"] + output + ["--wait", "300"],
                        rc_lines=c.bench_rc(), sim=True, env_extra=env, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired as e:
        text = [t.decode(errors="replace") if isinstance(t, bytes) else (t or "") for t in (e.stdout, e.stderr)]
        return None, text[0], text[1]


class OneShotWriter:
    """Writes text into a FIFO once: waits for a reader to open it, writes, closes."""

    def __init__(self, path, text):
        self.path = path
        os.mkfifo(path)
        self.thread = threading.Thread(target=self._write, args=(text,), daemon=True)
        self.thread.start()

    def _write(self, text):
        try:
            with open(self.path, "w") as f:
                f.write(text)
        except BrokenPipeError:
            pass  # the reader left before the text was taken

    def done(self):
        """Whether the writer ended; one still waiting for a reader is let go."""
        self.thread.join(5)
        ended = not self.thread.is_alive()
        if not ended:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(10)
            os.close(fd)
        return ended


def fifo_files():
    """A settings file, and a device file on PLTOOL_PATH, that are FIFOs with a one-shot
    writer: each runs its text, and the trace runs."""
    out_file = os.path.join(c.WORK, "fifo.bin")
    site = os.path.join(c.WORK, "fifo_site")
    os.makedirs(site, exist_ok=True)
    settings = os.path.join(c.WORK, "settings.fifo")
    device = os.path.join(site, "trace_fifodev.pl")
    cases = [
        ("settings file", settings, ["--settingsfile", settings], {}, "settings-fifo-ran"),
        ("device file", device, ["--device", "fifodev"], {"PLTOOL_PATH": site}, "device-fifo-ran"),
    ]
    for what, path, args, env, mark in cases:
        writer = OneShotWriter(path, 'io.fprintf io.out "%s\\n" <>!\n' % mark)
        rc, out, err = managed(["-o", out_file] + args, env_extra=env)
        ended = writer.done()
        os.unlink(path)
        ran = ended and mark + "\n" in out
        check(rc is not None, "%s a FIFO: pltool ends within %d s, not waiting for a second writer"
              % (what, RUN_TIMEOUT))
        check(ran, "%s a FIFO with a one-shot writer: its text ran%s"
              % (what, "" if ran else " (writer ended: %s, %r)" % (ended, (out + err)[-800:])))
        check(rc == 0, "%s a FIFO: the trace ran%s" % (what, "" if rc == 0 else " (rc %s, %r)" % (rc, err[-400:])))


def unrunnable_device_file():
    """A device file that is a folder stops the trace: its message and a failed status, and
    no trace is set up, taken or written."""
    out_file = os.path.join(c.WORK, "dir.bin")
    site = os.path.join(c.WORK, "dir_site")
    os.makedirs(os.path.join(site, "trace_dir.pl"), exist_ok=True)
    rc, out, err = managed(["-o", out_file, "--device", "dir"], env_extra={"PLTOOL_PATH": site})
    failed = rc not in (None, 0) and ('pltool: attempted execution of file "%s/trace_dir.pl" failed' % site) in err
    check(failed, "a device file that cannot be run fails the run with its message%s"
          % ("" if failed else " (rc %s, %r)" % (rc, err[-800:])))
    # -v prints the trace it sets up, the spool reports the data it takes, a trace writes its file
    traced = [line for line in (out + err).splitlines()
              if "SWO link" in line or "Cortex trace enabled" in line or "trace data is" in line]
    check(not traced, "a device file that cannot be run: no trace set up or taken%s"
          % ("" if not traced else " (%d trace lines: %r)" % (len(traced), traced[:4])))
    check(not os.path.exists(out_file), "a device file that cannot be run: no output file%s"
          % ("" if not os.path.exists(out_file) else " (%d bytes)" % os.path.getsize(out_file)))


def main():
    c.setup("pltool_trace_files")
    fifo_files()
    unrunnable_device_file()
    c.finish()


if __name__ == "__main__":
    main()
