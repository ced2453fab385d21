# The command-line prolog of pltool: the probe kinds that trace can come from, the SWO
# trace and analog sampling options, `main`, which runs what the options ask for, the
# numbered-line editor for probe-server scripts and the short commands of the console.
# Loading it defines values only; the console commands are entered into the root last.

#----------------------------------------------------------------------------
# Private helpers of this prolog
#----------------------------------------------------------------------------

set _cli []
# the root's directory copy, kept under a name of our own: the console's `new` clears the
# editor once the commands are entered
set _cli.copy new
# a closure that carries a help text, so that `help` and the option listing show it
set _cli.withhelp [help, fn]:{ closure FALSE [_help = help] fn! }
# diagnostics that carry their own line end, on the error stream
set _cli.eprintf [fmt, args]:{ io.fprintf io.err fmt args!; io.flush io.err!; NULL }
# a failed check prints its message; the running verdict goes on
set _cli.need [good, msg, ok]:{
    if (good) {ok} {errorf "%s" <msg>!; FALSE}!
}
# how many of the values are set (not NULL and not FALSE)
set _cli.count_set [vals]:{
    .n = 0;
    for vals [v]:{ if (v != NULL and v != FALSE) {n = n + 1} {NULL}! }!;
    n
}
# an int that asks for the CPU frequency to be measured
# (`and` and `or` evaluate both sides, so tests that need a value come first in an `if`)
set _cli.isauto [v]:{ if ((typeof v!) == type_int) {v le 0} {FALSE}! }
set _cli.positive [v]:{ if ((typeof v!) == type_int) {v gt 0} {FALSE}! }
# the spooler backend value a probe type streams through, NULL when there is none
set _cli.backend [pt]:{
    if (pt == NULL) {NULL} {
        if (inenv spooler pt.backend!) {spooler.(pt.backend)} {NULL}!
    }!
}
# a file on PLTOOL_PATH, NULL when it is not there
set _cli.onpath [name]:{ sys.shell.path sys.env.PLTOOL_PATH name! }
# whether a name is a folder, which holds no settings: the name of one followed by "/."
# opens as well, that of a file does not; the search that `sys.shell.path` makes for a
# name alone tries that open without blocking, and never opens a FIFO
set _cli.isfolder [path]:{ (sys.shell.path NULL ""+(path)+"/."!) != NULL }
# whether a settings or definition file can be read, without opening it to read: a FIFO's
# writer would hand its text to that open and leave none for the one that runs the file
set _cli.readable [path]:{
    if (_cli.isfolder path!) {FALSE} {(sys.shell.path NULL path!) != NULL}!
}
# runs a file of commands (a settings or definition file) found by its full name; the name
# is only ever a value (never part of a command line, where "$" and quotes would be read).
# The file is opened once, and what that open reads is what runs.
# A file that cannot be run fails the run: the error is reported and recorded, and FALSE
set _cli.runfile [path]:{
    .f = if (_cli.isfolder path!) {NULL} {io.file path "r"!}!;
    if (f == NULL) {
        .msg = strf "attempted execution of file \"%s\" failed" <path>!;
        errorf "%s" <msg>!;
        errset msg!;
        FALSE
    } {
        parse.exec NULL f!;
        io.close f!;
        TRUE
    }!
}

#----------------------------------------------------------------------------
# Probe definitions: the probe kinds that trace can come from, their streaming backend,
# how their trace port is named and the UART clock facts that limit their SWO baud rates
#----------------------------------------------------------------------------

set backend_hollinserv [
    backend = "hollinserv",
    streamport = [def, spec]:{ strf "/%s" <(if (spec == NULL) {""} {spec}!)>! }
]
set backend_bralthid [
    backend = "bralthid",
    streamport = [def, spec]:{
        strf "/0x%X:0x%X:0x%X/%s" <def.hidinfo.0, def.hidinfo.1, def.hidinfo.2,
                                   (if (spec == NULL) {":1"} {spec}!)>!
    }
]
set _cli.probedef_make [base, name, clock, maxdiv, maxbaud, hidinfo]:{
    .d = _cli.copy base!;
    .d.name = name;
    .d.clock = clock;
    .d.maxdiv = maxdiv;
    .d.maxbaud = maxbaud;
    if (hidinfo != NULL) {d.hidinfo = hidinfo} {NULL}!;
    d
}
set probedef []
set probedef.marl2 _cli.probedef_make backend_hollinserv "Marl2" 156000000 0xFFFF 10000000 NULL!
set probedef.marl2_hid _cli.probedef_make backend_bralthid "Marl2 (Bralt HID)" 156000000 0xFFFF 10000000 <0x1fc9, 0x0090, 0xffeb>!
set probedef.marl2_nb _cli.probedef_make backend_hollinserv "Marl2-NB" 204000000 0xFFFF 10000000 NULL!
set probedef.marl2_144 _cli.probedef_make backend_hollinserv "Marl2-144" 144000000 0xFFFF 10000000 NULL!
set probedef.tarnlinkplus _cli.probedef_make backend_hollinserv "Tarnlink+" 0 0xFFFF 50000000 NULL!
set probedef.kestrin _cli.probedef_make backend_hollinserv "Kestrin" 0 0xFFFF 9600000 NULL!
set probedef.kestrin_hid _cli.probedef_make backend_bralthid "Kestrin (Bralt HID)" 0 0xFFFF 9600000 <0x1fc9, 0x0143, 0xffeb>!

# a site's own definitions, in the same form, when the file is on the path
set _cli.probedefs_file _cli.onpath "probedefs.pl"!
if (_cli.probedefs_file != NULL) {_cli.runfile _cli.probedefs_file!} {NULL}!

#----------------------------------------------------------------------------
# Option parsers: each gets the option's name (for its messages), the name of the value
# it sets in `opt` and the argument text; TRUE accepts, FALSE fails option parsing
#----------------------------------------------------------------------------

set opt []
set optparse []

# the option as the user types it
set optusername [name]:{ if ((len name!) == 1) {""+"-"+(name)} {""+"--"+(name)}! }
# the names of a directory, each after a blank
set dirkeys [dir]:{
    .out = "";
    forall dir [v, n]:{ out = ""+(out)+" "+(strf "%s" <n>!) }!;
    out
}
# an integer followed by a unit of the scales directory ("" is the unit-less scale)
set strtoscaled [scales, txt]:{
    if ((typeof txt!) != type_str) {NULL} {
        .scanp = parse.scan txt!;
        .num = NULL;
        parse.scanspace scanp!;
        if (parse.scanintval @num scanp!) {
            .unit = _fns.trim (parse.scanned scanp!)!;
            if (inenv scales unit!) {num * scales.(unit)} {NULL}!
        } {NULL}!
    }!
}
set _cli.us_scale ["" = 1, us = 1, ms = 1000, s = 1000000, m = 60000000, h = 3600000000, d = 86400000000]
set _cli.ms_scale ["" = 1, ms = 1, s = 1000, m = 60000, h = 3600000, d = 86400000]
set _cli.dec_scale ["" = 1, K = 1000, k = 1000, M = 1000000, m = 1000000, G = 1000000000, g = 1000000000]
set strtous strtoscaled _cli.us_scale
set strtoms strtoscaled _cli.ms_scale
set _cli.notnum [optname, txt]:{ errorf "%s - '%s' is not a number" <optname, txt>!; FALSE }

set optnum [optname, name, txt]:{
    .n = strtoi txt!;
    if (n == NULL) {_cli.notnum optname txt!} {opt.(name) = n; TRUE}!
}
set optstr [optname, name, txt]:{ opt.(name) = txt; TRUE }
set opton [optname, name]:{ opt.(name) = TRUE; TRUE }
set optoff [optname, name]:{ opt.(name) = FALSE; TRUE }
set optkey [keys, optname, name, txt]:{
    if ((typeof txt!) == type_str and (inenv keys txt!)) {opt.(name) = keys.(txt); TRUE} {FALSE}!
}
set optonoff optkey ["on" = TRUE, "ON" = TRUE, "off" = FALSE, "OFF" = FALSE]
set optwire optkey ["swd" = "swd", "SWD" = "swd", "jtag" = "jtag", "JTAG" = "jtag"]
set optdecu [optname, name, txt]:{
    .n = strtoscaled _cli.dec_scale txt!;
    if (n == NULL) {_cli.notnum optname txt!} {opt.(name) = n; TRUE}!
}
set optdecuz [optname, name, txt]:{
    if (txt == "auto") {opt.(name) = -1; TRUE} {optdecu optname name txt!}!
}
set optms [optname, name, txt]:{
    .n = strtoms txt!;
    if (n == NULL) {_cli.notnum optname txt!} {opt.(name) = n; TRUE}!
}
set optus [optname, name, txt]:{
    .n = strtous txt!;
    if (n == NULL) {_cli.notnum optname txt!} {opt.(name) = n; TRUE}!
}
set optbitmask [optname, name, txt]:{
    .n = strtoi txt!;
    if (n == NULL) {_cli.notnum optname txt!} {
        if (n lt 0) {errorf "%s - '%s' is not positive" <optname, txt>!; FALSE} {
            if (n ge 32) {errorf "%s - '%s' is not less than 32" <optname, txt>!; FALSE} {
                .old = if (opt.(name) == NULL) {0} {opt.(name)}!;
                opt.(name) = old _bitor_ (1 shl n);
                TRUE
            }!
        }!
    }!
}
set optprobe [optname, name, txt]:{
    if ((typeof txt!) == type_str and (inenv probedef txt!)) {
        opt.(name) = _cli.copy probedef.(txt)!; TRUE
    } {
        errorf "%s - '%s' is not a probe type, try:%s" <optname, txt, dirkeys probedef!>!; FALSE
    }!
}
set optprot [optname, name, txt]:{
    if ((typeof txt!) == type_str and (inenv protocol txt!)) {
        opt.(name) = protocol.(txt); TRUE
    } {
        errorf "%s - '%s' is not an output format name, try:%s" <optname, txt, dirkeys protocol!>!; FALSE
    }!
}
set optskt [optname, name, txt]:{ opt.(name) = ""+"connect:"+(txt); TRUE }
set optsrv [optname, name, txt]:{ opt.(name) = ""+"listen:"+(txt); TRUE }
# analog sources are a vector of <source id, frequency> pairs; --source and --freq fill
# the last pair and start a new one when theirs is already given
set _cli.alogset [name, slot, val]:{
    if (opt.(name) == NULL) {opt.(name) = <>} {NULL}!;
    .pairs = opt.(name);
    .n = len pairs!;
    .fresh = if (n == 0) {TRUE} {pairs.(n-1).(slot) != NULL}!;
    if (fresh) {
        .pair = <NULL, NULL>;
        pair.(slot) = val;
        pairs.(n) = pair
    } {pairs.(n-1).(slot) = val}!;
    TRUE
}
set optalogsrc [optname, name, txt]:{
    .n = strtoi txt!;
    if (n == NULL) {FALSE} {_cli.alogset name 0 n!}!
}
set optalogfreq [optname, name, txt]:{
    .n = strtous txt!;
    if (n == NULL) {FALSE} {_cli.alogset name 1 n!}!
}

# an option that sets the value of its own name
set optdef [default, name, parser, help]:{
    opt.(name) = default;
    optparse.(name) = _cli.withhelp help (parser name name)!;
    TRUE
}
# an option that sets another value
set optaliasdef [valname, name, parser, help]:{
    optparse.(name) = _cli.withhelp help (parser name valname)!;
    TRUE
}
# a second name for the same parser
set optalias [alias, name]:{ optparse.(alias) = optparse.(name); TRUE }

set opthelp _cli.withhelp "- display command line options" []:{
    forall optparse [p, n]:{
        .h = if (inenv p "_help"!) {p._help} {
            .args = "";
            for (argnames p!) [a]:{ args = ""+(args)+" <"+(a)+">" }!;
            strf "%s - %d args" <args, len (argnames p!)!>!
        }!;
        printf "%14s %s\n" <optusername n!, h>!
    }!;
    NULL
}!

#----------------------------------------------------------------------------
# The SWO trace and analog sampling options, in the order the help lists them
#----------------------------------------------------------------------------

optdef FALSE "attach" opton "- attach to existing open core/AP bus"!
optdef FALSE "claim" opton "- claim and open a new core/AP bus"!
optdef (_cli.copy probedef.marl2!) "probetype" optprobe "<name> - probe type ('--probetype help' gives list)"!
optdef NULL "probeindex" optnum "<n> - probe instance to use (0 = first unclaimed)"!
optdef NULL "probe" optstr "<name> - probe ID for memory, syntax <serial>|:<instance>"!
optdef NULL "traceport" optstr "<name> - port ID for trace, syntax <serial>|:<instance>"!
optaliasdef "traceport" "analogport" optstr "<name> - port ID for sampling, syntax <serial>|:<instance>"!
optdef NULL "coreindex" optnum "<n> - TAP/AP bus ID to use"!
optalias "apbus" "coreindex"!
optdef NULL "device" optstr "<id> - name of device from which to find CPU freq"!
optalias "p" "device"!
optdef "swd" "wire" optwire "[swd|jtag] - DAP connection method (SWD default)"!
optdef NULL "cpufreq" optdecuz "<hz>|auto - CPU frequency of the target"!
optdef NULL "swofreq" optdecu "<hz> - SWO data baud rate (optional)"!
optdef NULL "cmsisdap" optonoff "on|off - just enable/disable CMSIS-DAP SWO data collection"!
optdef NULL "settingsfile" optstr "<file> - file to read trace settings from"!
optdef 0 "globalts" optnum "<n> - global timestamp 0=off 1=c/128 2=c/8192 3=each pkt"!
optdef 0 "localts" optnum "<n> - local timestamp 0=off, 1=c/4, 2=c/16, 3=c/64"!
optdef 0 "cyctap" optnum "<n> - PC/event sample clock 0=c/64, 1=c/1024"!
optdef 0 "synctap" optnum "<n> - SYNC packet rate: 0=never, 1,2,3=c/2^(22+2<n>)"!
optdef NULL "pcrate" optnum "<n> - PC sample clock divider (0-15)"!
optdef NULL "cntrate" optnum "<n> - counter event sample clock divider (0-15)"!
optdef 0 "itmmask" optnum "<n> - int with bits set for ITM ports to trace"!
optaliasdef "itmmask" "itmport" optbitmask "<n> - ITM port number to trace"!
optdef FALSE "setjob" opton "- setup trace registers but not SWO data reception"!
optdef FALSE "swo" opton "- don't setup trace just report SWO data"!
optdef FALSE "check" opton "- don't setup trace, check ability to generate SWO trace data"!
optdef NULL "source" optalogsrc "<n> - analog source id to sample (needs --freq too)"!
optaliasdef "source" "freq" optalogfreq "<n> - analog sample freq for source (needs --source too)"!
optdef NULL "format" optprot "<fmt> - output format ('--format help' gives list)"!
optdef NULL "outputfile" optstr "<file> - file to write raw trace data to"!
optalias "o" "outputfile"!
optaliasdef "outputfile" "server" optskt "[<host>]:<port> - TCP server to send raw trace data to"!
optaliasdef "outputfile" "client" optsrv "<port> - TCP listen port to send raw trace data to"!
optdef NULL "control" optstr "<input> - stream to accept flow control commands from"!
optdef NULL "wait" optms "<time> - number of ms to gather trace data for"!
optdef FALSE "nextrun" opton "- just trace the next period before quiescence"!
optdef FALSE "strmhelp" opton "- print help about tracing and sampling options"!
optalias "swohelp" "strmhelp"!

# settings no option sets: the SWO transport, functions run around a trace job (a
# settings file sets them), and the CPU frequency assumed while the real one is measured
# from SYNC packets counted over auto_ms milliseconds
set opt.transport 1
set opt.on_trace_start NULL
set opt.on_trace_stop NULL
set opt.auto_cpufreq 10000000
set opt.auto_ms 1000

#----------------------------------------------------------------------------
# The core, its DAP and the RPC time-outs of the slow requests
#----------------------------------------------------------------------------

set core NULL
set dap NULL
set pl_connect_timeout 40000
set pl_period_timeout 60000

#----------------------------------------------------------------------------
# Cores and connections: claiming or attaching a core, the wire connection to its DAP
# and the trace port
#----------------------------------------------------------------------------

set wireconnect [probe, wire]:{
    .old = pl.timeout pl_connect_timeout!;
    .res = if (wire == "swd") {
        vprintf "Starting SWD connection to probe %d's DAP\n" <probe>!;
        (pl.wireswdconnect probe TRUE TRUE 0!) != NULL
    } {
        if (wire == "jtag") {
            vprintf "Starting JTAG connection to probe %d's DAP\n" <probe>!;
            pl.wirejtagconnect probe TRUE!
        } {
            errorf "Bad connection name %v - expected 'swd' or 'jtag'" <wire>!; FALSE
        }!
    }!;
    pl.timeout old!;
    res == TRUE
}
set ensure_wireconnect [probe]:{
    .proto = pl.getwireprotocol probe!;
    if (proto != NULL and proto != 0) {
        printf "Probe already connected via %s\n" <(if (proto == 1) {"JTAG"} {
            if (proto == 2) {"SWD"} {"unknown"}!
        }!)>!;
        TRUE
    } {wireconnect probe opt.wire!}!
}
set claimcore_obj [priority, bufsize, probe, apbus]:{
    vecho "Test server connection by issuing probe enumeration command"!;
    if (ensure_scriptable!) {
        .p = if (_cli.positive probe!) {probe} {pl.probefindfirst!}!;
        if (p == NULL) {
            _cli.eprintf "Couldn't find a first free probe on AP bus %d (%v)\n" <apbus, pl.lasterrstr>!; NULL
        } {
            if (ensure_probe p TRUE!) {
                if (ensure_wireconnect p!) {
                    if (pl.probecoreconnect priority bufsize p apbus!) {
                        .c = coreobj p apbus!;
                        vprintf "got core on probe %d AP bus 0x%X - %s\n" <p, apbus,
                                (if (c == NULL) {"NULL"} {"valid"}!)>!;
                        # A connection that gives no core is let go again, so that a
                        # retry is not refused because of it.
                        if (c != NULL) {core_claim p apbus c!} {pl.probecoredisconnect!; NULL}!;
                        c
                    } {
                        _cli.eprintf "Couldn't use debug probe %d to connect to core %d (%v)\n" <p, apbus, whystr!>!;
                        NULL
                    }!
                } {_cli.eprintf "Couldn't make a wire connection from probe %d to its DAP\n" <p>!; NULL}!
            } {_cli.eprintf "Couldn't open probe %d\n" <p>!; NULL}!
        }!
    } {why!; NULL}!
}
set claimcore _cli.withhelp "<probe> <APbus> - claim use of a core for debug (enables 'core' commands)" [probe, apbus]:{
    core = core_claimed probe apbus!;
    if (core == NULL) {
        core = claimcore_obj 0 0x8000 probe apbus!;
        if (core == NULL) {why!} {printf "'core' commands available - see 'core help'\n" <>!}!
    } {
        printf "Using previously established claim to core %d using probe %d\n" <apbus, probe>!
    }!;
    core != NULL
}!
set disconnect_obj _cli.withhelp "<probe> <APbus> - disconnect from the pellow server" [probe, apbus]:{
    pl.setprobeindex probe!;
    pl.setcoreindex apbus!;
    if (pl.probecoredisconnect!) {
        core_unclaim probe apbus!;
        # the objects of a disconnected core are not used again
        if (core != NULL) {
            if (core.probeno == probe and core.index == apbus) {core = NULL; dap = NULL} {NULL}!
        } {NULL}!;
        TRUE
    } {
        _cli.eprintf "Disconnection of core failed - %v\n" <whystr!>!; FALSE
    }!
}!
set attachcore_obj [probe, apbus]:{
    if (ensure_server!) {
        .p = if (_cli.positive probe!) {probe} {pl.probefindfirst!}!;
        if (if (p == NULL) {FALSE} {probe_is_open p!}!) {
            .proto = pl.getwireprotocol p!;
            if (proto != NULL and proto != 0) {core = coreobj p apbus!} {
                errset (strf "Probe %v to attach to is open but has no wire connection established" <p>!)!
            }!
        } {errset (strf "Probe %v to attach to is not already open" <p>!)!}!
    } {NULL}!;
    core != NULL
}
set attachcore _cli.withhelp "<probe> <APbus> - work with core (on given probe)" [probe, apbus]:{
    if (attachcore_obj probe apbus!) {TRUE} {why!; FALSE}!
}!
set open_traceport [opts]:{
    if (opts.traceport == NULL) {opts.probe = ":1"; opts.traceport = ":1"} {NULL}!;
    vprintf "Opening probe type %v trace port %v\n" <opts.probetype.name, opts.traceport>!;
    .port = stream_be_open opts.probetype opts.traceport!;
    if (port == NULL) {
        _cli.eprintf "Couldn't open streaming %s port %v\n" <opts.probetype.backend, opts.traceport>!
    } {NULL}!;
    port
}
set _cli.close_traceport [opts, port]:{
    .be = _cli.backend opts.probetype!;
    if (be != NULL and port != NULL) {stream.close be port!} {NULL}!
}
set checkcore []:{ if (core != NULL) {TRUE} {errorf "no core claimed yet" <>!; FALSE}! }
set checkdap []:{ if (dap != NULL) {TRUE} {errorf "no DAP connected yet" <>!; FALSE}! }
set ensure_dap []:{
    if (dap == NULL) {
        if (core.dapopen!) {dap = core.dob} {why!}!
    } {NULL}!;
    dap != NULL
}

#----------------------------------------------------------------------------
# Operation groups: each has a test of whether the options ask for it, checks of its
# options (every failed check prints its message) and the work itself
#----------------------------------------------------------------------------

# the trace job the options describe, as the trace prolog programs it
set _cli.optjob [opts]:{
    [cyctap = opts.cyctap, synctap = opts.synctap, localts = opts.localts, globalts = opts.globalts,
     pcrate = opts.pcrate, cntrate = opts.cntrate, portmask = opts.itmmask]
}
set opt_swojob [opts]:{
    opts.cpufreq != NULL or opts.pcrate != NULL or opts.cntrate != NULL or
    opts.globalts != 0 or opts.localts != 0 or opts.cyctap != 0 or opts.synctap != 0 or opts.itmmask != 0
}
set _cli.one_control [opts, ok]:{
    _cli.need ((_cli.count_set <opts.wait, opts.control, opts.nextrun>!) le 1)
        "Can't specify more than one of --wait, --nextrun and --control, sorry" ok!
}
# a group whose checks failed: the message is printed and recorded, so that the exit
# code says the run failed
set _cli.group_fail [msg]:{ errorf "%s" <msg>!; errset msg!; FALSE }
# the spool variant the trace controls ask for
set _cli.spool [table, be, port, opts]:{
    .pcol = pcol_selected opts!;
    if (opts.wait != NULL) {table.wait be pcol port opts.wait opts.outputfile!} {
        if (opts.nextrun) {table.run be pcol port opts.outputfile!} {
            if (opts.control != NULL) {table.srv be pcol port opts.control opts.outputfile!} {
                table.go be pcol port opts.outputfile!
            }!
        }!
    }!
}

# help
set help_found_op [opts]:{ opts.strmhelp == TRUE }
set help_main [opts]:{ printf "SWO Trace command line options:\n" <>!; opthelp!; TRUE }

# conn: a core on the probe and AP bus the options name
set conn_found_op [opts]:{
    opts.probeindex != NULL or opts.coreindex != NULL or opts.attach == TRUE or opts.claim == TRUE
}
set conn_main [opts]:{
    .probe = if (opts.probeindex == NULL) {0} {opts.probeindex}!;
    .apbus = if (opts.coreindex == NULL) {0} {opts.coreindex}!;
    .attach = not (opts.claim == TRUE and opts.attach != TRUE);
    if (core == NULL) {
        if (probe == 0) {
            printf "%s to unspecified probe (%d)\n" <(if (attach) {"Attach"} {"Connect"}!), probe>!
        } {NULL}!;
        if (attach) {
            printf "Attaching to probe %d AP bus %d\n" <probe, apbus>!;
            attachcore probe apbus!
        } {
            printf "Claiming probe %d AP bus %d\n" <probe, apbus>!;
            claimcore probe apbus!
        }!
    } {NULL}!;
    core != NULL
}

# cmsisdap: SWO collection of a CMSIS-DAP probe switched on or off
set cmsisdap_found_op [opts]:{ opts.cmsisdap != NULL }
set cmsisdap_opts_good [opts]:{
    .ok = TRUE;
    ok = _cli.need (opts.outputfile == NULL) "Output stream unused when --cmsisdap given" ok!;
    ok = _cli.need (opts.settingsfile == NULL) "File given in --settingsfile is not used when --cmsisdap given" ok!;
    ok = _cli.need (not (opt_swojob opts!))
        "Trace job specification given by --globalts, --localts, --cyctap, --synctap, --pcrate, --cntrate, --itmmask are not used when --cmsisdap given" ok!;
    ok = _cli.need ((_cli.count_set <opts.wait, opts.control, opts.nextrun>!) == 0)
        "Trace control given by --wait, --control, --next, --nextrun are not used when --cmsisdap given" ok!;
    ok = _cli.need (opts.claim == TRUE or opts.attach == TRUE) "Must specify --claim or --attach with --cmsisdap" ok!;
    ok = _cli.need (opts.cmsisdap != TRUE or opts.swofreq != NULL) "Must specify --swofreq with --cmsisdap on" ok!;
    ok
}
set cmsisdap_main [opts]:{
    if (core == NULL) {conn_main opts!} {NULL}!;
    if (core == NULL) {FALSE} {
        .probe = core.probeno;
        if (opts.cmsisdap) {
            printf "Turning CMSIS-DAP SWO data colleciton on via probe %v\n" <probe>!;
            .rate = NULL;
            if (swo_cmsis_configure probe opts.swofreq @rate opts.transport!) {
                printf "CMSIS-DAP SWO data colleciton enabled at %d Hz\n" <rate>!; TRUE
            } {
                errorf "Failed to enable CMSIS-DAP SWO data collection" <>!; why!; FALSE
            }!
        } {
            printf "Turning CMSIS-DAP SWO data colleciton off via probe %v\n" <probe>!;
            if (swo_cmsis_configure probe 0 NULL 0!) {
                printf "CMSIS-DAP SWO data colleciton disabled\n" <>!; TRUE
            } {
                errorf "Failed to disable CMSIS-DAP SWO data collection" <>!; why!; FALSE
            }!
        }!
    }!
}

# settracejob: a trace job programmed into the core (or only checked with --check)
set settracejob_found_op [opts]:{ opts.setjob == TRUE or opts.check == TRUE }
set settracejob_opts_good [opts]:{
    .ok = TRUE;
    if (opts.check != TRUE) {
        ok = _cli.need (opt_swojob opts!)
            "Trace job specification must be given by at least one of --globalts, --localts, --cyctap, --synctap, --pcrate, --cntrate, --itmmask  when --setjob given" ok!;
        ok = _cli.need (opts.claim == TRUE or opts.attach == TRUE) "Must specify --claim or --attach with --setjob" ok!;
        ok = _cli.need (opts.cpufreq != NULL) "CPU frequency of target not given (--cpufreq)" ok!
    } {NULL}!;
    ok
}
set tracecore_main [opts]:{
    if (core == NULL) {conn_main opts!} {NULL}!;
    if (core == NULL) {FALSE} {read_arch core!}!
}
set check_main [opts]:{
    .ok = TRUE;
    ensure_romdevs core!;
    ok = _cli.need ((ap_romdev_find "SCS" core NULL!) != NULL) "This core does not have an SCS component in its ROM" ok!;
    ok = _cli.need ((ap_romdev_find "TPIU" core NULL!) != NULL) "This core does not have an TPIU component in its ROM" ok!;
    ok = _cli.need ((ap_romdev_find "ITM" core NULL!) != NULL) "This core does not have an ITM component in its ROM" ok!;
    .scs = core_regs "SCS" core!;
    .enabled = if (scs == NULL) {FALSE} {(core_trace_enabled scs core!) == TRUE}!;
    ok = _cli.need enabled "This core does not have SWO trace enabled" ok!;
    ok
}
set tracejob_main [opts]:{
    .job = _cli.optjob opts!;
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; FALSE} {
        ensure_probe core.probeno TRUE!;
        core_trace core TRUE!;
        .res = core_trace_open core job opts.on_trace_start!;
        .port = open_traceport opts!;
        if (port != NULL) {
            if (_cli.isauto opts.cpufreq!) {cpufreq_auto port opts!} {NULL}!;
            if ((_cli.positive opts.swofreq!) and (_cli.positive opts.cpufreq!)) {
                .pair = mcu_swo_getbaud opts.probetype opts.swofreq opts.cpufreq!;
                if (pair == NULL) {
                    errorf "Probe %d AP %d - no appropriate probe trace baud rate to set" <core.probeno, core.index>!;
                    res = FALSE
                } {
                    .tpiu = core_regs "TPIU" core!;
                    printf "Setting TPIU_ACPR to %v (giving %d baud)\n" <pair.1, pair.0>!;
                    if (tpiu != NULL) {tpiu.TPIU_ACPR = pair.1} {res = FALSE}!;
                    .be = _cli.backend opts.probetype!;
                    .got = if (be == NULL) {NULL} {stream.baudset be port pair.0!}!;
                    if (got == NULL) {
                        _cli.eprintf "Failed to set baud rate for %s SWO - %s\n" <opts.probetype.backend, whystr!>!;
                        res = FALSE
                    } {printf "Setting probe SWO baud to %v (giving %d baud)\n" <pair.0, got>!}!
                }!
            } {
                if (not (_cli.positive opts.cpufreq!)) {
                    printf "Warning: no --cpufreq set to create TPIU clock\n" <>!
                } {printf "Warning: no --swofreq set to create TPIU clock\n" <>!}!
            }!;
            _cli.close_traceport opts port!
        } {res = FALSE}!;
        res == TRUE
    }!
}
set settracejob_main [opts]:{
    if (tracecore_main opts!) {
        if (check_main opts!) {
            if (opts.check) {
                printf "Probe and core are SWO trace capable, and core trace is enabled\n" <>!; TRUE
            } {tracejob_main opts!}!
        } {FALSE}!
    } {FALSE}!
}

# streamgen: trace or analog samples spooled without a trace job
set streamgen_found_op [opts]:{ opts.swo == TRUE or opts.source != NULL }
set aloggen_opts_good [opts]:{
    .ok = TRUE;
    .n = len opts.source!;
    ok = _cli.need (n le 1) "Multiple analog sources are not currently supported" ok!;
    .i = 0;
    for opts.source [pair]:{
        ok = _cli.need (pair.0 != NULL) (strf "Source ID not provided for analog spec %d (use --source)" <i>!) ok!;
        ok = _cli.need (pair.1 != NULL) (strf "Frequency not provided for analog spec %d (use --freq)" <i>!) ok!;
        i = i + 1
    }!;
    ok = _cli.need (opts.outputfile != NULL) "Output stream must be specified when --source given" ok!;
    ok
}
set swogen_opts_good [opts]:{
    .ok = TRUE;
    ok = _cli.need (opts.outputfile != NULL) "Output stream must be specified when --swo given" ok!;
    ok = _cli.need (not (opt_swojob opts!))
        "Trace type specification given by --globalts, --localts, --cyctap, --synctap, --pcrate, --cntrate, --itmmask are not used when --swo or --check given" ok!;
    ok
}
set streamgen_opts_good [opts]:{
    .ok = TRUE;
    if (opts.source != NULL) {ok = aloggen_opts_good opts!} {NULL}!;
    if (opts.swo) {ok = (swogen_opts_good opts!) and ok} {NULL}!;
    ok = _cli.need (opts.settingsfile == NULL) "File given in --settingsfile is not used when --swo, --check or --source given" ok!;
    _cli.one_control opts ok!
}
set pcol_selected [opts]:{
    if (opts.format != NULL) {opts.format} {
        if (opts.source != NULL) {protocol.binprot} {protocol.swobin}!
    }!
}
set streamgen_main [opts]:{
    .ok = TRUE;
    .pt = opts.probetype;
    if (opts.swo and opts.probe != NULL) {
        ok = tracecore_main opts!;
        if (ok) {
            .has = probe_has_swo.(pt.backend);
            ok = (has core.probeno!) == TRUE
        } {NULL}!
    } {NULL}!;
    .be = _cli.backend pt!;
    .props = NULL;
    if (be == NULL) {
        errorf "Backend support for probe type '%s' (%s) is not supported" <pt.name, pt.backend>!; ok = FALSE
    } {
        props = stream.properties be!;
        if (props == NULL) {
            errorf "Properties of probe type '%s' backend (%s) are unknown" <pt.name, pt.backend>!; ok = FALSE
        } {NULL}!
    }!;
    .nsrc = if (opts.source == NULL) {0} {len opts.source!}!;
    if (props != NULL) {
        if (opts.swo) {
            ok = _cli.need (props.trace == TRUE) (strf "Probe type '%s' does not support trace data retrieval" <pt.name>!) ok!
        } {NULL}!;
        if (nsrc gt 0) {
            ok = _cli.need (props.analog == TRUE) (strf "Probe type '%s' does not support analog sampling" <pt.name>!) ok!;
            ok = _cli.need (nsrc le 1 or props.analog_multisrc == TRUE)
                (strf "Probe type '%s' does not support multiple analog sources (%d requested)" <pt.name, nsrc>!) ok!
        } {NULL}!
    } {NULL}!;
    if (ok) {
        .port = open_traceport opts!;
        if (port == NULL) {FALSE} {
            .i = 0;
            for opts.source [pair]:{
                if (i == 0) {stream.asrcset be port pair.0 pair.1!} {stream.asrcadd be port pair.0 pair.1!}!;
                i = i + 1
            }!;
            .table = if (nsrc gt 0) {if (opts.swo) {spool_swo_alog} {spool_analog}!} {spool_swo}!;
            .res = _cli.spool table be port opts!;
            if (nsrc gt 0) {stream.asrcstop be port!} {NULL}!;
            stream.close be port!;
            res
        }!
    } {FALSE}!
}

# manginit: a trace job set up on the core from the options alone
set manginit_found_op [opts]:{ opt_swojob opts! }
set _cli.devicefile [device]:{ _cli.onpath (strf "trace_%s.pl" <device>!)! }
set manginit_opts_good [opts]:{
    if (opts == NULL) {_cli.eprintf "Internal error - NO OPTIONS provided!\n" <>!; FALSE} {
        .ok = TRUE;
        if (opts.device != NULL) {
            if ((_cli.devicefile opts.device!) == NULL) {
                vprintf "Device %v unknown - ignored\n" <opts.device>!
            } {vprintf "Read device file for %v\n" <opts.device>!}!
        } {NULL}!;
        if (opts.settingsfile != NULL) {
            if (_cli.readable opts.settingsfile!) {vprintf "Read settings file %v\n" <opts.settingsfile>!} {
                errorf "Settings file (%v) can't be read" <opts.settingsfile>!; ok = FALSE
            }!
        } {NULL}!;
        _cli.need (opts.cpufreq != NULL) "CPU frequency of target not given (--cpufreq)" ok!
    }!
}
set manginit_main [port, opts]:{
    .ran = TRUE;
    if (opts.device != NULL) {
        .devfile = _cli.devicefile opts.device!;
        if (devfile != NULL) {ran = _cli.runfile devfile!} {NULL}!
    } {NULL}!;
    if (ran and opts.settingsfile != NULL) {ran = _cli.runfile opts.settingsfile!} {NULL}!;
    # a device or settings file that could not be run ends the job before the core is touched
    # (`and` would evaluate both sides)
    if (if (ran) {tracecore_main opts!} {FALSE}!) {
        if (_cli.isauto opts.cpufreq!) {cpufreq_auto port opts!} {NULL}!;
        if (_cli.positive opts.cpufreq!) {
            (swo_capture_start core opts.traceport port (_cli.optjob opts!) opts.on_trace_start opts.probetype
                               opts.swofreq opts.cpufreq opts.transport!) == TRUE
        } {FALSE}!
    } {FALSE}!
}
set cpufreq_auto [port, opts]:{
    .job = [cyctap = 0, synctap = 1, localts = 0, globalts = 0, pcrate = NULL, cntrate = NULL, portmask = 0];
    .started = swo_capture_start core opts.traceport port job opts.on_trace_start opts.probetype opts.swofreq
                                 opts.auto_cpufreq opts.transport!;
    if (started == TRUE and swo != NULL) {
        .old = pl.timeout pl_period_timeout!;
        .ms = swo.period opts.auto_ms!;
        pl.timeout old!;
        # a period of 0 or none counted no SYNC packets
        if (_cli.positive ms!) {
            opts.cpufreq = (16777216 * 1000) / ms;
            printf "SYNC pulse period is %v so clock rate is %d\n" <ms, opts.cpufreq>!
        } {printf "SYNC pulse period is UNKNOWN - counting SYNCs failed\n" <>!}!;
        swo_capture_stop opts.on_trace_stop!
    } {NULL}!;
    started == TRUE
}

# mangtrace: a managed trace, the job set up from the options and the trace spooled
set mangtrace_found_op [opts]:{ opts.swo != TRUE and opts.outputfile != NULL }
set mangtrace_opts_good [opts]:{
    .ok = manginit_opts_good opts!;
    ok = _cli.need (opts.outputfile != NULL) "Output stream must be specified" ok!;
    ok = _cli.one_control opts ok!;
    _cli.need (opts.probe != NULL) "Must give --probe or --probeindex in a managed trace" ok!
}
set mangtrace_main [opts]:{
    .port = open_traceport opts!;
    if (port == NULL) {FALSE} {
        .be = _cli.backend opts.probetype!;
        if (be == spooler.hollinserv and opts.probe != NULL and opts.probeindex == NULL) {
            vprintf "Open hollin port %v\n" <opts.probe>!;
            .ix = stream.open be (opts.probetype.streamport opts.probetype opts.probe!)!;
            if (ix == NULL) {
                errorf "Can't find hollin --probeindex from --probe %v (%s)" <opts.probe, pl.lasterrstr>!
            } {opts.probeindex = ix}!
        } {NULL}!;
        .res = FALSE;
        if (manginit_main port opts!) {
            res = _cli.spool spool_swo be port opts!;
            swo_capture_stop opts.on_trace_stop!
        } {NULL}!;
        stream.close be port!;
        res
    }!
}

#----------------------------------------------------------------------------
# main: the operation the options ask for; TRUE when none was asked for, so that the
# console starts
#----------------------------------------------------------------------------

# the probe and trace port options complete each other
set main_probeopts [opts]:{
    if (opts.probe == NULL and opts.probeindex != NULL) {opts.probe = strf ":%d" <opts.probeindex>!} {NULL}!;
    if (opts.probe != NULL and opts.probeindex == NULL) {
        if ((substr 1 0 opts.probe!) == ":") {
            opts.probeindex = strtoi (substr (len opts.probe!) 1 opts.probe!)!
        } {NULL}!
    } {NULL}!;
    if (opts.traceport == NULL) {opts.traceport = opts.probe} {NULL}!;
    TRUE
}
set main []:{
    main_probeopts opt!;
    .mangtrace = mangtrace_found_op opt!;
    .hlp = help_found_op opt!;
    .cmsisdap = cmsisdap_found_op opt!;
    .streamgen = streamgen_found_op opt!;
    .settracejob = settracejob_found_op opt!;
    if (not (mangtrace or hlp or cmsisdap or streamgen or settracejob)) {
        if (conn_found_op opt!) {conn_main opt!} {NULL}!;
        if (manginit_found_op opt!) {
            if (manginit_opts_good opt!) {
                .port = open_traceport opt!;
                if (port != NULL) {
                    manginit_main port opt!;
                    _cli.close_traceport opt port!
                } {NULL}!
            } {NULL}!
        } {NULL}!;
        TRUE
    } {
        if (hlp) {help_main opt!} {
            if (cmsisdap) {
                if (cmsisdap_opts_good opt!) {cmsisdap_main opt!} {
                    _cli.group_fail "CMSIS-DAP SWO data collection argument error"!
                }!
            } {
                if (settracejob) {
                    if (settracejob_opts_good opt!) {settracejob_main opt!} {
                        _cli.group_fail "Managed trace job creation argument error"!
                    }!
                } {NULL}!;
                if (streamgen) {
                    if (streamgen_opts_good opt!) {streamgen_main opt!} {
                        _cli.group_fail "Unmanaged streaming (trace or analog data) argument error"!
                    }!
                } {
                    if (mangtrace) {
                        if (mangtrace_opts_good opt!) {mangtrace_main opt!} {
                            _cli.group_fail "Managed SWO trace argument error"!
                        }!
                    } {NULL}!
                }!
            }!
        }!;
        FALSE
    }!
}

# the exit code of pltool is the last recorded `pl` error
set stream.atend []:{ pl.lasterr }

set tracejob _cli.withhelp "- show the trace job set on the target" []:{
    if (core == NULL) {conn_main opt!} {NULL}!;
    if (core == NULL) {errorf "bus object unset - core not claimed yet?" <>!; NULL} {
        givearch core!;
        core.tracejob
    }!
}!

#----------------------------------------------------------------------------
# The line editor: probe-server scripts kept as numbered lines, sorted by number
#----------------------------------------------------------------------------

set _cli.ed_listfmt "%[n]4d %[text]s\n"
set _cli.ed_jumps <"GOTO", "GOSUB", "BREAKREPEATTO">
set _cli.numkey [n]:{ strf "%d" <n>! }
set _cli.isblank [ch]:{ ch == " " or ch == "\t" }
# how many characters from pos on pass the test
set _cli.span [test, txt, pos]:{
    .k = pos; .n = len txt!;
    while {if (k lt n) {test (substr 1 k txt!)!} {FALSE}!} {k = k + 1}!;
    k - pos
}
# the targets of one jump keyword in a line, renumbered by the map (old number text to
# new number); a target that names no line becomes "????"
set _cli.retarget [map, kw, text]:{
    .parts = split kw text!;
    .n = len parts!;
    if (n le 1) {text} {
        .out = parts.0; .i = 1;
        while {i lt n} {
            .p = parts.(i);
            .nw = _cli.span _cli.isblank p 0!;
            .nd = _cli.span isdigit p nw!;
            if (nd gt 0) {
                .key = _cli.numkey (strtoi (substr nd nw p!)!)!;
                .target = if (inenv map key!) {_cli.numkey map.(key)!} {"????"}!;
                out = ""+(out)+(kw)+(substr nw 0 p!)+(target)+(substr (len p!) (nw + nd) p!)
            } {out = ""+(out)+(kw)+(p)}!;
            i = i + 1
        }!;
        out
    }!
}
# a line's text without the carriage return a DOS file leaves
set _cli.chomp [ln]:{
    .n = len ln!;
    .cr = if (n gt 0) {(substr 1 (n-1) ln!) == "\r"} {FALSE}!;
    if (cr) {substr (n-1) 0 ln!} {ln}!
}
set _cli.ed_found [file]:{
    .found = sys.shell.path sys.env.PLSERV_PATH file!;
    if (found == NULL) {file} {found}!
}

# why renumbering n lines from first by step would change the program, NULL when it would
# not: the server keeps line numbers in 16 bits, so they must stay apart and within 0-65535
set _cli.ren_refused [first, step, n]:{
    if (step lt 1) {strf "Renumber increment %d is below 1" <step>!} {
        if (first lt 0) {strf "Renumber start %d is below 0" <first>!} {
            if (n == 0) {NULL} {
                # the product is formed only when both are at most 65535, so it is exact
                .over = if (first gt 65535) {TRUE} {
                    if (n gt 1 and step gt 65535) {TRUE} {(first + (n - 1) * step) gt 65535}!
                }!;
                if (over) {strf "Renumbering %d lines from %d by %d passes line number 65535" <n, first, step>!} {NULL}!
            }!
        }!
    }!
}
set nedit []:{
    .ed = [fname = NULL, lines = <>];
    .ed.new = ([ed]:{ ed.lines = <>; ed.fname = NULL; NULL }) ed;
    .ed.addn = ([ed, n, text]:{
        .out = <>; .done = FALSE;
        for ed.lines [l]:{
            if (not done and l.0 ge n) {
                out.(len out!) = <n, text>;
                done = TRUE;
                if (l.0 != n) {out.(len out!) = l} {NULL}!
            } {out.(len out!) = l}!
        }!;
        if (not done) {out.(len out!) = <n, text>} {NULL}!;
        ed.lines = out;
        NULL
    }) ed;
    .ed.delete = ([ed, n]:{
        .out = <>;
        for ed.lines [l]:{ if (l.0 != n) {out.(len out!) = l} {NULL}! }!;
        ed.lines = out;
        NULL
    }) ed;
    # "<number> <text>" stores a line, a number alone deletes one; white space may come
    # first, as in the right-aligned numbers that `save` writes
    .ed.add = ([ed, line]:{
        .txt = _fns.trim (_cli.chomp line!)!;
        .nd = _cli.span isdigit txt 0!;
        .sep = substr 1 nd txt!;
        if (nd gt 0 and (sep == "" or (_cli.isblank sep!))) {
            .n = strtoi (substr nd 0 txt!)!;
            .text = _fns.trim (substr (len txt!) nd txt!)!;
            if (text == "") {ed.delete n!} {ed.addn n text!}!
        } {
            _cli.eprintf "Line must begin with an integer - '%s'\n" <line>!; FALSE
        }!
    }) ed;
    .ed.ren = ([ed, start, inc]:{
        .first = if (start == NULL) {10} {start}!;
        .step = if (inc == NULL) {10} {inc}!;
        .why = _cli.ren_refused first step (len ed.lines!)!;
        if (why != NULL) {_cli.eprintf "%s - lines not renumbered\n" <why>!; FALSE} {
            .map = []; .k = first;
            for ed.lines [l]:{ map.(_cli.numkey l.0!) = k; k = k + step }!;
            .out = <>; k = first;
            for ed.lines [l]:{
                .t = l.1;
                for _cli.ed_jumps [kw]:{ t = _cli.retarget map kw t! }!;
                out.(len out!) = <k, t>;
                k = k + step
            }!;
            ed.lines = out;
            NULL
        }!
    }) ed;
    .ed.next = ([ed]:{
        .n = len ed.lines!;
        if (n == 0) {10} {ed.lines.(n-1).0 + 10}!
    }) ed;
    .ed.read = ([ed, text]:{
        parse_nonblank_lines ([ed, k, ln]:{ ed.addn k.n (_cli.chomp ln!)!; k.n = k.n + 10; TRUE }) ed [n = 10] text!
    }) ed;
    .ed.append = ([ed, text]:{
        parse_nonblank_lines ([ed, ln]:{ ed.addn (ed.next!) (_cli.chomp ln!)!; TRUE }) ed text!
    }) ed;
    # lines carry their own numbers; one without is reported and the others still read
    .ed.lnread = ([ed, text]:{
        .ok = TRUE;
        for (split "\n" text!) [ln]:{
            if ((_fns.trim ln!) != "") {
                if ((ed.add ln!) == FALSE) {ok = FALSE} {NULL}!
            } {NULL}!
        }!;
        ok
    }) ed;
    .ed.include = ([ed, file]:{
        .text = loadtext (_cli.ed_found file!)!;
        if (text == NULL) {_cli.eprintf "Can't read file %v\n" <file>!; FALSE} {
            ed.fname = file;
            ed.lnread text!
        }!
    }) ed;
    .ed.load = ([ed, file]:{ ed.new!; ed.include file! }) ed;
    .ed.saveas = ([ed, file]:{
        if (file == NULL) {_cli.eprintf "No filename set to save to\n" <>!; FALSE} {
            .out = "";
            for ed.lines [l]:{ out = ""+(out)+(strf _cli.ed_listfmt [n = l.0, text = l.1]!) }!;
            if (savetext (_cli.ed_found file!) out!) {ed.fname = file; TRUE} {
                _cli.eprintf "Can't write file %v\n" <file>!; FALSE
            }!
        }!
    }) ed;
    .ed.save = ([ed]:{ ed.saveas ed.fname! }) ed;
    .ed.flist = ([ed, fmt, strm, min, max]:{
        .lo = if (min == NULL) {0} {min}!;
        .hi = if (max == NULL) {100000000} {max}!;
        for ed.lines [l]:{
            if (l.0 ge lo and l.0 le hi) {io.fprintf strm fmt [n = l.0, text = l.1]!} {NULL}!
        }!;
        NULL
    }) ed;
    .ed.list = ([ed, min, max]:{ ed.flist _cli.ed_listfmt io.out min max! }) ed;
    .ed.lntext = ([ed]:{
        .out = "";
        for ed.lines [l]:{ out = ""+(out)+(strf "%[n]d %[text]s\n" [n = l.0, text = l.1]!) }!;
        out
    }) ed;
    .ed.text = ([ed]:{
        .out = "";
        for ed.lines [l]:{ out = ""+(out)+(l.1)+"\n" }!;
        out
    }) ed;
    .ed.file = ([ed]:{ ed.fname }) ed;
    ed
}
set editor nedit!

#----------------------------------------------------------------------------
# Console argument helpers: line commands get their whole line as text
#----------------------------------------------------------------------------

# "[<int>][,][<int>]": the function gets the two numbers, the defaults where absent
set parse_fn2int [text, fn, default1, default2]:{
    .scanp = parse.scan text!;
    .a = default1; .b = default2;
    parse.scanspace scanp!;
    parse.scanintval @a scanp!;
    parse.scanspace scanp!;
    if ((substr 1 0 (parse.scanned scanp!)!) == ",") {scanp.0 = substr (len scanp.0!) 1 scanp.0!} {NULL}!;
    parse.scanspace scanp!;
    parse.scanintval @b scanp!;
    parse.scanspace scanp!;
    if (parse.scanempty scanp!) {fn a b!} {
        errorf "Unknown text on line - '%s'" <parse.scanned scanp!>!; NULL
    }!
}
set get_item [out, line]:{
    .scanp = parse.scan line!;
    parse.scanspace scanp!;
    parse.scanitemstr out scanp!
}
set _cli.syntax [help]:{ _cli.eprintf "%s: syntax - %s\n" <codeid, help>!; FALSE }
set _cli.load_help "<filename> - load file into the editor"
set _cli.include_help "<filename> - append file into the editor"
set _cli.save_help "[<file>] - save lines to <file> if given, or original file"
set load_fn [line]:{
    .f = NULL;
    if (get_item @f line!) {editor.load f!} {_cli.syntax _cli.load_help!}!
}
set include_fn [line]:{
    .f = NULL;
    if (get_item @f line!) {editor.include f!} {_cli.syntax _cli.include_help!}!
}
set saveas_fn [line]:{
    .f = NULL;
    if (get_item @f line!) {editor.saveas f!} {editor.save!}!
}

#----------------------------------------------------------------------------
# Console functions: the core's DAP, its ROM tables and a connection made the way the
# debug server makes one
#----------------------------------------------------------------------------

set dapopen _cli.withhelp "- connect to the current core's DAP (enables 'dap' commands)" []:{
    if (checkcore!) {
        if (ensure_dap!) {printf "'dap' commands available - see 'dap help'\n" <>!; TRUE} {FALSE}!
    } {FALSE}!
}!
set showromtree _cli.withhelp "<addr> - display content of ROM tree at addr" [addr]:{
    if (checkcore!) {roms_show core addr!} {FALSE}!
}!
set showrom _cli.withhelp "<addr> - display content of ROM at addr" [addr]:{
    if (checkcore!) {rom_show core addr!} {FALSE}!
}!
# the ROM tree of the AP bus the core uses
set _cli.showcoreroms [c]:{
    .ap = c.ap!;
    if (ap == NULL) {errorf "Can't determine AP the current core uses" <>!; FALSE} {
        .base = rom.base c.probeno c.index!;
        if (base == NULL) {why!; FALSE} {
            if (base == 0) {errorf "There is no ROM on AP %d" <ap>!; FALSE} {
                roms_show c (base _bitand_ (_bitnot_ 3))!
            }!
        }!
    }!
}
set showroms _cli.withhelp "- display content of ROM tree for debug bus" []:{
    if (ensure_server!) {
        .probes = pl.probeenumerate!;
        if (probes == NULL) {why!; FALSE} {
            for probes [p]:{
                .ix = p.ProbeIndex;
                if (opt.probeindex == NULL or opt.probeindex == ix) {
                    if (core == NULL) {
                        claimcore ix 0!;
                        if (core == NULL) {attachcore ix 0!} {NULL}!
                    } {NULL}!;
                    if (core == NULL) {errorf "Failed to claim AP bus 0x%X on probe %d" <0, ix>!} {
                        printf "On probe %v at %v AP bus 0x%X:\n" <p.Descriptor, p.Path, core.index>!;
                        _cli.showcoreroms core!
                    }!
                } {NULL}!
            }!;
            TRUE
        }!
    } {why!; FALSE}!
}!
set stubconn _cli.withhelp "<probe> <apno> <wirename> - emulate hollin use used when stub connects" [probe, apno, wirename]:{
    if (ensure_server!) {
        .p = if (probe == NULL) {0} {probe}!;
        .ap = if (apno == NULL) {0} {apno}!;
        if (p == 0) {
            printf "Finding first probe\n" <>!;
            p = pl.probefindfirst!;
            if (p == NULL) {
                errorf "Couldn't find the first probe even after connection to ANY %s" <whystr!>!
            } {printf "Using first probe %v\n" <p>!}!
        } {NULL}!;
        .ok = p != NULL;
        if (if (ok) {not (probe_is_open p!)} {FALSE}!) {
            printf "Probe %v is not open - opening it\n" <p>!;
            if (not (ensure_probe p TRUE!)) {
                _cli.eprintf "Couldn't open probe %d to enquire about wire status\n" <p>!; ok = FALSE
            } {NULL}!
        } {NULL}!;
        if (ok) {
            .proto = pl.getwireprotocol p!;
            if (proto == NULL or proto == 0) {
                printf "No current wire connection to probe %d\n" <p>!;
                if (not (wireconnect p wirename!)) {
                    errorf "Wire connection to probe %d failed %s" <p, whystr!>!; ok = FALSE
                } {NULL}!
            } {NULL}!
        } {NULL}!;
        if (ok) {
            if (pl.probecoreconnect 0 0x8000 p ap!) {
                .desc = pl.probedescription p!;
                if (desc != NULL) {printf "%s\n" <desc>!} {NULL}!;
                pl.lasterrclr!;
                .id = pl.tapreadidcode p 0!;
                if (id == NULL) {
                    _cli.eprintf "Couldn't retrieve DAP ID for probe %v AP %v\n" <p, ap>!; why!;
                    # The priority-0 connection is let go, so that a retry can take it.
                    pl.probecoredisconnect!;
                    FALSE
                } {printf "DAP ID code is 0x%X\n" <id>!; TRUE}!
            } {errorf "Couldn't use DAP a probe %v AP %v - %s" <p, ap, whystr!>!; FALSE}!
        } {FALSE}!
    } {_cli.eprintf "Couldn't open a hollin connection\n" <>!; FALSE}!
}!
set stubconnect _cli.withhelp "- emulate hollin use used when stub connects" []:{
    stubconn opt.probeindex opt.coreindex opt.wire!
}!

#----------------------------------------------------------------------------
# Console commands: entered into the root, where the console finds them and `help`
# lists them
#----------------------------------------------------------------------------

enter [
    help = help,
    set = set,
    echo = echo,
    printf = _cli.withhelp "<fmt> <values> - print values with a format" printf!,
    source = source,
    eval = eval,
    claimcore = claimcore,
    attachcore = attachcore,
    new = _cli.withhelp "- clear lines in the editor" editor.new!,
    ren = cmd [line]:{parse_fn2int line editor.ren 10 10!} "- [<start>],[<inc>] - renumber lines"!,
    scripts = _cli.withhelp "- list the probe server's script files" scripts!,
    load = cmd [line]:{load_fn line!} _cli.load_help!,
    include = cmd [line]:{include_fn line!} _cli.include_help!,
    save = cmd [line]:{saveas_fn line!} _cli.save_help!,
    list = cmd [line]:{parse_fn2int line editor.list NULL NULL!} "- [<minln>],[<maxln>] - list lines from those edited"!,
    run = _cli.withhelp "- run editor lines on the server" []:{scriptfn (editor.lntext!)!}!,
    runv = _cli.withhelp "<varenv> - run editor lines updating variables" [env]:{scriptfnv (editor.lntext!) env!}!,
    file = _cli.withhelp "- the file the editor lines came from" editor.file!,
    sh = sys.run,
    rhelp = _cli.withhelp "- prints help from remote server" []:{scriptfn "help"!}!,
    rload = cmd [line]:{
        .f = _fns.trim line!;
        if (f == "") {f = editor.file!} {NULL}!;
        if (f == NULL) {_cli.syntax "<filename> - loads basic from remote server"!} {scriptfn (strf "load \"%s\"" <f>!)!}!
    } "- loads basic from remote server"!,
    server = server,
    remote = cmds_remote,
    probe = cmds_probe,
    pl = pl,
    why = _cli.withhelp "- show the last error" why!,
    srvdo = _cli.withhelp "<text> - run text on the server" scriptfn!,
    srvrun = scriptfilecmd,
    srv = scriptcmd,
    getarch = getarch,
    traceregs = traceregs,
    tracejob = tracejob,
    dapopen = dapopen,
    showroms = showroms,
    showromtree = showromtree,
    showrom = showrom,
    stubconnect = stubconnect,
    tracefile = cmd [line]:{tracefile_fn (_fns.trim line!)!} "<file> - show content of trace file"!,
    tracefileq = cmd [line]:{tracefileq_fn (_fns.trim line!)!} "<file> - show abbreviated content of trace file"!
]!
