# The trace prolog of pltool: what turns a connected Cortex-M core into an SWO trace
# source.  Objects over the core's SCS, ITM, DWT, TPIU and ETM blocks, the search for an
# SWO baud rate that both the TPIU and the probe can make, the programming of a trace
# job, the `swo` object through which trace is started, read and spooled, and the
# display of trace files.  Loading it only defines values.

set _tp []        # this prolog's own helpers

set trace_calc FALSE
set swo NULL

# the CoreSight lock access value that opens a unit's registers to writes
set _tp.unlock_key 0xC5ACCE55

#----------------------------------------------------------------------------
# Register blocks of a core: the blocks and fields that the architecture modules gave it
#----------------------------------------------------------------------------

set _tp.block [core, name]:{
    if (core == NULL) {NULL} {if (inenv core.reg name!) {core.reg.(name)} {NULL}!}!
}
set _tp.fld [core, block, regname]:{
    .flds = core_fields block core!;
    if (flds == NULL) {NULL} {if (inenv flds regname!) {flds.(regname)} {NULL}!}!
}
# a register of a block, known from the block's definitions (the register directories
# answer for any name)
set _tp.hasreg [core, block, regname]:{
    if (core == NULL) {FALSE} {
        if (inenv core.regdef block!) {inenv core.regdef.(block) regname!} {FALSE}!
    }!
}
set _tp.names [core]:{ if (core == NULL) {<>} {domain core.reg!}! }
set _tp.int [v]:{ (typeof v!) == type_int }
# an integer at least 0 (the operators evaluate both sides, so the test is nested)
set _tp.nonneg [v]:{ if (_tp.int v!) {v ge 0} {FALSE}! }
set _tp.positive [v]:{ if (_tp.int v!) {v gt 0} {FALSE}! }
# a trace job's entry, NULL when the job or the entry is missing
set _tp.jobval [job, key]:{
    if (job == NULL) {NULL} {
        if ((typeof job!) == type_dir) {if (inenv job key!) {job.(key)} {NULL}!} {NULL}!
    }!
}
set _tp.jobint [job, key]:{
    .v = _tp.jobval job key!;
    if (_tp.int v!) {v} {0}!
}
# a value from the command-line options, when there are any
set _tp.optval [name]:{
    if (ifdef "opt"!) {if (inenv opt name!) {opt.(name)} {NULL}!} {NULL}!
}
set _tp.curcore []:{ if (ifdef "core"!) {core} {NULL}! }

# "<label> 0x<value>:" and the register's fields
set _tp.showreg [label, val, flds]:{
    if (val == NULL) {errorf "Can't read %s - %s" <label, whystr!>!; FALSE} {
        printf "%s 0x%X:\n" <label, val>!;
        if (flds != NULL) {showfields flds val!} {NULL}!;
        TRUE
    }!
}
set _tp.showblockreg [core, block, regname, label]:{
    .regs = _tp.block core block!;
    if (_tp.hasreg core block regname!) {
        _tp.showreg label regs.(regname) (_tp.fld core block regname!)!
    } {errorf "%s not yet defined in core: only %v" <block, _tp.names core!>!; FALSE}!
}

#----------------------------------------------------------------------------
# Register objects of a core
#----------------------------------------------------------------------------

# One register object over the core's block of that name: `show`, the block's own
# commands and `reg`.  Each command is <name, help, function of the core and the block's
# registers>, bound to both.  Without the block: a directory of only the `missing` entry
# (after a message) when one is named, else an empty directory.
set _tp.regobj [core, block, missing, showhelp, cmds]:{
    .regs = _tp.block core block!;
    if (regs == NULL) {
        if (missing == NULL) {[]} {
            errorf "%s not yet defined in core: only %v" <block, _tp.names core!>!;
            [(missing) = TRUE]
        }!
    } {
        .obj = [show = [_help = showhelp]::(([regs]:{ printregs regs! }) regs)];
        for cmds [c]:{ obj.(c.0) = [_help = c.1]::((c.2) core regs) }!;
        obj.reg = regs;
        obj
    }!
}
set scs_obj [core]:{
    _tp.regobj core "SCS" "no_scs" "- show value of scs registers" <
        <"control", "- show trace control register", [core, regs]:{
            _tp.showblockreg core "SCS" "DEMCR" "DEMCR"!;
            _tp.showblockreg core "SCS" "DHCSR" "DHCSR"!
        }>
    >!
}
set itm_obj [core]:{
    _tp.regobj core "ITM" "no_itm" "- show value of ITM registers" <
        <"control", "- show trace control register", [core, regs]:{
            _tp.showblockreg core "ITM" "TCR" "ITM_TCR"!
        }>
    >!
}
set dwt_obj [core]:{
    _tp.regobj core "DWT" NULL "- show value of DWT registers" <
        <"control", "- show watch and trace control register", [core, regs]:{
            _tp.showblockreg core "DWT" "CTRL" "DWT_CTRL"!
        }>,
        <"fns", "- show comparitor functions defined", [core, regs]:{
            for <0, 1, 2, 3> [n]:{
                .nm = strf "FUNCTION%d" <n>!;
                if (_tp.hasreg core "DWT" nm!) {_tp.showblockreg core "DWT" nm (strf "DWT_%s" <nm>!)!} {NULL}!
            }!;
            TRUE
        }>
    >!
}
set tpiu_obj [core]:{
    _tp.regobj core "TPIU" NULL "- show value of TPIU registers" <
        <"info", "- show field information from TPIU", [core, regs]:{
            _tp.showblockreg core "TPIU" "SPPR" "TPIU_SPPR"!;
            _tp.showblockreg core "TPIU" "DEVID" "DEVID"!
        }>
    >!
}
set etm_obj [core]:{
    _tp.regobj core "ETM" NULL "- show value of ETM registers" <
        <"programming", "<bool> - enable/disable ETM programming", [core, regs, enable]:{
            etm_programming regs enable!
        }>,
        <"power", "<bool> - turn ETM power on or off", [core, regs, enable]:{ etm_power regs enable! }>
    >!
}
set givearch [core]:{
    if ((read_arch core!) == TRUE) {
        core.tracejob = core_trace_getjob core!;
        core.itm = itm_obj core!;
        core.dwt = dwt_obj core!;
        core.tpiu = tpiu_obj core!;
        core.scs = scs_obj core!;
        core.etm = etm_obj core!;
        TRUE
    } {FALSE}!
}

#----------------------------------------------------------------------------
# Register reports
#----------------------------------------------------------------------------

set archcorereg_addr [core, block, regname]:{
    if (core == NULL) {NULL} {
        .base = core_regbase block core!;
        if (base == NULL or not (inenv core.regdef block!)) {NULL} {
            .defs = core.regdef.(block);
            if (inenv defs regname!) {base + defs.(regname).0} {NULL}!
        }!
    }!
}
set archcorereg [core, block, regname]:{
    .regs = _tp.block core block!;
    if (regs == NULL) {
        errorf "%s not yet defined in core: only %v" <block, _tp.names core!>!; FALSE
    } {
        if (not (_tp.hasreg core block regname!)) {printf "%5s Register unknown\n" <regname>!; FALSE} {
            .val = regs.(regname);
            if (val == NULL) {printf "%5s Unknown value\n" <regname>!; FALSE} {
                printf "%08X %s.%s: 0x%X\n" <archcorereg_addr core block regname!, block, regname, val>!;
                .flds = _tp.fld core block regname!;
                if (flds == NULL) {
                    printf "Register field definitions for %s unavailable\n" <regname>!
                } {showfields flds val!}!;
                TRUE
            }!
        }!
    }!
}
set coretraceregs [core]:{
    archcorereg core "SCS" "DEMCR"!;
    archcorereg core "DWT" "CTRL"!;
    archcorereg core "ITM" "TCR"!;
    archcorereg core "ITM" "TER0"!;
    archcorereg core "DWT" "CYCCNT"!;
    archcorereg core "TPIU" "DEVID"!;
    archcorereg core "TPIU" "ACPR"!;
    .tpiu = _tp.block core "TPIU"!;
    .acpr = if (_tp.hasreg core "TPIU" "ACPR"!) {tpiu.ACPR} {NULL}!;
    if (acpr != NULL) {
        .cdiv = (acpr _bitand_ 0xFFF) + 1;
        .cpu = _tp.optval "cpufreq"!;
        if (_tp.positive cpu!) {
            printf "TRACECLK = %d/%d = %d bps\n" <cpu, cdiv, cpu / cdiv>!
        } {printf "TRACECLK = <TRACECLKIN=CPUClock?>/%d bps\n" <cdiv>!}!
    } {NULL}!;
    archcorereg core "TPIU" "SPPR"!;
    # two chip-specific words: the trace clock divider and the debug MCU control register
    for < <0x400000E4, "TRACECLKDIV">, <0xE0042004, "DBGMCU_CR"> > [w]:{
        .v = core.rd32 w.0!;
        if (v != NULL) {printf "%17s: 0x%X\n" <strf "%08X %s" <w.0, w.1>!, v>!} {NULL}!
    }!;
    TRUE
}
set getarch [_help = "- try to add architecture-depdendent peripherals to core"]::([]:{
    if ((_tp.curcore!) == NULL and (ifdef "conn_main"!) and (ifdef "opt"!)) {conn_main opt!} {NULL}!;
    .c = _tp.curcore!;
    if (c == NULL) {errorf "bus object unset - core not claimed yet?" <>!; FALSE} {givearch c!}!
})
set archreg [block, regname]:{ archcorereg (_tp.curcore!) block regname! }
set traceregs [_help = "- print core registers defining a trace job"]::([]:{
    if (getarch!) {coretraceregs (_tp.curcore!)!} {FALSE}!
})

#----------------------------------------------------------------------------
# ETM control
#----------------------------------------------------------------------------

# writes ETMCR and checks that the bits under mask read back as want
set _tp.etmcr_set [etm, newval, mask, want]:{
    etm.ETMCR = newval;
    .rb = etm.ETMCR;
    .ok = if (rb == NULL) {FALSE} {(rb _bitand_ mask) == want}!;
    if (ok) {TRUE} {
        errorf "Setting ETMCR to 0x%08X failed - read back %v" <newval, rb>!; FALSE
    }!
}
set etm_programming [etm, enable]:{
    .cr = if (etm == NULL) {NULL} {etm.ETMCR}!;
    if (cr == NULL) {errorf "Can't read ETMCR - %s" <whystr!>!; FALSE} {
        if ((cr _bitand_ 0x400) == 0) {
            if (enable) {_tp.etmcr_set etm (cr _bitor_ 0x400) 0x400 0x400!} {TRUE}!
        } {
            if (enable) {TRUE} {_tp.etmcr_set etm (cr _bitand_ (_bitnot_ 0x400)) 0x400 0!}!
        }!
    }!
}
set etm_power [etm, enable]:{
    # a block with a power-down control register answers for it
    .pdcr = if (etm == NULL) {NULL} {etm.ETMPDCR}!;
    if (pdcr != NULL) {etm.ETMPDCR = if (enable) {0x8} {0x0}!} {NULL}!;
    .cr = if (etm == NULL) {NULL} {etm.ETMCR}!;
    if (cr == NULL) {errorf "Can't read ETMCR - %s" <whystr!>!; FALSE} {
        if ((cr _bitand_ 1) == 0) {
            if (enable) {TRUE} {_tp.etmcr_set etm (cr _bitor_ 1) 1 1!}!
        } {
            if (enable) {_tp.etmcr_set etm (cr _bitand_ (_bitnot_ 1)) 1 0!} {TRUE}!
        }!
    }!
}

#----------------------------------------------------------------------------
# CMSIS-DAP SWO through the probe server
#----------------------------------------------------------------------------

set _tp.capmsg [n]:{ if (n == 0) {"inactive"} {"active"}! }
set _tp.bitmsg [n]:{ if (n == 0) {"unset"} {"set"}! }
set field_SWO [
    STATUS = [CAPTURE = <0, 1, _tp.capmsg>, ERROR = <6, 1, _tp.bitmsg>, OVERRUN = <7, 1, _tp.bitmsg>]
]
set _tp.ok [res]:{ res != NULL and res != FALSE }

set swo_cmsis_disable [_help = "<probe> - disable SWO for probe"]::([probe]:{
    .m = pl.swv_mode probe 0!;
    .t = pl.swv_transport probe 0!;
    (_tp.ok m!) and (_tp.ok t!)
})
set swo_cmsis_configure [_help = "<probe> <baud> <@set_baud> <tport> - set clock and start(tport=1,2)/stop(0) SWO tracing"]::([probe, baud, setter, transport]:{
    if (transport == 0 or transport == NULL) {swo_cmsis_disable probe!} {
        .fail = ([probe, msg, arg]:{ errorf msg <arg>!; why!; swo_cmsis_disable probe!; FALSE }) probe;
        if (not (_tp.ok (pl.swv_mode probe 1!)!)) {fail "Failed to set SWO baudrate %d:" 1!} {
            if (not (_tp.ok (pl.swv_transport probe transport!)!)) {
                fail "Failed to set SWO transport %d:" transport!
            } {
                .got = pl.swv_baudrate probe baud!;
                if (got == NULL) {fail "Failed to set SWO baudrate to %d:" baud!} {
                    if (setter != NULL) {setter got!} {NULL}!;
                    TRUE
                }!
            }!
        }!
    }!
})
set swo_control [probe, start]:{
    if (_tp.ok (pl.swv_control probe (if (start) {1} {0}!)!)!) {TRUE} {
        errorf "Failed to %s SWO tracing:" <if (start) {"start"} {"stop"}!>!;
        why!;
        FALSE
    }!
}
set swo_cmsis_status [core]:{
    if (core == NULL) {NULL} {
        if (core.lock!) {
            .st = pl.swv_status core.probeno!;
            core.unlock!;
            st
        } {NULL}!
    }!
}
set swo_showstatus [core]:{
    .st = swo_cmsis_status core!;
    if (st == NULL) {errorf "Failed to read SWO status:" <>!; why!; FALSE} {
        printf "SWO swo status 0x%X (%s) bytes %d\n" <st.0, fielddef_str "=" ", " field_SWO.STATUS st.0!, st.1>!;
        TRUE
    }!
}
set swo_cmsis_data [probe, maxlen]:{
    .d = pl.swv_data probe maxlen!;
    if (d == NULL) {errorf "Failed to read SWO trace data:" <>!; why!} {NULL}!;
    d
}
set swo_trace_regs [core]:{
    if ((_tp.block core "SCS"!) == NULL) {
        errorf "System control space not found - Cortex registers undeclared?" <>!; FALSE
    } {
        if (core.lock!) {
            for < <"SCS", "DEMCR", "DEMCR">, <"ITM", "LSR", "ITM_LSR">, <"ITM", "TCR", "ITM_TCR">,
                 <"ITM", "TER0", "ITM_TER0">, <"TPIU", "DEVID", "TPIU_DEVID">, <"TPIU", "SPPR", "TPIU_SPPR">,
                 <"TPIU", "FFCR", "TPIU_FFCR">, <"TPIU", "ACPR", "TPIU_ACPR">, <"DWT", "CTRL", "DWT_CTRL"> > [r]:{
                .regs = _tp.block core r.0!;
                if (_tp.hasreg core r.0 r.1!) {
                    .v = regs.(r.1);
                    if (v == NULL) {printf "%22s unreadable\n" <r.2>!} {printf "%22s 0x%X\n" <r.2, v>!}!
                } {NULL}!
            }!;
            core.unlock!;
            TRUE
        } {errorf "Couldn't lock server to read trace registers %s" <whystr!>!; FALSE}!
    }!
}
set probe_has_swo_serv [probe]:{
    vprintf "Checking probe capabilities for SWO UART\n" <>!;
    .caps = getcaps (pl.capabilities probe!)!;
    .swo_uart = if (caps == NULL) {why!; FALSE} {caps.SWO_UART == TRUE}!;
    if (swo_uart) {TRUE} {
        errorf "Hollin probe %d does not support SWO trace generation" <probe>!;
        FALSE
    }!
}
set probe_has_swo_hid [probe]:{ TRUE }

#----------------------------------------------------------------------------
# Spooling: the output opened by name, a tap and the backend's spool command
#----------------------------------------------------------------------------

# an output or control stream that does not open fails the spool, and its message is the
# last error (the command line's exit code)
set _tp.openfail [msg]:{ errorf "%s" <msg>!; errset msg!; FALSE }
set _tp.spool [spoolfn, what, backend, pcol, probe, file, tap, vline]:{
    .res = with_stream (([spoolfn, what, backend, pcol, probe, file, tap, vline, strm]:{
        printf "Writing %s to %v\n" <what, file>!;
        vprintf "%s" <vline>!;
        .ok = spoolfn backend tap pcol probe strm!;
        if (ok == TRUE) {TRUE} {why!; FALSE}!
    }) spoolfn what backend pcol probe file tap vline) "w" file!;
    if (res == NULL) {_tp.openfail (strf "can't open stream '%s' for writing" <file>!)!} {res}!
}
set stream_spoolwait [spoolfn, what, backend, pcol, probe, duration, file]:{
    _tp.spool spoolfn what backend pcol probe file (stream.tap.wait_ms duration!)
        (strf "Spooling %s for %d ms from probe %v\n" <what, duration, probe>!)!
}
set stream_spoolgo [spoolfn, what, backend, pcol, probe, file]:{
    _tp.spool spoolfn what backend pcol probe file (stream.tap.on!)
        (strf "Spooling %s from probe %v continuously\n" <what, probe>!)!
}
set stream_spoolrun [spoolfn, what, backend, pcol, probe, file]:{
    _tp.spool spoolfn what backend pcol probe file (stream.tap.noflow!)
        (strf "Spooling %s from probe %v until trace pauses\n" <what, probe>!)!
}
set stream_spoolsrv [spoolfn, what, backend, pcol, probe, ctrl, file]:{
    .res = with_stream (([spoolfn, what, backend, pcol, probe, ctrl, file, cstrm]:{
        vprintf "Reading control data from %v\n" <ctrl>!;
        _tp.spool spoolfn what backend pcol probe file (stream.tap.cmdctrl cstrm!)
            (strf "Spooling %s from probe %v with control connection\n" <what, probe>!)!
    }) spoolfn what backend pcol probe ctrl file) "rw" ctrl!;
    if (res == NULL) {_tp.openfail (strf "can't open stream '%s' as control source" <ctrl>!)!} {res}!
}
set stream_period [backend, probe, duration]:{
    vprintf "Measuring ave period of trace bursts on probe %v over %dms\n" <probe, duration>!;
    stream.period backend probe duration!
}

set _tp.spooltable [spoolfn, what]:{[
    go = stream_spoolgo spoolfn what,
    wait = stream_spoolwait spoolfn what,
    run = stream_spoolrun spoolfn what,
    srv = stream_spoolsrv spoolfn what
]}
set spool_swo _tp.spooltable stream.tspool "trace data"!
set spool_analog _tp.spooltable stream.aspool "analog samples"!
set spool_swo_alog _tp.spooltable stream.atspool "trace and analog data"!

#----------------------------------------------------------------------------
# The `swo` object: the union of the port's spool commands, the probe's SWO control
# and the core's trace registers
#----------------------------------------------------------------------------

set swo_port_cmd [backend, port]:{[
    spoolwait = [_help = "<time> <file> - write trace data to file for <time>ms"]::(
        spool_swo.wait backend protocol.swobin port),
    spoolrun = [_help = "<file> - write trace data to file until writing ceases"]::(
        spool_swo.run backend protocol.swobin port),
    spoolsrv = [_help = "<ctrl> <file> - write trace data controlled by <ctrl> stream"]::(
        spool_swo.srv backend protocol.swobin port),
    period = [_help = "<time> - return ave trace burst rate period (ms)"]::(stream_period backend port)
]}
set swo_cmsis_cmd [core, probe, pair, transport]:{[
    start = [_help = "- start SWO tracing"]::(([probe]:{ swo_control probe TRUE! }) probe),
    stop = [_help = "- stop SWO tracing"]::(([probe]:{ swo_control probe FALSE! }) probe),
    data = [_help = "<maxbytes> - return trace data read"]::(swo_cmsis_data probe),
    state = [_help = "- show status of trace read"]::(([core]:{ swo_showstatus core! }) core),
    status = [_help = "- return <status,bytestoread> for trace read"]::(([core]:{ swo_cmsis_status core! }) core),
    disable = [_help = "- disable SWO"]::(([probe]:{ swo_cmsis_disable probe! }) probe),
    enable = [_help = strf "- re-enable SWO clock at %d prescaled by %d" <pair.0, pair.1>!]::(
        ([probe, pair, transport]:{ swo_cmsis_configure probe pair.0 NULL transport! }) probe pair transport)
]}
set swo_no_stop [port]:{[
    start = [_help = "- start SWO tracing"]::(([port]:{
        printf "Trace start - unimplemented on trace port %d\n" <port>!; TRUE
    }) port),
    stop = [_help = "- stop SWO tracing"]::(([port]:{
        printf "Trace stop - unimplemented on trace port %d\n" <port>!; TRUE
    }) port)
]}
set swo_mem_cmd [core]:{[
    traceregs = [_help = "- print selection of trace-relevant registers"]::(([core]:{ swo_trace_regs core! }) core),
    core = core
]}
set _tp.union [dirs]:{
    .u = [];
    for dirs [d]:{ forall d [v, n]:{ u.(n) = v }! }!;
    u
}

set probe_has_swo [hollinserv = probe_has_swo_serv, bralthid = probe_has_swo_hid]

#----------------------------------------------------------------------------
# Opening SWO: the backend's port, the probe's SWO clock and the TPIU prescaler
#----------------------------------------------------------------------------

set get_spooler [name]:{
    .known = if ((typeof name!) == type_str) {inenv spooler name!} {FALSE}!;
    if (known) {spooler.(name)} {errorf "streaming backend %s is unknown" <strf "%v" <name>!>!; NULL}!
}
set _tp.backendname [ptype]:{
    if ((typeof ptype!) == type_dir) {if (inenv ptype "backend"!) {ptype.backend} {NULL}!} {NULL}!
}
set stream_be_open [ptype, port]:{
    .bename = _tp.backendname ptype!;
    .be = get_spooler bename!;
    if (be == NULL) {NULL} {
        .pname = if (inenv ptype "streamport"!) {ptype.streamport ptype port!} {port}!;
        vprintf "Open SWO %s trace port %v\n" <bename, pname>!;
        .p = stream.open be pname!;
        if (p == NULL) {errorf "streaming %s port %v couldn't be opened - %s" <bename, pname, whystr!>!} {NULL}!;
        p
    }!
}
set _tp.acpr_set [core, prescaler]:{
    .tpiu = _tp.block core "TPIU"!;
    if (_tp.hasreg core "TPIU" "ACPR"!) {
        tpiu.ACPR = prescaler;
        .rb = tpiu.ACPR;
        if (rb != prescaler) {errorf "Setting TPIU_ACPR to %d failed - read back %v" <prescaler, rb>!} {NULL}!;
        TRUE
    } {FALSE}!
}
set swo_open_srv [backend, probe, port, pair, transport, core]:{
    if (not (probe_has_swo_serv probe!)) {NULL} {
        vprintf "Ensure trace probe %d SWO trace is disabled\n" <probe>!;
        if (not (swo_cmsis_disable probe!)) {errorf "Failed to un-configure SWO:" <>!; why!; NULL} {
            vprintf "Enable CMSIS-DAP trace probe %d SWO trace and set SWO baud rate to %dHz (to match TPIU_clk/%d)\n"
                <probe, pair.0, pair.1 + 1>!;
            if (not (swo_cmsis_configure probe pair.0 NULL transport!)) {
                errorf "Failed to configure SWO:" <>!; why!; NULL
            } {
                _tp.acpr_set core pair.1!;
                printf "SWO clocked at %d with TPIU prescaler %d\n" <pair.0, pair.1>!;
                _tp.union <swo_port_cmd backend port!, swo_cmsis_cmd core probe pair transport!, swo_mem_cmd core!>!
            }!
        }!
    }!
}
set swo_open_hid [backend, probe, port, pair, transport, core]:{
    vprintf "Enable Bralt HID trace probe %v SWO trace and set probe SWO baud rate to %dHz (to match TPIU_clk/%d)\n"
        <port, pair.0, pair.1 + 1>!;
    .got = stream.baudset backend port pair.0!;
    if (got == NULL) {errorf "Failed to set baud rate for Bralt HID SWO - %s" <whystr!>!; NULL} {
        _tp.acpr_set core pair.1!;
        printf "Bralt HID probe SWO clock set at %d (requested %d) to match TPIU prescaler %d (div-1)\n"
            <got, pair.0, pair.1>!;
        _tp.union <swo_port_cmd backend port!, swo_no_stop port!, swo_mem_cmd core!>!
    }!
}
set swo_open [hollinserv = swo_open_srv, bralthid = swo_open_hid]

#----------------------------------------------------------------------------
# SWO link speed: a rate the TPIU makes from its clock that the probe reads within 3 %
#----------------------------------------------------------------------------

set divmax1 [x, y]:{ .q = x / y; if (q == 0) {1} {q}! }
set divceil [x, y]:{ (x + y - 1) / y }
set _tp.abs [x]:{ if (x lt 0) {0 - x} {x}! }
set _tp.calc [fmt, args]:{ if (trace_calc == TRUE) {printfd ""+"calc: "+(fmt) args!} {NULL}! }
# the largest value the TPIU's asynchronous clock prescaler holds
set _tp.acpr_max 0x1FFF

set match_link_baud [maxbaud, base, probehz]:{
    if (not (_tp.positive probehz!)) {errorf "probe clock speed given as %v" <probehz>!; NULL} {
    if (not (_tp.positive base!)) {errorf "base clock speed given as %v" <base>!; NULL} {
        .tol = probehz * 3 / 100;
        .d = divmax1 base probehz!;
        .last = divceil base probehz!;
        .found = NULL;
        .tpiuhz = 0;
        while {found == NULL and d le last} {
            tpiuhz = base / d;
            _tp.calc "TPIU %d/%d = %d against probe %d (tolerance %d)\n" <base, d, tpiuhz, probehz, tol>!;
            if ((_tp.abs (probehz - tpiuhz)!) le tol and tpiuhz le maxbaud) {found = tpiuhz} {d = d + 1}!
        }!;
        found
    }!}!
}
# <TPIU Hz found, TPIU divisor - 1, probe Hz, probe divisor>, or NULL
set calculateBaudToUse [ptype, base]:{
    .probemax = ptype.clock / 16;
    .pdiv = if (base lt probemax) {divceil probemax base!} {1}!;
    .found = NULL;
    .probehz = 0;
    while {found == NULL and pdiv lt ptype.maxdiv} {
        probehz = probemax / pdiv;
        _tp.calc "probe %d/%d = %d\n" <probemax, pdiv, probehz>!;
        found = match_link_baud ptype.maxbaud base probehz!;
        if (found == NULL) {pdiv = pdiv + 1} {NULL}!
    }!;
    # the divisor that gives exactly the rate found
    if (found == NULL) {NULL} {<found, (divmax1 base found!) - 1, probehz, pdiv>}!
}
# a probe type's clock facts are usable numbers
set _tp.ptype_ok [ptype]:{
    if ((typeof ptype!) != type_dir) {FALSE} {
        if ((inenv ptype "clock"!) and (inenv ptype "maxbaud"!) and (inenv ptype "maxdiv"!)) {
            (_tp.nonneg ptype.clock!) and (_tp.positive ptype.maxbaud!) and (_tp.positive ptype.maxdiv!)
        } {FALSE}!
    }!
}
set _tp.getbaud [ptype, swofreq, cpu]:{
    .maxbaud = ptype.maxbaud;
    if (swofreq == NULL) {
        if (ptype.clock == 0) {
            .div = if (cpu gt maxbaud) {divceil cpu maxbaud!} {1}!;
            vprintf "SWO link baud - fastest target rate %d/%d = %d (probe max baud %d)\n"
                <cpu, div, cpu / div, maxbaud>!;
            <cpu / div, div - 1>
        } {
            .calc = calculateBaudToUse ptype cpu!;
            if (calc == NULL) {
                vprintf "SWO Link baud - can't match target rate under %d using %d (max %d)\n"
                    <ptype.clock / 16, cpu, maxbaud>!;
                NULL
            } {
                vprintf "SWO link baud - can match target rate with %d/%d = %d (probe max baud %d)\n"
                    <cpu, calc.1 + 1, calc.0, maxbaud>!;
                <calc.0, calc.1>
            }!
        }!
    } {
        if (ptype.clock == 0) {
            .freq = if (swofreq gt maxbaud) {maxbaud} {swofreq}!;
            .div = if (freq le cpu) {cpu / freq} {1}!;
            vprintf "SWO Link baud - fastest under %d target rate %d/%d = %d (max %d)\n"
                <freq, cpu, div, cpu / div, maxbaud>!;
            <cpu / div, div - 1>
        } {
            .link = match_link_baud maxbaud cpu swofreq!;
            if (link == NULL) {
                vprintf "SWO Link baud - can't match target rate under %d using %d (max %d)\n" <swofreq, cpu, maxbaud>!;
                NULL
            } {
                .div = divmax1 cpu link!;
                vprintf "SWO Link baud - can match target rate under %d with %d/%d = %d (max %d)\n"
                    <swofreq, cpu, div, link, maxbaud>!;
                <link, div - 1>
            }!
        }!
    }!
}
set mcu_swo_getbaud [ptype, swofreq, cpu]:{
    if (not (_tp.positive cpu!)) {errorf "Target clock speed (--cpufreq) not provided" <>!; NULL} {
        if (not (_tp.ptype_ok ptype!)) {
            errorf "Probe type %v has no usable clock, maxdiv and maxbaud" <_tp.jobval ptype "name"!>!; NULL
        } {
            # a frequency that is no positive number asks for the fastest rate
            .freq = if (_tp.positive swofreq!) {swofreq} {NULL}!;
            .pair = _tp.getbaud ptype freq cpu!;
            .over = if (pair == NULL) {FALSE} {pair.1 gt _tp.acpr_max}!;
            if (over) {
                errorf "SWO link baud %d needs TPIU prescaler %d, above its limit %d" <pair.0, pair.1, _tp.acpr_max>!;
                NULL
            } {pair}!
        }!
    }!
}

#----------------------------------------------------------------------------
# Trace jobs: programming ITM, TPIU and DWT, reading a job back, closing it
#----------------------------------------------------------------------------

set _tp.units [core]:{
    <_tp.block core "ITM"!, _tp.block core "TPIU"!, _tp.block core "DWT"!>
}
set _tp.units_ok [core, units]:{
    if (units.0 == NULL or units.1 == NULL or units.2 == NULL) {
        .missing = if (units.0 == NULL) {"ITM"} {if (units.1 == NULL) {"TPIU"} {"DWT"}!}!;
        errorf "%s not yet defined in core: only %v" <missing, _tp.names core!>!;
        FALSE
    } {TRUE}!
}
# a DWT that can make the trace packets and cycle counts that a job needs
set _tp.supported [dwt]:{
    .ctrl = dwt.CTRL;
    if (ctrl == NULL) {errorf "Can't read DWT_CTRL - %s" <whystr!>!; FALSE} {
        .ok = TRUE;
        if ((ctrl _bitand_ 0x08000000) != 0) {
            errorf "Trace sampling and exception trace not supported" <>!; ok = FALSE
        } {NULL}!;
        if ((ctrl _bitand_ 0x02000000) != 0) {errorf "Cycle counter not supported" <>!; ok = FALSE} {NULL}!;
        ok
    }!
}
# writes a register and reports a value that does not read back
set _tp.setreg [regs, regname, label, val]:{
    regs.(regname) = val;
    .rb = regs.(regname);
    if (rb == NULL) {
        errorf "Setting %s to 0x%08X failed - can't read it back %s" <label, val, whystr!>!; FALSE
    } {
        if (rb != val) {errorf "Setting %s to 0x%08X failed - read back 0x%08X" <label, val, rb>!; FALSE} {TRUE}!
    }!
}
set _tp.ctrl_fields [core]:{
    .f = _tp.fld core "DWT" "CTRL"!;
    if (f == NULL) {[]} {f}!
}
set _tp.tcr_fields [core]:{
    .f = _tp.fld core "ITM" "TCR"!;
    if (f == NULL) {[]} {f}!
}
set _tp.flag [c]:{ if (c) {1} {0}! }
# Writes DWT_CTRL: <ctrl> (as read) with the named fields set to <fieldvals>; says what it
# wrote and complains when it does not read back.
set _tp.dwt_ctrl_set [core, dwt, ctrl, fieldvals]:{
    .ctrlf = _tp.ctrl_fields core!;
    .mv = fielddef_sum ctrlf fieldvals!;
    .newctrl = (ctrl _bitand_ (_bitnot_ mv.0)) _bitor_ mv.1;
    dwt.CTRL = newctrl;
    vprintf "Setting DWT_CTRL to 0x%08X %v\n" <newctrl, fielddef_str "=" ", " ctrlf newctrl!>!;
    .rb = dwt.CTRL;
    if (rb != newctrl) {
        errorf "Setting DWT_CTRL to 0x%08X failed - read back %v" <newctrl, if (rb == NULL) {"nothing"} {strf "0x%08X" <rb>!}!>!
    } {NULL}!
}

set core_trace_open [core, job, onopen]:{
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; FALSE} {
        .units = _tp.units core!;
        .itm = units.0; .tpiu = units.1; .dwt = units.2;
        .pcrate = _tp.jobval job "pcrate"!;
        .cntrate = _tp.jobval job "cntrate"!;
        .rate = if (pcrate == NULL) {cntrate} {pcrate}!;
        core.trace TRUE!;
        if (not (_tp.units_ok core units!)) {FALSE} {
        if (not (_tp.supported dwt!)) {FALSE} {
        if (not (core.lock!)) {errorf "Couldn't lock server to set up trace %s" <whystr!>!; FALSE} {
            .localts = _tp.jobint job "localts"!;
            .synctap = _tp.jobint job "synctap"!;
            .portmask = _tp.jobint job "portmask"!;
            itm.LAR = _tp.unlock_key;
            itm.TCR = 0;
            .tcrf = _tp.tcr_fields core!;
            .tcr = fielddef_val tcrf [ITMENA = 1, TSENA = _tp.flag (localts != 0)!, SYNCENA = _tp.flag (synctap != 0)!,
                                      TXENA = 1, SWOENA = 1, TSPrescale = localts,
                                      GTSFREQ = _tp.jobint job "globalts"!, TraceBusID = 1, BUSY = 0]!;
            vprintf "Setting ITM_TCR to 0x%08X %v ports 0x%X\n" <tcr, fielddef_str "=" ", " tcrf tcr!, portmask>!;
            _tp.setreg itm "TCR" "ITM_TCR" tcr!;
            itm.TER0 = portmask;
            itm.TPR = 0;
            tpiu.CSPSR = 0x00000001;     # port width 1
            tpiu.SPPR = 0x00000002;      # NRZ (UART)
            tpiu.FFCR = 0;               # no formatter
            .ctrl = dwt.CTRL;
            if (ctrl == NULL) {errorf "Can't read DWT_CTRL - %s" <whystr!>!} {
                _tp.dwt_ctrl_set core dwt ctrl [
                    SYNCTAP = synctap, CYCTAP = _tp.jobint job "cyctap"!, POSTINIT = 0,
                    POSTPRESET = if (_tp.nonneg rate!) {rate} {0}!, CYCCNTENA = 1,
                    PCSAMPLENA = _tp.flag (_tp.nonneg pcrate!)!,
                    CPIEVTENA = _tp.flag (_tp.nonneg cntrate!)!,
                    SLEEPEVTENA = 0, LSUEVTENA = 0, FOLDEVTENA = 0, EXCEVTENA = 0, EXCTRCENA = 0]!
            }!;
            if (onopen != NULL) {onopen core!} {NULL}!;
            core.unlock!;
            TRUE
        }!}!}!
    }!
}

set core_trace_getjob [core]:{
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; NULL} {
        .units = _tp.units core!;
        .itm = units.0; .tpiu = units.1; .dwt = units.2;
        if (not (_tp.units_ok core units!)) {NULL} {
        if (not (_tp.supported dwt!)) {NULL} {
        if (not (core.lock!)) {errorf "Couldn't lock server to read trace setup %s" <whystr!>!; NULL} {
            .tcr = itm.TCR; .ter = itm.TER0; .tpr = itm.TPR;
            .cspsr = tpiu.CSPSR; .sppr = tpiu.SPPR; .ctrl = dwt.CTRL;
            .job = NULL;
            if (tcr == NULL or ter == NULL or tpr == NULL or cspsr == NULL or sppr == NULL or ctrl == NULL) {
                errorf "error reading trace setup - %s" <whystr!>!
            } {
                .t = fielddef_get (_tp.tcr_fields core!) tcr!;
                .c = fielddef_get (_tp.ctrl_fields core!) ctrl!;
                if (t.ITMENA == 0) {printf "ITM not enabled (ITM.TCR.ITMENA is 0)\n" <>!} {NULL}!;
                if (t.TXENA == 0) {printf "H/W protocol packets not enabled (ITM.TCR.TXENA is 0)\n" <>!} {NULL}!;
                if (t.SWOENA == 0) {printf "No TPIU timestamp clock (ITM.TCR.SWOENA is 0)\n" <>!} {NULL}!;
                if (t.TraceBusID != 1) {printf "ITM trace bus not set (ITM.TCR.TraceBusID is %d)\n" <t.TraceBusID>!} {NULL}!;
                if (t.BUSY != 0) {printf "ITM is busy outputting (ITM.TCR.BUSY is %d)\n" <t.BUSY>!} {NULL}!;
                if ((tpr _bitand_ 1) != 0) {printf "ITM port is priviliged (ITM.TPR is %v)\n" <tpr>!} {NULL}!;
                if (cspsr != 1) {printf "TPIU width is not 1 bit (TPIU.TPIU_CSPSR is %v)\n" <cspsr>!} {NULL}!;
                if (sppr != 2) {printf "TPIU not in UART mode (TPIU.TPIU_SPPR is %v)\n" <sppr>!} {NULL}!;
                if (c.POSTINIT != 0) {printf "POSTINIT bit is set (DWT_CTRL.POSTINIT is %d)\n" <c.POSTINIT>!} {NULL}!;
                job = [synctap = c.SYNCTAP, cyctap = c.CYCTAP, localts = t.TSPrescale, globalts = t.GTSFREQ,
                       portmask = ter,
                       pcrate = if (c.PCSAMPLENA == 1) {c.POSTPRESET} {0}!,
                       cntrate = if (c.CPIEVTENA == 1) {c.POSTPRESET} {0}!];
                tpiu.FFCR = 0
            }!;
            core.unlock!;
            job
        }!}!}!
    }!
}

set core_trace_close [onclose, core]:{
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; FALSE} {
        .units = _tp.units core!;
        .itm = units.0; .dwt = units.2;
        if (not (_tp.units_ok core units!)) {FALSE} {
        if (not (core.lock!)) {errorf "Couldn't lock server to close trace %s" <whystr!>!; FALSE} {
            .ctrl = dwt.CTRL;
            .ok = FALSE;
            if (ctrl == NULL) {
                errorf "On closing can't acccess DWT_CTRL (0x%X) on target:" <core_regbase "DWT" core!>!;
                why!
            } {
                itm.LAR = _tp.unlock_key;
                itm.TCR = 0;
                _tp.dwt_ctrl_set core dwt ctrl [
                    SYNCTAP = 0, CYCTAP = 0, POSTINIT = 0, POSTPRESET = 0, CYCCNTENA = 0, PCSAMPLENA = 0,
                    EXCTRCENA = 0, CPIEVTENA = 0, EXCEVTENA = 0, SLEEPEVTENA = 0, LSUEVTENA = 0,
                    FOLDEVTENA = 0, CYCEVTENA = 0]!;
                ok = TRUE
            }!;
            core.unlock!;
            if (ok) {
                if (onclose != NULL) {onclose core!} {NULL}!;
                core.trace FALSE!;
                TRUE
            } {FALSE}!
        }!}!
    }!
}

#----------------------------------------------------------------------------
# Opening the SWO of a core and capturing its trace
#----------------------------------------------------------------------------

set mcu_swo_open [core, ptype, traceport, openport, swofreq, cpu, transport]:{
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; NULL} {
        .dwt = _tp.block core "DWT"!;
        if (_tp.hasreg core "DWT" "CYCCNT"!) {dwt.CYCCNT = 0} {NULL}!;
        if ((_tp.block core "TPIU"!) == NULL) {
            errorf "Probe %d AP %d does not have a TPIU available/powered" <core.probeno, core.index>!; NULL
        } {
        if ((_tp.block core "ITM"!) == NULL) {
            errorf "Probe %d AP %d does not have an ITM available/powered" <core.probeno, core.index>!; NULL
        } {
            .pair = mcu_swo_getbaud ptype swofreq cpu!;
            if (pair == NULL) {
                errorf "Probe %d AP %d - no appropriate probe baud rate to set" <core.probeno, core.index>!; NULL
            } {
                .bename = _tp.backendname ptype!;
                .be = get_spooler bename!;
                .opener = if (be == NULL) {NULL} {if (inenv swo_open bename!) {swo_open.(bename)} {NULL}!}!;
                if (opener == NULL) {NULL} {
                    .s = opener be core.probeno openport pair transport core!;
                    if (s != NULL) {
                        printf "Using %d baud SWO link to %dHz target over %s probe %v\n"
                            <pair.0, cpu, ptype.name, bename>!
                    } {NULL}!;
                    s
                }!
            }!
        }!}!
    }!
}

set swo_capture_start [core, traceport, openport, job, onopen, ptype, swofreq, cpu, transport]:{
    if (core == NULL) {errorf "bus object unset - apbus not claimed yet?" <>!; FALSE} {
        core.probe.ensure_open TRUE!;
        vprintf "Enable trace on target\n" <>!;
        core_trace core TRUE!;
        vprintf "Creating 'swo' command prefix\n" <>!;
        swo = mcu_swo_open core ptype traceport openport swofreq cpu transport!;
        if (swo == NULL) {FALSE} {
            vprintf "Starting SWO trace\n" <>!;
            if (core_trace_open core job onopen!) {
                printf "Cortex trace enabled - starting trace\n" <>!;
                if (swo.start!) {vprintf "Commands now available from 'swo'\n" <>!} {
                    errorf "Failed to start - dump of some registers:" <>!;
                    swo_trace_regs core!
                }!;
                TRUE
            } {
                # no trace job, so nothing to capture
                swo = NULL;
                FALSE
            }!
        }!
    }!
}
set swo_capture_stop [onclose]:{
    if (core_trace_close onclose (_tp.curcore!)!) {printf "Cortex trace complete - disabled\n" <>!; TRUE} {FALSE}!
}

#----------------------------------------------------------------------------
# Trace files: decoded packet by packet
#----------------------------------------------------------------------------

set tracefile_after [showdata, skip, file]:{
    .strm = if (file == "-" or file == "stdin:") {io.in} {
        if ((typeof file!) == type_str) {io.binfile file "r"!} {NULL}!
    }!;
    if (strm == NULL) {errorf "Can't open stream of trace data %v" <file>!; FALSE} {
        .n = if (_tp.int skip!) {skip} {0}!;
        while {n gt 0} {
            if ((io.getc strm!) == NULL) {n = 0} {n = n - 1}!
        }!;
        vprintf "%s: parsing stream %v\n" <codeid, strm>!;
        .res = stream.swvparse showdata strm!;
        if (strm != io.in) {io.close strm!} {NULL}!;
        res
    }!
}
set tracefile_fn [file]:{ tracefile_after TRUE 0 file! }
set tracefileq_fn [file]:{ tracefile_after FALSE 0 file! }
