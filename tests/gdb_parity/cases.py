# The cases of the differential GDB suite: each runs the same gdb-multiarch commands through
# qorstub and through openocd. Keys: commands (after file and target; "@reattach" connects
# again), elf (in the fixture folder), flash (the program sits in the bench's flash
# instead of being loaded), openocd (extra openocd commands), expect (patterns the qorstub
# transcript must hold besides being the same as openocd's), normalise ((pattern,
# replacement) pairs for one case), tcp (the servers listen on a TCP port and stay up
# between connections, so a second connection finds the target as the first left it),
# skip_until (compare from the first line matching it), drop (lines left out), semihosting
# (the target's console output and the host_files it writes are compared too; "@server"
# in commands stands for the server's own server_commands), flash_from (the program the
# flash holds at the start, when not elf), flash_patch ({offset: word} written over it),
# regions (qorstub keeps the part's flash regions), qorstub_only (openocd cannot do the job:
# the transcript is judged by expect and refuse, qorstub's log by log, and with check_flash
# the flash by the ELF's loadable bytes), connects (qorstub alone, that many sessions with
# GDB's default settings while busy_per_core busy processes per core run), same_blocks (the
# runs of qorstub's lines that match it, split where other lines come between, are alike).
BOOT = "boot_flash.elf"
# The registers an inferior call must leave as they were.
CALL_REGS = "info registers r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11 r12 sp lr pc primask basepri faultmask control"
# Non-zero special registers for the calls; CONTROL keeps SPSEL clear, so SP stays the MSP.
SPECIAL_SETS = ["set $primask = 1", "set $basepri = 0x20", "set $faultmask = 1", "set $control = 1"]
# What the two servers print for a monitor reset.
RESET_TEXTS = [r"^Processor connection reset$", r"^xPSR: 0x[0-9a-f]+ pc: 0x[0-9a-f]+ msp: 0x[0-9a-f]+$"]


def bad_vectors(offset, word, error, logged):
    # A vector table that would lock the core up: monitor reset and run fail with the vector
    # named, and the core stays halted (DHCSR: S_HALT set, S_LOCKUP clear) and readable.
    return {"qorstub_only": True, "flash": True, "elf": BOOT, "flash_patch": {offset: word},
            "commands": ["monitor reset", "print (*(unsigned *)0xE000EDF0 >> 17) & 5", "run", "echo done\\n"],
            "skip_until": r"^Failed to reset",
            "expect": [r"^Failed to reset to initial execution state - " + error, r"^Protocol error with Rcmd$",
                       r"^\$1 = 1$", r"Running .* on the remote target failed", r"^done$"],
            "refuse": r"SIG|signal handler|Lockup",
            "log": [r"^Ec: vector table at 0x00000000: " + logged + "$"]}

LOAD = ["load"]
# The GDB server reports its own start-up; openocd halts wherever the core is. Both must
# agree from the first stop on, so the flash cases start by breaking in the loop.
FLASH_START = ["set var *(unsigned *)0x20000014 = 0", "break run", "continue", "delete"]

CASES = {
    # Breakpoints on entries that begin with a push, a literal load, a 32-bit instruction,
    # and one that is not word aligned; each hit twice.
    "break_push": {"commands": LOAD + ["break tick", "continue", "print $pc", "bt", "continue", "print counter"],
                   "expect": [r"^Breakpoint 1, tick \(\) at .*parity\.c:\d+"]},
    "break_ldr": {"commands": LOAD + ["break ldr_first", "continue", "print $pc", "continue", "print hits"],
                  "expect": [r"^Breakpoint 1, (0x\w+ in )?ldr_first \(\)"]},
    "break_wide": {"commands": LOAD + ["break *wide_first", "continue", "x/i $pc", "continue", "print/x hits"],
                   "expect": [r"^Breakpoint 1, (0x\w+ in )?wide_first \(\)"]},
    "break_odd": {"commands": LOAD + ["break *odd_entry", "continue", "print $pc", "continue", "print loops"],
                  "expect": [r"^Breakpoint 1, (0x2000012e in )?odd_entry \(\)"]},
    "continue_loop": {"commands": LOAD + ["break tick", "continue", "print loops", "continue", "print loops",
                                          "continue", "print loops", "print counter"],
                      "expect": [r"^\$3 = 3$"]},
    "print_values": {"commands": LOAD + ["break ldr_first", "continue", "print counter", "print/x table",
                                         "print table[2]", "print &counter", "print sizeof(table)", "ptype recurse"]},
    "set_var": {"commands": LOAD + ["break tick", "continue", "set var counter = 77", "print counter",
                                    "set var table[1] = 0xdeadbeef", "x/4xw &table", "finish", "print counter"],
                "expect": [r"^\$\d+ = 78$"]},
    # qorstub resets the core before it takes the loaded program's entry (the RAM-run
    # method), so GDB may announce the function one step earlier: stops compare by address.
    "stepi_after_load": {"commands": LOAD + ["display/i $pc"] + ["stepi"] * 20 + ["print $sp", "info line *$pc"],
                         "normalise": [(r"^(0x[0-9a-f]+) in \w+ \(\) at \S+:\d+$", r"\1"),
                                       (r"^(0x[0-9a-f]+)\t\d+\t.*$", r"\1")],
                         "drop": [r"^\d+\t"]},
    "next_step_finish": {"commands": LOAD + ["break run", "continue", "next", "next", "step", "bt", "finish",
                                             "next", "step", "next", "info frame"]},
    "examine": {"commands": LOAD + ["break odd_entry", "continue", "x/16xw run", "x/16xw &counter", "x/8i $pc",
                                    "x/8xh vectors"]},
    "info_registers": {"commands": LOAD + ["break recurse", "continue", "continue",
                                           "info registers r0 r1 r2 r3 r4 r5 r6 r7 r8 r9 r10 r11 r12 sp lr pc"],
                       # The target descriptions differ in lr's type (code pointer or integer).
                       "normalise": [(r"^(lr +0x[0-9a-f]+ +).*$", r"\1<lr>")]},
    "until": {"commands": LOAD + ["break run", "continue", "until", "until", "until", "advance odd_entry",
                                  "print $pc", "until"]},
    # The core reads unmapped memory: the bus fault escalates to a HardFault, whose handler
    # begins with a BKPT so both servers stop at the handler's first instruction.
    "fault": {"commands": LOAD + ["set var mode = 1", "continue", "print $pc", "info line *$pc"],
              "normalise": [(r"^Program received signal SIG\w+, .*$", "Program received signal <signal>")],
              "expect": [r"^\$1 = \(void \(\*\)\(\)\) 0x20000040 <fault_handler>"]},
    # openocd counts the first connection until it has seen it close: a re-attach that
    # comes quicker is refused unless a second one is allowed.
    "reattach": {"tcp": True, "openocd": ["sim.cpu configure -gdb-max-connections 2"], "commands": LOAD + ["break ldr_first", "continue", "set var counter = 1234",
                                     "set var table[0] = 0xcafe", "detach", "@reattach", "print counter",
                                     "print/x table[0]", "x/2xw &counter"],
                 # qorstub connects with a reset, openocd halts where the core is: only the
                 # frame shown on connecting differs.
                 "drop": [r"^<signal handler called>$", r"^ldr_first \(\) at ", r"^28\t"],
                 "expect": [r"^\$\d+ = 1234$"]},
    # Break- and watchpoints on the program in flash, where comparators serve both kinds of
    # break, and in RAM, where a Z0 becomes a BKPT and a Z1 a comparator (FPB revision 2).
    "flash_breaks": {"flash": True, "elf": "parity_flash.elf", "skip_until": r"^Breakpoint 1 at ",
                     "openocd": ["gdb_breakpoint_override hard"],
                     "commands": FLASH_START + ["break tick", "continue", "print $pc", "continue", "delete",
                                                "hbreak ldr_first", "continue", "print $pc", "continue",
                                                "print $pc"]},
    "ram_breaks": {"commands": LOAD + ["break tick", "continue", "delete", "hbreak ldr_first", "continue",
                                       "print $pc", "continue", "print hits"]},
    "watches": {"flash": True, "elf": "parity_flash.elf", "skip_until": r"^Breakpoint 1 at ",
                     "openocd": ["gdb_breakpoint_override hard"],
                "commands": FLASH_START + ["set var loops = 0", "set var hits = 0", "watch loops", "continue",
                                           "continue", "delete", "rwatch mode", "continue", "print $pc",
                                           "delete", "awatch hits", "continue", "continue", "delete"]},
    # A watch on a 16-byte array takes one comparator over all of it: the loop writes only
    # the last element, so the stop comes from the watch, before the marker's break.
    "watch_array": {"elf": "watch.elf",
                    "commands": LOAD + ["break marker", "continue", "watch quad", "continue", "print $pc",
                                        "print quad[3]", "delete"],
                    "expect": [r"^Hardware watchpoint 2: quad$", r"^New value = \{0, 0, 0, 2\}$"]},
    # A semihosting program's console text, host file and exit: qorstub serves it through
    # its local back end, openocd through its own semihosting, each switched on by its own
    # monitor command; the stop after the exit request is reported differently by each.
    "semihosting": {"tcp": True, "elf": "../semihost/semi_demo_ram.elf", "semihosting": True,
                    "host_files": ["semi_demo.txt"],
                    "server_commands": {"qorstub": ["monitor semihosting ena"],
                                        "openocd": ["monitor arm semihosting enable"]},
                    "commands": LOAD + ["@server", "continue", "print status"],
                    # Each server halts the core in its own way on connecting, and words
                    # its monitor reply in its own way.
                    "skip_until": r"^Loading section ",
                    "drop": [r"^Semihosting enabled\.$", r"^semihosting is enabled$", r"^$"],
                    "normalise": [(r"^Program received signal SIG\w+, .*$", "Program received signal <signal>")],
                    "expect": [r"^\$1 = 0$"]},
    # Inferior calls: GDB saves every register, writes the 1-byte special registers back
    # with P, and restores them all after the call; nothing may differ from before. The
    # special registers hold values other than their reset's (interrupts masked, a priority
    # boost, unprivileged thread mode on the main stack), written with P before the calls.
    "inferior_call": {"commands": LOAD + ["break tick", "continue"] + SPECIAL_SETS +
                                  [CALL_REGS, "print recurse(3)", CALL_REGS, "print recurse(0)", CALL_REGS],
                      # Only the hex column: the two descriptions give registers other types.
                      "normalise": [(r"^(\w+ +0x[0-9a-f]+) +.*$", r"\1")],
                      "expect": [r"^\$1 = 7$", r"^\$2 = 1$", r"^primask +0x1$", r"^basepri +0x20$",
                                 r"^faultmask +0x1$", r"^control +0x1$"],
                      "same_blocks": r"^(r\d+|sp|lr|pc|primask|basepri|faultmask|control) "},
    # A program already in flash and nothing loaded: run resets through the vector table and
    # the reset handler's copy of .data takes place; a monitor reset does it again. Its
    # initial SP is the end of RAM (0x20020000), which a restart must accept.
    "flash_run": {"flash": True, "elf": BOOT, "openocd": ["gdb_breakpoint_override hard"],
                  "skip_until": r"^Breakpoint 1 at ",
                  "server_commands": {"qorstub": ["monitor reset"], "openocd": ["monitor reset halt"]},
                  "commands": ["break main", "run", "print scale", "print f(3)", "set var rounds = 5", "@server",
                               "maint flush register-cache", "info registers sp pc", "continue", "print $pc", "print scale", "print rounds", "print f(2)"],
                  "drop": RESET_TEXTS + [r"^Starting program: "],
                  "expect": [r"^Breakpoint 1, main \(\) at ", r"^\$2 = 10$", r"^\$5 = 0$", r"^sp +0x20020000 "]},
    # Memory outside flash and RAM: the system control space and a peripheral, with GDB's
    # default memory settings.
    "scs_and_peripheral": {"flash": True, "elf": BOOT, "skip_until": r"^0xe000ed00:",
                           "commands": ["x/xw 0xE000ED00", "x/4xw 0x40000000", "set var *(unsigned *)0x40000008 = 0x5a",
                                        "x/xw 0x40000008", "print/x *(unsigned *)0xE000ED08"],
                           "expect": [r"^0xe000ed00:\s+0x410fc241$", r"^0x40000000:\s+0x00000005\s+0x0000000b"]},
    # GDB programs flash through vFlash with the part's own regions and its default driver
    # search; what lands in flash must be the ELF's bytes, and the program then runs.
    "load_flash": {"qorstub_only": True, "flash": True, "flash_from": "parity_flash.elf", "elf": BOOT,
                   "regions": True,
                   "commands": ["load", "break main", "continue", "print scale", "print f(4)"],
                   "expect": [r"^Loading section \.text, size 0x[0-9a-f]+ lma 0x0$", r"^Breakpoint 1, main \(\)",
                              r"^\$1 = 3$", r"^\$2 = 13$"],
                   "refuse": r"error|failed|Cannot access", "check_flash": True},
    "bad_reset_vector": bad_vectors(4, 0x00000100, r"Ec\(10\)\. Reset vector",
                                    r"reset vector 0x00000100 \(word 1\) lacks the Thumb bit"),
    "bad_initial_sp": bad_vectors(0, 0x30000000, r"Ec\(09\)\. Initial SP",
                                  r"initial SP 0x30000000 \(word 0\) is outside RAM"),
    # Twenty connections with GDB's default time-outs while the machine is busy.
    "connect_under_load": {"flash": True, "elf": BOOT, "connects": 20, "busy_per_core": 2,
                           "commands": ["x/xw 0xE000ED00", "detach"],
                           "expect": [r"^0xe000ed00:\s+0x410fc241$"],
                           "refuse": r"Remote replied unexpectedly|Ignoring packet error|Timed out|"
                                     r"Remote connection closed|Remote communication error|Cannot access"},
}
