# The main prolog of pltool: settings, the general library and the server, probe,
# DAP and core objects that the trace and command-line prologs, user scripts and the
# console build on.  Loading it only defines values, apart from the hex-printing
# threshold, the two search paths and the handler for unknown console lines.

#----------------------------------------------------------------------------
# Settings and constants: where the program and its scripts live, and the values
# that the other groups and the later prologs read
#----------------------------------------------------------------------------

set old_hexbits int_fmt_hexbits 0x3ff! # integers of more than 10 bits print in hex
set codeid "pltool"
set type_int type "int"!
set type_str type "string"!
set type_dir type "dir"!
set type_mem type "mem"!
set type_code type "code"!
set type_closure type "closure"!

set local []      # modules keep their private values here
set _fns []       # this prolog's own helpers

# the folder of the running program and its parent
set _fns.selfdir [path]:{
    .parts = split sys.fs.sep path!;
    .n = len parts!;
    if (n le 1) {sys.fs.thisdir} {
        .parts.(n-1) = "";
        join sys.fs.sep parts!
    }!
}
set dir_bin _fns.selfdir sys.shell.self!
set dir_qfx _fns.selfdir (_fns.selfdir dir_bin!)!
set dir_pltool ""+(dir_bin)+"ToolScripts"
set dir_plserv ""+(dir_bin)+"Scripts"
set cmd_ls if (sys.osfamily == "windows") {"dir /w/b/l"} {"ls"}!
set ext_run if (sys.osfamily == "windows") {".exe"} {""}!
set ext_bat if (sys.osfamily == "windows") {".cmd"} {""}!
set server_bin_file ""+(dir_bin)+"pellowserv"+(ext_run)
set server_exists FALSE
set server_connected FALSE
set scripttimeout_ms 60000
set arm_cpuid_addr 0xE000ED00
set build_feature []
set claimed <>

#----------------------------------------------------------------------------
# Printing and errors: output that follows the hex threshold, diagnostics on standard
# error, and the error values that `pl` commands and these functions leave behind
#----------------------------------------------------------------------------

set printf [fmt, args]:{io.fprintf io.out fmt args!}
set errorf [fmt, args]:{
    io.fprintf io.err ""+(codeid)+": "+(fmt)+"\n" args!; io.flush io.err!
}
# verbose output follows stream.verbose; without a stream directory nothing is verbose
set _fns.verbose []:{
    if (inenv (parse.root!) "stream"!) {
        if (inenv stream "verbose"!) {stream.verbose == TRUE} {FALSE}!
    } {FALSE}!
}
set vprintf [fmt, args]:{ if (_fns.verbose!) {printf fmt args!} {NULL}! }
set vecho [msg]:{ if (_fns.verbose!) {printf "%s\n" <msg>!} {NULL}! }
set printf_hb [bits, fmt, args]:{
    .oldbits = int_fmt_hexbits bits!;
    .res = printf fmt args!;
    int_fmt_hexbits oldbits!;
    res
}
set printfd [fmt, args]:{printf_hb (-1) fmt args!}
set printfx [fmt, args]:{printf_hb 0 fmt args!}
set printx [val]:{printfx "%v\n" <val>!}
set print [val]:{printfd "%v\n" <val>!}

set errstr [rc]:{
    if ((typeof rc!) == type_int and rc ge 0 and rc lt 256) { pl.err.(rc) } {
        strf "<invalid error 0x%X>" <rc>!
    }!
}
set errset [msg]:{
    vprintf "Registering error %v\n" <msg>!;
    pl.lasterrstr = msg; pl.lasterr = -1; NULL
}
set errsetrc [rc]:{
    vprintf "Registering error code %v\n" <rc>!;
    pl.lasterrstr = errstr rc!; pl.lasterr = rc; NULL
}
set _fns.errtext []:{ if (pl.lasterrstr == NULL) {"OK"} {pl.lasterrstr}! }
set whystr []:{ strf "(%v) - %s" <pl.lasterr, _fns.errtext!>! }
set why []:{ errorf "Last error (%v) - %s" <pl.lasterr, _fns.errtext!>! }
set error [rc]:{ printf "(%d) - %s\n" <rc, errstr rc!>! }
set ifdef [name]:{ inenv (parse.env!) name! }
set moxhelp help  # the interpreter's own help, under a name of its own

#----------------------------------------------------------------------------
# Strings and numbers: the text helpers the built-ins lack, and strict number reading
#----------------------------------------------------------------------------

set substr [cnt, pos, txt]:{
    if (cnt le 0 or pos ge (len txt!)) {""} {
        .avail = (len txt!) - pos;
        .take = if (cnt gt avail) {avail} {cnt}!;
        mem.read (mem.bin 0 txt!) pos take!
    }!
}
set isdigit [ch]:{
    .c = chrcode ch!;
    c ge 0x30 and c le 0x39
}
set strdrop [sub, txt]:{ join "" (split sub txt!)! }
set strtoi [txt]:{
    if ((typeof txt!) != type_str) {NULL} {
        .scanp = parse.scan txt!;
        .num = NULL;
        parse.scanspace scanp!;
        if (parse.scanintval @num scanp!) {
            parse.scanspace scanp!;
            if (parse.scanempty scanp!) {num} {NULL}!
        } {NULL}!
    }!
}
set strton strtoi
set strtobool [txt]:{
    if (txt == "TRUE" or txt == "true") {TRUE} {
        if (txt == "FALSE" or txt == "false") {FALSE} {
            .num = strtoi txt!;
            if (num == NULL) {FALSE} {num != 0}!
        }!
    }!
}
# leading and trailing white space removed
set _fns.trim [txt]:{
    .scanp = parse.scan txt!;
    parse.scanspace scanp!;
    .rest = parse.scanned scanp!;
    .n = len rest!;
    .ws = [" "=TRUE, "\t"=TRUE, "\r"=TRUE, "\n"=TRUE];
    while {n gt 0 and (inenv ws (substr 1 (n-1) rest!)!)} {n = n - 1}!;
    substr n 0 rest!
}

#----------------------------------------------------------------------------
# Paths and system: file names, the search-path variables and the system's commands
#----------------------------------------------------------------------------

set basename [path]:{
    .parts = split sys.fs.sep path!;
    parts.((len parts!) - 1)
}
set dirname [path]:{
    .parts = split sys.fs.sep path!;
    .n = len parts!;
    if (n le 1) {sys.fs.thisdir} {
        .parts.(n-1) = NULL;
        .dout = join sys.fs.sep parts!;
        if (dout == "") {sys.fs.sep} {dout}!
    }!
}
set path_startwith [path, dir]:{ (substr (len dir!) 0 path!) == dir }
set path_addstart [var, dir]:{
    .old = if (inenv sys.env var!) {sys.env.(var)} {NULL}!;
    if (old == NULL or old == "") {sys.env.(var) = dir} {
        sys.env.(var) = ""+(dir)+(sys.shell.pathsep)+(old)
    }!
}
set scripts []:{ sys.run ""+(cmd_ls)+" "+(dir_plserv)! }
set trace [v]:{ sys.env.FMK_DEBUG_TRACE = strf "%v" <v>!; TRUE }

# search paths: ".", then the installed folder, then the user's own folder (only when the
# interpreter knows a home folder: without HOME, sys.fs has no "home" entry at all)
set _fns.userpaths []:{
    .home = if (inenv sys.fs "home"!) {sys.fs.home} {NULL}!;
    if (home != NULL and home != "") {
        .userdir = ""+(home)+(sys.fs.sep)+".pltool";
        path_addstart "PLTOOL_PATH" userdir!;
        path_addstart "PLSERV_PATH" ""+(userdir)+(sys.fs.sep)+"basic"!
    } {NULL}!
}
_fns.userpaths!
path_addstart "PLTOOL_PATH" dir_pltool!
path_addstart "PLTOOL_PATH" "."!
path_addstart "PLSERV_PATH" dir_plserv!
path_addstart "PLSERV_PATH" "."!

#----------------------------------------------------------------------------
# Events: functions registered under a name and run in registration order
#----------------------------------------------------------------------------

set event []:{
    .ev = [fns = <>, names = <>];
    .ev.causes = ([ev, name, fn]:{
        .i = 0; .found = NULL;
        for ev.names [n]:{ if (n == name) {found = i} {NULL}!; i = i + 1 }!;
        if (found == NULL) {
            .k = len ev.names!;
            ev.names.(k) = name; ev.fns.(k) = fn
        } {ev.fns.(found) = fn}!;
        TRUE
    }) ev;
    .ev.forget = ([ev, name]:{
        .i = 0;
        for ev.names [n]:{ if (n == name) {ev.fns.(i) = NULL} {NULL}!; i = i + 1 }!;
        TRUE
    }) ev;
    .ev.clear = ([ev]:{ ev.fns = <>; ev.names = <>; TRUE }) ev;
    .ev.forall = ([ev, fn]:{
        .i = 0;
        for ev.names [n]:{ if (ev.fns.(i) != NULL) {fn n ev.fns.(i)!} {NULL}!; i = i + 1 }!
    }) ev;
    .ev.cause = ([ev]:{
        for ev.fns [f]:{ if (f != NULL) {f!} {NULL}! }!; TRUE
    }) ev;
    .ev.active = ([ev]:{
        .act = <>; .i = 0;
        for ev.names [n]:{ if (ev.fns.(i) != NULL) {act.(len act!) = n} {NULL}!; i = i + 1 }!;
        act
    }) ev;
    ev
}
set rescan event!

#----------------------------------------------------------------------------
# Build variations: what this build of the program has and when it was made
#----------------------------------------------------------------------------

set built_before [y, m, d]:{
    .bt = sys.utctime buildtime!;
    .have = ((bt.year * 12 + bt.mon) * 31) + bt.mday;
    .want = ((y * 12 + (m - 1)) * 31) + d;
    have lt want
}
set build_has [feature]:{ inenv build_feature feature! }

#----------------------------------------------------------------------------
# Register fields: a field is <lsb, width> or <lsb, width, display>; these read, build,
# show and update register values field by field
#----------------------------------------------------------------------------

set bitmask [n]:{ 1 shl n }
set fieldmask [lsb, width]:{ ((1 shl width) - 1) shl lsb }
set maskoffield [field]:{ fieldmask field.0 field.1! }
set maskoffields [flds]:{
    .m = 0; for flds [f]:{ m = m _bitor_ (maskoffield f!) }!; m
}
set fieldmv [field, value]:{
    .m = maskoffield field!;
    <m, (value shl field.0) _bitand_ m>
}
set fieldmv_sum [mvs]:{
    .m = 0; .v = 0;
    for mvs [mv]:{ m = m _bitor_ mv.0; v = v _bitor_ mv.1 }!;
    <m, v>
}
set rdfield [field, value]:{
    if (value == NULL) {NULL} {(value _bitand_ (maskoffield field!)) shr field.0}!
}
set rdfield_from [rdfn, field, handle]:{ rdfield field (rdfn handle!)! }
set rdfield_from_eq [rdfn, field, val, handle]:{ (rdfield_from rdfn field handle!) == val }
set field_sum [fvs]:{
    .mvs = <>;
    for fvs [fv]:{ mvs.(len mvs!) = fieldmv fv.0 fv.1! }!;
    fieldmv_sum mvs!
}
set fielddef_sum [flds, assigns]:{
    .fvs = <>;
    forall assigns [v, n]:{
        if (inenv flds n!) {fvs.(len fvs!) = <flds.(n), v>} {NULL}!
    }!;
    field_sum fvs!
}
set fielddef_val [flds, assigns]:{ (fielddef_sum flds assigns!).1 }
set fielddef_get [flds, value]:{
    .fvals = [];
    forall flds [f, n]:{ fvals.(n) = rdfield f value! }!;
    fvals
}
set _fns.fielddisplay [f, fval]:{
    if ((len f!) gt 2 and fval != NULL) {
        .disp = f.2;
        if ((typeof disp!) == type_str) {disp} {disp fval!}!
    } {strf "%v" <fval>!}!
}
set fielddef_str [eqtext, delim, flds, value]:{
    .parts = <>;
    forall flds [f, n]:{
        parts.(len parts!) = ""+(strf "%v" <n>!)+(eqtext)+(_fns.fielddisplay f (rdfield f value!)!)
    }!;
    join delim parts!
}
set reg_update [rd, wr, mask, handle, value]:{
    .old = rd handle!;
    if (old == NULL) {FALSE} {
        wr handle ((old _bitand_ (_bitnot_ mask)) _bitor_ (value _bitand_ mask))!
    }!
}
set reg_update_fields [rd, wr, flds, assigns, handle]:{
    .mv = fielddef_sum flds assigns!;
    reg_update rd wr mv.0 handle mv.1!
}
set showfields [flds, value]:{
    forall flds [f, n]:{
        .pos = strf "[%d,%d]" <f.0, f.1>!;
        .nm = strf "%v" <n>!;
        if (value == NULL) {
            printf "%16s: %-7s <not available>\n" <nm, pos>!
        } {
            .fv = rdfield f value!;
            .disp = if ((len f!) gt 2) {_fns.fielddisplay f fv!} {""}!;
            printfd "%16s: %-7s %-5d %s\n" <nm, pos, fv, disp>!
        }!
    }!;
    NULL
}
set make_field_dir [rd, wr, flds]:{
    dynenv
        (([rd, flds]:{ fielddef_get flds (rd!)! }) rd flds)
        (([flds]:{ len flds! }) flds)
        (([rd, wr, flds, n, v]:{
            if (inenv flds n!) {
                .old = rd!;
                if (old == NULL) {FALSE} {
                    .mv = fieldmv flds.(n) v!;
                    wr ((old _bitand_ (_bitnot_ mv.0)) _bitor_ mv.1)!
                }!
            } {FALSE}!
        }) rd wr flds)
        (([rd, flds, n]:{ if (inenv flds n!) {rdfield flds.(n) (rd!)!} {NULL}! }) rd flds)!
}
set withfield [flds, fn, value]:{
    .holder = [reg = value];
    fn (make_field_dir (([holder]:{holder.reg}) holder) (([holder, v]:{holder.reg = v; TRUE}) holder) flds!)!
}
set fieldunion [flds, value]:{
    .holder = [reg = value];
    holder.field = make_field_dir (([holder]:{holder.reg}) holder) (([holder, v]:{holder.reg = v; TRUE}) holder) flds!;
    holder
}
set _fns.setbits [field, value]:{
    .v = rdfield field value!;
    .bits = <>; .b = 0;
    while {v != NULL and v != 0} {
        if ((v _bitand_ 1) != 0) {bits.(len bits!) = b} {NULL}!;
        v = v shr 1; b = b + 1
    }!;
    bits
}
set strbitset [delim, pfx, field, value]:{
    .parts = <>;
    for (_fns.setbits field value!) [b]:{ parts.(len parts!) = ""+(pfx)+(str b!) }!;
    join delim parts!
}
set showbitset [out, delim, pfx, field, value]:{ out (strbitset delim pfx field value!)! }
set boolmsg [clear, setmsg, n]:{ if (n == 0) {clear} {setmsg}! }
set boolmsgf [fmt, no, yes, n]:{ strf fmt <(if (n == 0) {no} {yes}!)>! }
set intmsg [fmt, n]:{ strf fmt <n>! }
set choicemsg [choices, n]:{ if (inenv choices n!) {choices.(n)} {strf "%v" <n>!}! }
set choiceormsg [choices, elsefn, n]:{ if (inenv choices n!) {choices.(n)} {elsefn n!}! }
set bitmsg boolmsg "unset" "set"
set endismsg boolmsg "disabled" "enabled"
set disenmsg boolmsg "enabled" "disabled"

#----------------------------------------------------------------------------
# Line-command argument parsing: line commands get their whole line as text and cut it
# into items and code blocks here
#----------------------------------------------------------------------------

set parse_codeitemstr [out, left]:{
    parse.scanspace left!;
    if (parse.scancode out left!) {TRUE} {parse.scanitemstr out left!}!
}
set split_args [line]:{
    .scanp = parse.scan line!;
    .items = <>; .item = NULL;
    while {parse_codeitemstr @item scanp!} {items.(len items!) = item}!;
    parse.scanspace scanp!;
    if (parse.scanempty scanp!) {items} {
        errorf "Unknown text on line - '%s'" <parse.scanned scanp!>!; NULL
    }!
}
set split_argrol [n, line]:{
    .scanp = parse.scan line!;
    .items = <>; .item = NULL; .ok = TRUE;
    while {ok and (len items!) lt n} {
        if (parse_codeitemstr @item scanp!) {items.(len items!) = item} {ok = FALSE}!
    }!;
    if (ok) {
        parse.scanspace scanp!;
        items.(len items!) = parse.scanned scanp!;
        items
    } {
        errorf "Too few arguments, syntax - <item>*%d <rest of line>" <n>!; NULL
    }!
}
set get_argv [min, max, help, line]:{
    .items = split_args line!;
    if (items == NULL) {NULL} {
        .n = len items!;
        if (n lt min) {errorf "Too few arguments (%d), syntax - %s" <n, help>!; NULL} {
            if (n gt max) {errorf "Too many arguments (%d), syntax - %s" <n, help>!; NULL} {items}!
        }!
    }!
}
set checkstr [arg]:{
    if ((typeof arg!) == type_str) {TRUE} {errorf "Sorry, an argument is missing" <>!; FALSE}!
}
set checkcode [arg]:{
    if ((typeof arg!) == type_code) {TRUE} {
        errorf "Sorry, an argument code block is missing (has %v type)" <typename arg!>!; FALSE
    }!
}
set checkstrcode [arg]:{
    if ((typeof arg!) == type_code or ((typeof arg!) == type_str and arg != "")) {TRUE} {
        errorf "Sorry, an argument item or code block is missing" <>!; FALSE
    }!
}
set cvtlog [what, arg]:{ NULL }
set convert [
    code = [arg]:{ if ((typeof arg!) == type_code) {arg} {cvtlog "code" arg!; NULL}! },
    strcode = [arg]:{
        if ((typeof arg!) == type_code or (typeof arg!) == type_str) {arg} {cvtlog "strcode" arg!; NULL}!
    },
    str = [arg]:{ if ((typeof arg!) == type_str) {arg} {cvtlog "str" arg!; NULL}! },
    strne = [arg]:{ if ((typeof arg!) == type_str and arg != "") {arg} {cvtlog "strne" arg!; NULL}! },
    int = [arg]:{
        .num = if ((typeof arg!) == type_str) {strtoi arg!} {NULL}!;
        if (num == NULL) {cvtlog "int" arg!} {NULL}!; num
    },
    strint = [arg]:{
        if ((typeof arg!) == type_str) {
            .num = strtoi arg!; if (num == NULL) {arg} {num}!
        } {cvtlog "strint" arg!; NULL}!
    }
]
set convert.syn [spec]:{
    .cvts = <>; .first = TRUE;
    for (split "<" spec!) [piece]:{
        if (first) {first = FALSE} {
            .nm = (split ">" piece!).0;
            if (inenv convert nm!) {cvts.(len cvts!) = convert.(nm)} {NULL}!
        }!
    }!;
    cvts
}
set scanrest [setter, scanp]:{
    setter (parse.scanned scanp!)!;
    scanp.0 = "";
    TRUE
}
set parse_nonblank_lines [fn, text]:{
    .ok = TRUE;
    for (split "\n" text!) [ln]:{
        if (ln != "") { if ((fn ln!) == FALSE) {ok = FALSE} {NULL}! } {NULL}!
    }!;
    ok
}

#----------------------------------------------------------------------------
# Named streams: the body is called with the stream that a name opens
#----------------------------------------------------------------------------

set _fns.streamcall [body, strm, closeit]:{
    .res = body strm!;
    if (closeit) {io.close strm!} {NULL}!;
    res
}
set with_stream [body, mode, name]:{
    .colon = split ":" name!;
    .kind = colon.0;
    .rest = if ((len colon!) gt 1) {substr (len name!) ((len kind!) + 1) name!} {""}!;
    if (name == "stdout:") {_fns.streamcall body io.out FALSE!} {
    if (name == "stdin:") {_fns.streamcall body io.in FALSE!} {
    if (name == "-") {
        .wr = (len (split "w" mode!)!) gt 1;
        _fns.streamcall body (if (wr) {io.out} {io.in}!) FALSE!
    } {
    if ((len colon!) == 1) {
        .strm = io.binfile name mode!;
        if (strm == NULL) {errorf "Failed to open %v" <name>!; NULL} {_fns.streamcall body strm TRUE!}!
    } {
    if (kind == "listen" or kind == "") {
        errorf "Listening for a connection on port %v" <rest>!;
        .strm = io.listen "tcp" rest "rw"!;
        if (strm == NULL) {errorf "Listening on port %v failed" <rest>!; NULL} {_fns.streamcall body strm TRUE!}!
    } {
    if (kind == "connect") {
        .strm = io.connect "tcp" rest "rw"!;
        if (strm == NULL) {errorf "Connecting to %v failed" <rest>!; NULL} {_fns.streamcall body strm TRUE!}!
    } {
        .strm = io.binfile name mode!;
        if (strm == NULL) {errorf "Failed to open %v" <name>!; NULL} {_fns.streamcall body strm TRUE!}!
    }!}!}!}!}!}!
}

#----------------------------------------------------------------------------
# The probe server: finding or starting it, and running its scripts, whose output comes
# back as text
#----------------------------------------------------------------------------

set get_server []:{
    if (pl.connect!) {
        vecho "Connected to existing server"!;
        server_exists = TRUE; server_connected = TRUE
    } {
        vprintf "Starting server (after connect failure %v)\n" <pl.lasterr>!;
        pl.lasterrclr!;
        server_exists = pl.start!;
        server_connected = pl.connect!;
        if (server_exists) {NULL} {
            vprintf "Server connect failed even after restarting (with %v)\n" <pl.lasterr>!;
            .binf = io.binfile server_bin_file "rb"!;
            if (binf == NULL) {
                errorf "Running from wrong location? can't find server binary at %s" <server_bin_file>!
            } {io.close binf!}!
        }!
    }!;
    server_connected
}
set exists_server []:{
    if (pl.lasterr == 255 or not server_exists) {
        server_connected = pl.connect!; server_exists = server_connected
    } {
        pl.lasterrclr!; server_connected = pl.connect!
    }!;
    server_exists
}
set ensure_server []:{ if (server_connected) {TRUE} {get_server!}! }
set drop_server []:{ pl.disconnect!; server_connected = FALSE; TRUE }
set reopen_server []:{
    drop_server!;
    if (ensure_server!) {TRUE} {
        errorf "Attempting to restart server" <>!;
        pl.disconnect!; pl.stop!; pl.start!;
        ensure_server!
    }!
}
set _fns.boot [name]:{
    .rc = sys.runrc ""+(dir_bin)+(name)+(ext_bat)!;
    if (rc == 0) {printf "Probe booted OK\n" <>!; TRUE} {errorf "Probe boot failed - system rc %v" <rc>!; FALSE}!
}
set boot_marl1 []:{ _fns.boot "boot_marl1"! }
set boot_marl2 []:{ _fns.boot "boot_marl2"! }
set server [
    open = []:{get_server!},
    connect = []:{pl.connect!},
    close = []:{drop_server!},
    reopen = []:{reopen_server!},
    exists = []:{exists_server!},
    stop = []:{pl.disconnect!; server_connected = FALSE; pl.stop!},
    trace = [on]:{pl.packets on!},
    setprobe = [probe]:{pl.setprobeindex probe!},
    setcore = [core]:{pl.setcoreindex core!}
]
set SELECTPROBECORE [probe, core]:{
    if (ensure_server! and (pl.setprobeindex probe!) and (pl.setcoreindex core!)) {TRUE} {why!; FALSE}!
}
set selectprobecore SELECTPROBECORE

set scriptfilefn [file]:{
    if (ensure_server!) {
        .found = sys.shell.path sys.env.PLSERV_PATH file!;
        if (found == NULL) {errset (strf "script file %v not found on PLSERV_PATH" <file>!)!; FALSE} {
            vprintf "Running script file %v on server\n" <found>!;
            .outtext = pl.scriptloadrunwithvarstostring scripttimeout_ms NULL NULL found!;
            if (outtext == NULL) {why!; FALSE} {printf "%s" <outtext>!; TRUE}!
        }!
    } {why!; FALSE}!
}
set scriptfilecmd cmd [line]:{scriptfilefn (_fns.trim line!)!} "<file_name> - execute basic file in server"!
set scriptstr [infile, env, text]:{
    if (ensure_server!) {pl.scriptrunwithvarstostring scripttimeout_ms infile env text!} {NULL}!
}
set scriptfnv [text, env]:{
    vprintf "Running script text on server: %v\n" <text>!;
    .outtext = scriptstr NULL env text!;
    if (outtext == NULL) {why!; FALSE} {printf "%s" <outtext>!; TRUE}!
}
set scriptfn [text]:{ scriptfnv text NULL! }
set scriptcmd cmd [line]:{scriptfn line!} "<script_line> - execute line of basic in server"!

#----------------------------------------------------------------------------
# Probes: counting, listing, status and capabilities, all from server script output;
# that output comes from a peer and is only ever parsed, never evaluated
#----------------------------------------------------------------------------

# the text before any "#" comment, empty when it reports an error
set _fns.lineprefix [ln]:{
    .cut = split "#" ln!;
    .pre = if ((len cut!) gt 0) {cut.0} {""}!;
    if (pre == "") {""} {
        if ((len (split "Error" pre!)!) gt 1) {""} {_fns.trim pre!}!
    }!
}
# The count from the text of "probenum": the first line with something before "#".
# The text comes from a peer, so only an integer is accepted - it is never evaluated.
set _fns.countfromtext [text]:{
    .lines = split "\n" text!;
    .res = NULL; .done = FALSE;
    for lines [ln]:{
        if (not done) {
            .pre = _fns.lineprefix ln!;
            if (pre != "") {
                done = TRUE;
                res = if (pre == "Invalid probe index") {NULL} {strtoi pre!}!
            } {NULL}!
        } {NULL}!
    }!;
    res
}
set probecount []:{
    .outtext = scriptstr NULL NULL "probenum"!;
    if (outtext == NULL) {
        vprintf "Failed to enumerate debug probes (%v)\n" <whystr!>!; NULL
    } {
        if (outtext == "") {
            errset "no text returned by 'probenum' server command - try 'server reopen'?"!; NULL
        } {_fns.countfromtext outtext!}!
    }!
}
set ensure_scriptable []:{ (probecount!) != NULL }

set eqtext_todir [text]:{
    .res = []; .lineno = 0;
    for (split "\n" text!) [ln]:{
        lineno = lineno + 1;
        .parts = split " = " ln!;
        if ((len parts!) ge 2) {
            .key = strdrop ":" (strdrop "\t" (strdrop " " parts.0!)!)!;
            res.(key) = substr (len ln!) ((len parts.0!) + 3) ln!
        } {
            if (ln != "" and ln != "No probes found") {
                errorf "Bad '=' line to parse - %v from line %v" <ln, lineno>!
            } {NULL}!
        }!
    }!;
    res
}
# sections of a text separated by delim, as directories (empty ones dropped)
set _fns.sections [delim, text]:{
    .vec = <>;
    for (split delim text!) [sect]:{
        .d = eqtext_todir sect!;
        if ((len d!) gt 0) {vec.(len vec!) = d} {NULL}!
    }!;
    vec
}
set script_tovecdir [delim, command]:{
    .outtext = scriptstr NULL NULL command!;
    if (outtext == NULL) {NULL} {_fns.sections delim outtext!}!
}
set probe_is_open [probe]:{ (scriptstr NULL NULL (strf "probeisopen %d" <probe>!)!) == "TRUE\n" }
set ensure_probe [probe, on]:{
    if ((probe_is_open probe!) == on) {TRUE} {
        .cmdtext = strf (if (on) {"probeopenbyindex %d"} {"probeclosebyindex %d"}!) <probe>!;
        (scriptstr NULL NULL cmdtext!) != NULL
    }!
}
# probe records from the sections of "probestatus"
set _fns.statusrecords [sects]:{
    .recs = <>; .cur = NULL;
    for sects [d]:{
        if (inenv d "Index"!) {cur = [ID = d]; recs.(len recs!) = cur} {
            if (cur != NULL) {
                if (inenv d "IsOpen"!) {cur.static = d} {
                    if (inenv d "TAP"!) {cur.dynamic = d} {NULL}!
                }!
            } {NULL}!
        }!
    }!;
    recs
}
set probestatus_fn []:{
    .outtext = scriptstr NULL NULL "probestatus"!;
    if (outtext == NULL) {NULL} {_fns.statusrecords (_fns.sections "\n\n" outtext!)!}!
}
set probe_status [probe]:{
    .found = NULL;
    .recs = probestatus_fn!;
    if (recs != NULL) {
        for recs [r]:{ if (r.ID.Index == (str probe!)) {found = r} {NULL}! }!
    } {NULL}!;
    found
}
set probelist_fn []:{ script_tovecdir "\n\n" "probelist"! }

set CAPBIT [SWD_IMPLEMENTED = 0, JTAG_IMPLEMENTED = 1, SWO_UART = 2, SWO_MANCHESTER = 3,
            ATOMIC_COMMANDS = 4, TEST_DOMAIN_TIMER = 5, SWO_STREAMING = 6, UART_PORT = 7,
            USB_COM_PORT = 8]
set is_bitset [n, bit]:{ (n _bitand_ (1 shl bit)) != 0 }
set getcaps [cap]:{
    if (cap == NULL) {NULL} {
        .caps = [];
        forall CAPBIT [b, n]:{ caps.(n) = is_bitset cap b! }!;
        caps
    }!
}
set caps_show [caps]:{ forall caps [v, n]:{ printf "%22s: %v\n" <n, v>! }!; NULL }
set probecaps_show [probe]:{
    .show = [label, val]:{ printf "%30s: %v\n" <label, val>! };
    show "Vendor" (pl.probe_vendor probe!)!;
    show "Product" (pl.probe_product probe!)!;
    show "Serial" (pl.probe_serial probe!)!;
    show "CMSIS-DAP version" (pl.probe_firmware probe!)!;
    show "Firmware version" (pl.probe_product_firmware probe!)!;
    .cap = pl.capabilities probe!;
    show "Capabilities" cap!;
    caps_show (getcaps cap!)!;
    show "Timer data" (pl.timerinfo probe!)!;
    show "SWO buffer size" (pl.swo_bufsize probe!)!;
    show "UART receive buffer size" (pl.uart_rx_bufsize probe!)!;
    show "UART transmit buffer size" (pl.uart_tx_bufsize probe!)!;
    show "Target vendor" (pl.target_vendor probe!)!;
    show "Target name" (pl.target_name probe!)!;
    show "Board vendor" (pl.board_vendor probe!)!;
    show "Board name" (pl.board_name probe!)!;
    NULL
}
set probecaps []:{
    .probes = if (ensure_server!) {pl.probeenumerate!} {NULL}!;
    if (probes == NULL or (len probes!) == 0) {
        errorf "No probes found during enumeration - boot firmware?" <>!; FALSE
    } {
        for probes [p]:{
            .ix = p.ProbeIndex;
            printf "Probe %d on VID:PID %04X:%04X at %s %v\n" <ix, p.VID, p.PID, p.Descriptor, p.SerialNumber>!;
            .wasopen = probe_is_open ix!;
            ensure_probe ix TRUE!;
            probecaps_show ix!;
            ensure_probe ix wasopen!
        }!;
        TRUE
    }!
}
set cmds_probe [
    count = []:{probecount!},
    boot = [marl1 = []:{boot_marl1!}, marl2 = []:{boot_marl2!}],
    list = []:{probelist_fn!},
    status = []:{probestatus_fn!},
    is_open = [probe]:{probe_is_open probe!},
    ensure_open = [probe, on]:{ensure_probe probe on!},
    caps = []:{probecaps!},
    reset = [probe, ms]:{pl.wiretimedreset probe ms!}
]
set probeobj [probe]:{
    [index = probe,
     info = ([probe]:{ .d = pl.probedescription probe!; if (d == NULL) {why!} {printf "%s\n" <d>!}! }) probe,
     diag = ([probe]:{ pl.probereaddiagnostics probe! }) probe,
     caps = ([probe]:{ probecaps_show probe! }) probe,
     is_open = ([probe]:{ probe_is_open probe! }) probe,
     ensure_open = ([probe, on]:{ ensure_probe probe on! }) probe,
     speedset = ([probe, hz]:{ pl.wiresetspeed probe hz! }) probe,
     speed = ([probe]:{ pl.wiregetspeed probe! }) probe,
     reset = ([probe, ms]:{ pl.wiretimedreset probe ms! }) probe,
     ispreset = ([probe]:{ scriptstr NULL NULL (strf "wireispreset %d" <probe>!)! }) probe]
}

#----------------------------------------------------------------------------
# DP and AP registers: numbers (address / 4, bank * 4 + register) and fields
#----------------------------------------------------------------------------

set DP [APABORT = 0, IDCODE = 0, CTRLSTAT = 1, APSELECT = 2, RDBUF = 3]
set AP [CSW = 0, TAR = 1, DRW = 3, BD0 = 4, BD1 = 5, BD2 = 6, BD3 = 7, CFG = 61, BASE = 62, IDR = 63]

set _fns.protmsg [n]:{
    strf "%sshareable, %sbufferable, %sprivileged, %s" <
        (if ((n _bitand_ 8) == 0) {"not "} {""}!),
        (if ((n _bitand_ 4) == 0) {"not "} {""}!),
        (if ((n _bitand_ 2) == 0) {"not "} {""}!),
        (if ((n _bitand_ 1) == 0) {"data"} {"instruction"}!)>!
}
set APF [
    CSW = [
        SIZE = <0, 2, choiceormsg <"8-bits", "16-bits", "32-bits"> (intmsg "reserved %d")>,
        ADDRINC = <4, 2, choicemsg <"not incrementing", "incrementing - no packing",
                                    "incrementing - packing", "reserved">>,
        DBGSTATUS = <6, 1, endismsg>,
        TRINPROG = <7, 1, boolmsg "not transferring" "transfer in progress">,
        SPISTATUS = <23, 1, boolmsg "secure transfers not allowed" "secure transfers allowed">,
        PROT = <24, 6, _fns.protmsg>,
        SPROT = <30, 1, boolmsg "secure transfer requested" "not requesting secure transfer">,
        DEBUGEN = <31, 1, boolmsg "co-processor register access disabled" "co-processor register access enabled">
    ],
    CFG = [
        BE = <0, 1, boolmsg "Little-endian" "Big-endian">,
        LA = <1, 1, boolmsg "Long physical addresses not supported" "Long physical addresses supported">,
        LD = <2, 1, boolmsg "Large data blocks not supported" "Large data block (>32_bit) supported">
    ]
]
set DPF [
    CTRLSTAT = [
        ORUNDETECT = <0, 1, bitmsg>,
        STICKYORUN = <1, 1, bitmsg>,
        TRNMODE = <2, 2, choicemsg <"normal", "verify", "compare", "<undefined>">>,
        STICKYCMP = <4, 1, bitmsg>,
        STICKYERR = <5, 1, bitmsg>,
        READOK = <6, 1, bitmsg>,
        WDATAERR = <7, 1, bitmsg>,
        MASKLANE = <8, 4, intmsg "mask 0x%X">,
        CDBGRSTREQ = <26, 1, bitmsg>,
        CDBGRSTACK = <27, 1, bitmsg>,
        CDBGPWRUPREQ = <28, 1, bitmsg>,
        CDBGPWRUPACK = <29, 1, boolmsg "no debug power" "debug power provided">,
        CSYSPWRUPREQ = <30, 1, bitmsg>,
        CSYSPWRUPACK = <31, 1, boolmsg "no system power" "system power provided">
    ]
]
set dp_ctrlstat_err_field [
    STICKYORUN = <1, 1, "STICKYORUN">,
    STICKYCMP = <4, 1, "STICKYCMP">,
    STICKYERR = <5, 1, "STICKYERR">,
    WDATAERR = <7, 1, "WDATAERR">
]

set cortex_cpuid ["m0" = 0xC20, "m0+" = 0xC60, "m1" = 0xC21, "m3" = 0xC23, "m4" = 0xC24,
                  "m7" = 0xC27, "m23" = 0xD20, "m33" = 0xD21, "a5" = 0xC05, "a7" = 0xC07,
                  "a8" = 0xC08, "a9" = 0xC09, "a15" = 0xC0F, "a17" = 0xC0E, "a53" = 0xD03,
                  "a57" = 0xD07, "a72" = 0xD08]

#----------------------------------------------------------------------------
# DP and AP access: the debug port and access port registers through the DAP layer
#----------------------------------------------------------------------------

# register codes of the DAP layer: DP (reg << 2) with bit 1 for a read, banked AP
# ((reg & 3) << 2) | 1 with bit 1 for a read; DP accesses go to AP bus apbus & 0xF
set _fns.dpwr_code [reg]:{ reg shl 2 }
set _fns.dprd_code [reg]:{ (reg shl 2) _bitor_ 2 }
set _fns.apwr_code [reg]:{ ((reg _bitand_ 3) shl 2) _bitor_ 1 }
set _fns.aprd_code [reg]:{ ((reg _bitand_ 3) shl 2) _bitor_ 3 }

set dp_ctrlstat_fshow [val]:{ showfields DPF.CTRLSTAT val! }
set dp_ctrlstat_err_fshow [val]:{ showfields dp_ctrlstat_err_field val! }
set dp_ctrlstat_show [probe, tap]:{
    .val = pl.readdpap probe (tap _bitand_ 0xF) (_fns.dprd_code DP.CTRLSTAT!)!;
    if (val == NULL) {why!; FALSE} {
        printf "DP CTRLSTAT 0x%08X:\n" <val>!;
        dp_ctrlstat_fshow val!;
        TRUE
    }!
}
set dp_clearerrors [probe, tap]:{
    .res = pl.clearerrors probe tap!;
    if (res == NULL) {
        errorf "Failed to clear errors on probe %d AP %d: %s" <probe, tap, whystr!>!; FALSE
    } {
        .val = pl.readdpap probe (tap _bitand_ 0xF) (_fns.dprd_code DP.CTRLSTAT!)!;
        if (val != NULL and (val _bitand_ 0xB2) == 0) {TRUE} {
            errorf "Errors persist after clearing errors on probe %d TAP %d:" <probe, tap>!;
            dp_ctrlstat_err_fshow val!;
            FALSE
        }!
    }!
}
set select_ap [dap, ap, reg]:{ dap.sel ap reg! }
set wr_ap [dap, ap, reg, val]:{ dap.apwr ap reg val! }
set rd_ap [dap, ap, reg]:{ dap.aprd ap reg! }
set get_statusfield [part, field, convfn, status]:{
    if (status == NULL) {NULL} {
        if (inenv status part!) {
            .sect = status.(part);
            if (inenv sect field!) {
                if (convfn == NULL) {sect.(field)} {convfn sect.(field)!}!
            } {NULL}!
        } {NULL}!
    }!
}

set _fns.apshow [dap, ap, reg, label, flds]:{
    .val = dap.aprd ap reg!;
    if (val == NULL) {printf "AP %d %s unreadable: %s\n" <ap, label, whystr!>!; FALSE} {
        printf "AP %d %s 0x%08X:\n" <ap, label, val>!;
        showfields flds val!;
        TRUE
    }!
}
set makedapobj [probe, apbus, apid]:{
    .dp_ap = apbus _bitand_ 0xF;
    .o = [probe = probe, apbus = apbus, apid = apid, apbank = -1];
    .o.dp = [
        wr = ([probe, dap_ap, reg, val]:{ pl.writedpap probe dap_ap (_fns.dpwr_code reg!) val! }) probe dp_ap,
        rd = ([probe, dap_ap, reg]:{ pl.readdpap probe dap_ap (_fns.dprd_code reg!)! }) probe dp_ap,
        status = ([probe, apbus]:{ dp_ctrlstat_show probe apbus! }) probe apbus,
        clear = ([probe, apbus]:{ dp_clearerrors probe apbus! }) probe apbus
    ];
    .o.bapwr = ([probe, apbus, reg, val]:{ pl.writedpap probe apbus (_fns.apwr_code reg!) val! }) probe apbus;
    .o.baprd = ([probe, apbus, reg]:{ pl.readdpap probe apbus (_fns.aprd_code reg!)! }) probe apbus;
    .o.bapqwr = ([probe, apbus, reg, val]:{ pl.qwritedpap probe apbus (_fns.apwr_code reg!) val! }) probe apbus;
    .o.bapqrd = ([probe, apbus, reg]:{ pl.qreaddpap probe apbus (_fns.aprd_code reg!)! }) probe apbus;
    .o.dpqwr = ([probe, dap_ap, reg, val]:{ pl.qwritedpap probe dap_ap (_fns.dpwr_code reg!) val! }) probe dp_ap;
    .o.dpqrd = ([probe, dap_ap, reg]:{ pl.qreaddpap probe dap_ap (_fns.dprd_code reg!)! }) probe dp_ap;
    .o.read = pl.readdpap probe apbus;
    .o.write = pl.writedpap probe apbus;
    .o.qread = pl.qreaddpap probe apbus;
    .o.qwrite = pl.qwritedpap probe apbus;
    .o.rdcount = pl.getnumreads probe apbus;
    .o.wrcount = pl.getnumwrites probe apbus;
    .o.rdm = pl.repeatreaddpap probe apbus;
    .o.wrm = pl.repeatwritedpap probe apbus;
    .o.start = pl.starttransfers probe apbus;
    .o.cancel = pl.canceltransfers probe apbus;
    .o.sel = ([o, ap, reg]:{
        .selval = (ap shl 24) _bitor_ ((reg shl 2) _bitand_ 0xF0);
        if (o.dp.wr DP.APSELECT selval!) {o.apbank = selval; TRUE} {
            pl.lasterrstr = ""+(_fns.errtext!)+" writing SELECT"; FALSE
        }!
    }) o;
    .o.apwr = ([o, ap, reg, val]:{ if (o.sel ap reg!) {o.bapwr reg val!} {FALSE}! }) o;
    .o.aprd = ([o, ap, reg]:{ if (o.sel ap reg!) {o.baprd reg!} {NULL}! }) o;
    .o.apregs = ([o, ap]:{
        printf "AP %d registers:\n" <ap>!;
        forall AP [reg, nm]:{
            .val = o.aprd ap reg!;
            if (val == NULL) {
                printf "[%02d]%8s: %v\n" <reg, nm, strf "read FAIL %s" <whystr!>!>!;
                printf "(Clearing errors)\n" <>!;
                o.dp.clear!
            } {printfx "[%02d]%8s: %v\n" <reg, nm, val>!}!
        }!;
        TRUE
    }) o;
    .o.status = ([o, ap]:{ _fns.apshow o ap AP.CSW "CSW" APF.CSW! }) o;
    .o.config = ([o, ap]:{ _fns.apshow o ap AP.CFG "CFG" APF.CFG! }) o;
    o
}
set dapobj [probe, apbus]:{
    .apid = pl.initapdp probe apbus!;
    if (apid == NULL) {NULL} {
        .o = makedapobj probe apbus apid!;
        .csw = o.aprd 0 AP.CSW!;
        if (csw != NULL) {bus.protset probe apbus (csw _bitand_ 0x6F000000)!} {NULL}!;
        o
    }!
}

#----------------------------------------------------------------------------
# Peripheral register directories, found through the ROM tables
#----------------------------------------------------------------------------

# a register definition maps a name to <offset, read, enumeration read, write>
set def_periph_dir [regdefs]:{
    dynenv
        (([regdefs]:{
            .vals = [];
            forall regdefs [d, n]:{
                if (d.2 != NULL) {vals.(n) = d.2 d.0!} {NULL}!
            }!;
            vals
        }) regdefs)
        (([regdefs]:{ len regdefs! }) regdefs)
        (([regdefs, n, v]:{
            if (inenv regdefs n!) {
                .d = regdefs.(n);
                if (d.3 == NULL) {FALSE} {d.3 d.0 v!}!
            } {FALSE}!
        }) regdefs)
        (([regdefs, n]:{
            if (inenv regdefs n!) {
                .d = regdefs.(n);
                if (d.1 == NULL) {NULL} {d.1 d.0!}!
            } {NULL}!
        }) regdefs)!
}
set make_periphdef_dir [regdef, core, base]:{
    regdef (([core, base, off]:{ core.rw (base + off)! }) core base)
           (([core, base, off, val]:{ core.ww (base + off) val! }) core base)!
}
set make_periph_dir [regdef, core, base]:{ def_periph_dir (make_periphdef_dir regdef core base!)! }

set ensure_romdevs [core]:{
    if (core.romdevs == NULL) {core.romdevs = rom.devs core.probeno core.index!} {NULL}!;
    core.romdevs
}
set ap_romdev_at [core, addr]:{
    .found = NULL;
    if (core.romdevs != NULL) {
        for core.romdevs [d]:{ if (found == NULL and d.addr == addr) {found = d} {NULL}! }!
    } {NULL}!;
    found
}
set ap_romdev_available [core, addr]:{
    .d = ap_romdev_at core addr!;
    d != NULL and (inenv d "pid"!)
}
set ap_romdev_find [name, core, guess]:{
    .wasopen = probe_is_open core.probeno!;
    ensure_probe core.probeno TRUE!;
    .found = NULL;
    if (core.romdevs != NULL) {
        for core.romdevs [d]:{
            if (found == NULL and guess != NULL and d.addr == guess and (inenv d "pid"!)) {found = d} {
                if (inenv d "pidname"!) {
                    if (d.pidname == name) {found = d} {NULL}!
                } {NULL}!
            }!
        }!
    } {NULL}!;
    ensure_probe core.probeno wasopen!;
    found
}
set ap_get_rom_base [core, name, guess]:{
    if (core == NULL) {errorf "Bus object unset - core not claimed yet?" <>!; NULL} {
        ensure_romdevs core!;
        .d = ap_romdev_find name core guess!;
        if (d == NULL) {NULL} {d.addr}!
    }!
}
set ap_make_rom_periphdefs [name, regdefs, guess, core]:{
    .base = ap_get_rom_base core name guess!;
    if (base == NULL) {NULL} {make_periphdef_dir regdefs core base!}!
}
set core_periph [core, def, name, base]:{
    core.regdef.(name) = make_periphdef_dir def core base!;
    core.reg.(name) = def_periph_dir core.regdef.(name)!;
    core.regbase.(name) = base;
    core.reg.(name)
}
set core_rom_periph [name, def, guess, core]:{
    if (inenv core.reg name!) {core.reg.(name)} {
        .base = ap_get_rom_base core name guess!;
        if (base == NULL) {NULL} {core_periph core def name base!}!
    }!
}
set core_def_arch [core, arch]:{
    forall arch.dev [def, name]:{
        .guess = if (inenv arch "bse"!) {if (inenv arch.bse name!) {arch.bse.(name)} {NULL}!} {NULL}!;
        if ((core_rom_periph name def guess core!) != NULL) {
            core.fields.(name) = if (inenv arch "fld"!) {
                if (inenv arch.fld name!) {arch.fld.(name)} {[]}!
            } {[]}!
        } {NULL}!
    }!;
    TRUE
}
set core_regs [name, core]:{
    if (core == NULL) {errset "No core object set yet"!; NULL} {
        if (inenv core.reg name!) {core.reg.(name)} {
            errset (strf "No %v peripherals defined yet - use 'getarch'?" <name>!)!; NULL
        }!
    }!
}
set core_regbase [name, core]:{
    if (core == NULL) {NULL} {if (inenv core.regbase name!) {core.regbase.(name)} {NULL}!}!
}
set core_fields [name, core]:{
    if (core == NULL) {NULL} {if (inenv core.fields name!) {core.fields.(name)} {NULL}!}!
}
set printregs [regdir]:{
    forall regdir [v, n]:{
        if (v == NULL) {printf "%22s: unreadable\n" <n>!} {printf "%22s: 0x%X\n" <n, v>!}!
    }!;
    NULL
}

#----------------------------------------------------------------------------
# Cores: identification, architecture modules, trace enable, server-side core scripts
# and the core object that gathers them
#----------------------------------------------------------------------------

set cortex_cpuno [core]:{
    ensure_probe core.probeno TRUE!;
    .cpuid = core.rw arm_cpuid_addr!;
    if (cpuid == NULL) {NULL} {(cpuid shr 4) _bitand_ 0xFFF}!
}
set cortex_cm [core]:{
    ensure_probe core.probeno TRUE!;
    .cpuid = core.rw arm_cpuid_addr!;
    if (cpuid == NULL) {
        errorf "Core's CPUID register (probe %d core %d 0x%X) unreadable %s" <core.probeno, core.index,
                arm_cpuid_addr, whystr!>!;
        NULL
    } {
        .partno = (cpuid shr 4) _bitand_ 0xFFF;
        .found = NULL;
        forall cortex_cpuid [num, nm]:{ if (num == partno) {found = nm} {NULL}! }!;
        if (found == NULL) {errorf "Core is has CPUID 0x%X - unknown Cortext type" <cpuid>!; 0} {found}!
    }!
}
set read_arch [core]:{
    if (core == NULL) {errorf "Bus object unset - core not claimed yet?" <>!; FALSE} {
        .cm = cortex_cm core!;
        if (cm == NULL or cm == 0) {FALSE} {
            .modname = strf "cortex_%s.pl" <cm>!;
            .arch = parse.rdmod modname!;
            if (arch == NULL) {errorf "Core is for a Cortex-%s - unknown architecture" <cm>!; FALSE} {
                vprintf "Architecture %s loaded from %s\n" <cm, modname>!;
                core.arch_module = arch;
                core_def_arch core arch!
            }!
        }!
    }!
}
set core_atomic [probe, apbus, fn]:{
    if (pl.lockserver probe apbus!) {
        .res = fn!;
        pl.unlockserver probe apbus!;
        res
    } {errorf "Couldn't lock server to run code %s" <whystr!>!; NULL}!
}
set _fns.demcr_trcena [core]:{
    .scsf = core_fields "SCS" core!;
    if (scsf != NULL and (inenv scsf "DEMCR"!)) {scsf.DEMCR.TRCENA} {<24, 1>}!
}
set core_trace_enabled [scs, core]:{
    core_atomic core.probeno core.index (([scs, core]:{
        .demcr = scs.DEMCR;
        if (demcr == NULL) {errorf "Can't read from target DEMCR register %s" <whystr!>!; NULL} {
            (rdfield (_fns.demcr_trcena core!) demcr!) != 0
        }!
    }) scs core)!
}
set core_trace [core, enable]:{
    .scs = core_regs "SCS" core!;
    if (scs == NULL) {
        errorf "Couldn't get SCS registers from architecture %s" <whystr!>!; FALSE
    } {
        .ok = core_atomic core.probeno core.index (([scs, core, enable]:{
            .demcr = scs.DEMCR;
            if (demcr == NULL) {errorf "Can't read from target DEMCR register %s" <whystr!>!; FALSE} {
                .mv = fieldmv (_fns.demcr_trcena core!) (if (enable) {1} {0}!)!;
                .newval = (demcr _bitand_ (_bitnot_ mv.0)) _bitor_ mv.1;
                vprintf "Setting DEMCR to 0x%X (TRCENA at %X)\n" <newval, mv.0>!;
                scs.DEMCR = newval;
                TRUE
            }!
        }) scs core enable)!;
        if (ok == TRUE) {
            # trace components may only appear in the ROM tables with TRCENA set
            core.romdevs = NULL;
            ensure_romdevs core!;
            TRUE
        } {FALSE}!
    }!
}
set core_script [probe, apbus, args, text]:{
    if (SELECTPROBECORE probe apbus!) {
        vprintf "Running core script on server: %v\n" <text>!;
        .outtext = if (ensure_server!) {pl.scriptrunwithvarstostring scripttimeout_ms NULL args text!} {NULL}!;
        if (outtext == NULL) {why!; FALSE} {printf "%s" <outtext>!; TRUE}!
    } {FALSE}!
}
set core_run [probe, apbus]:{ scriptfn (strf "cmrun %d %d" <probe, apbus>!)! }
set core_halt [probe, apbus]:{ scriptfn (strf "cmhalt %d %d" <probe, apbus>!)! }
set core_running [core]:{
    .dhcsr = core.rw 0xE000EDF0!;
    if (dhcsr == NULL) {NULL} {(dhcsr _bitand_ 0x20000) == 0}!
}
set core_showregs [probe, apbus]:{
    pl.lasterrclr!;
    pl.tapreadidcode probe 0!;
    scriptfn (strf "cmregs %d %d" <probe, apbus>!)!
}
set probe_first []:{ if (ensure_scriptable!) {pl.probefindfirst!} {why!; 0}! }
set rd32vec [core, addr, n]:{
    .a = addr _bitand_ (_bitnot_ 3);
    .vec = <>; .ok = TRUE; .k = 0;
    while {ok and k lt n} {
        .w = core.rw (a + (k * 4))!;
        if (w == NULL) {ok = FALSE} {vec.(k) = w}!;
        k = k + 1
    }!;
    if (ok) {vec} {NULL}!
}
set roms_show [core, addr]:{ rom.info TRUE FALSE core.probeno core.index addr! }
set rom_show [core, addr]:{ rom.info FALSE TRUE core.probeno core.index addr! }

set coreobj [probe, apbus]:{
    if (probe == NULL or not (ensure_scriptable!)) {NULL} {
        .c = [probeno = probe, index = apbus, addr = <probe, apbus>,
              laststatus = probe_status probe!, dob = NULL, romdevs = NULL,
              reg = [], regdef = [], fields = [], regbase = []];
        .c.status = c.laststatus;
        .c.probe = probeobj probe!;
        .c.lock = ([probe, apbus]:{ pl.lockserver probe apbus! }) probe apbus;
        .c.unlock = ([probe, apbus]:{ pl.unlockserver probe apbus! }) probe apbus;
        .c.atomic = core_atomic probe apbus;
        .c.id = ([probe]:{ pl.tapreadidcode probe 0! }) probe;
        .c.clearerr = ([probe, apbus]:{ pl.clearerrors probe apbus! }) probe apbus;
        .c.dwtclaim = pl.cmdwtrequest probe apbus;
        .c.dwtrelease = pl.cmdwtrelease probe apbus;
        .c.swvread = pl.cmswvreadstream probe apbus;
        .c.ww = pl.cmmemwrite32 probe apbus; .c.wr32 = c.ww;
        .c.wh = pl.cmmemwrite16 probe apbus; .c.wr16 = c.wh;
        .c.wb = pl.cmmemwrite8 probe apbus; .c.wr8 = c.wb;
        .c.rw = pl.cmmemread32 probe apbus; .c.rd32 = c.rw;
        .c.rh = pl.cmmemread16 probe apbus; .c.rd16 = c.rh;
        .c.rb = pl.cmmemread8 probe apbus; .c.rd8 = c.rb;
        .c.prot = ([probe, apbus]:{ bus.prot probe apbus! }) probe apbus;
        .c.protset = bus.protset probe apbus;
        .c.qww = bus.qwr32 probe apbus; .c.qwr32 = c.qww;
        .c.qwh = bus.qwr16 probe apbus; .c.qwr16 = c.qwh;
        .c.qwb = bus.qwr8 probe apbus; .c.qwr8 = c.qwb;
        .c.qrw = bus.qrd32 probe apbus; .c.qrd32 = c.qrw;
        .c.qrh = bus.qrd16 probe apbus; .c.qrd16 = c.qrh;
        .c.qrb = bus.qrd8 probe apbus; .c.qrd8 = c.qrb;
        .c.flush = ([probe, apbus]:{ bus.flush probe apbus! }) probe apbus;
        .c.dump = bus.dump probe apbus;
        .c.dumpb = bus.dumpb probe apbus;
        .c.regs = ([probe, apbus]:{ core_showregs probe apbus! }) probe apbus;
        .c.run = ([probe, apbus]:{ core_run probe apbus! }) probe apbus;
        .c.halt = ([probe, apbus]:{ core_halt probe apbus! }) probe apbus;
        .c.running = ([c]:{ core_running c! }) c;
        .c.script = core_script probe apbus;
        .c.disconnect = ([probe, apbus]:{
            if (ifdef "disconnect_obj"!) {disconnect_obj probe apbus!} {pl.probecoredisconnect!}!
        }) probe apbus;
        .c.arch = ([c]:{ cortex_cpuno c! }) c;
        .c.cm = ([c]:{ cortex_cm c! }) c;
        .c.newperiph = core_periph c;
        .c.dapopen = ([c]:{
            c.dob = dapobj c.probeno c.index!;
            c.laststatus = probe_status c.probeno!;
            c.status = c.laststatus;
            c.dob != NULL
        }) c;
        .c.readrom = ([c]:{ c.romdevs = rom.devs c.probeno c.index!; c.romdevs != NULL }) c;
        .c.trace = ([c, enable]:{ core_trace c enable! }) c;
        .c.ap = ([c]:{ strtoi (get_statusfield "dynamic" "APIndex" NULL c.laststatus!)! }) c;
        c
    }!
}

#----------------------------------------------------------------------------
# Whole files: load and save a file's contents in one call
#----------------------------------------------------------------------------

set file_loaddata_max [openfn, maxsize, file]:{
    .strm = openfn file "r"!;
    if (strm == NULL) {NULL} {
        .data = io.read strm maxsize!;
        io.close strm!;
        data
    }!
}
# written only when every byte reached the file: `io.write` counts what the stream
# buffered, so a full disk shows at the flush
# only a string can be written: other data fails before the file is opened (and emptied)
set file_savedata [openfn, file, data]:{
    .strm = if ((typeof data!) == type_str) {openfn file "w"!} {NULL}!;
    if (strm == NULL) {FALSE} {
        .n = io.write strm data!;
        .flushed = io.flush strm!;
        io.close strm!;
        if (n == NULL) {FALSE} {n == (len data!) and flushed == TRUE}!
    }!
}
set loaddata [file]:{ file_loaddata_max io.binfile 10000000 file! }
set loadtext [file]:{ file_loaddata_max io.file 10000000 file! }
set savedata [file, data]:{ file_savedata io.binfile file data! }
set savetext [file, data]:{ file_savedata io.file file data! }

#----------------------------------------------------------------------------
# Claimed cores: one table of core objects per probe
#----------------------------------------------------------------------------

set core_claim [probe, apbus, obj]:{
    if (not (inenv claimed probe!)) {claimed.(probe) = <>} {NULL}!;
    claimed.(probe).(apbus) = obj;
    obj
}
set core_unclaim [probe, apbus]:{
    if (inenv claimed probe!) {claimed.(probe).(apbus) = NULL} {NULL}!;
    TRUE
}
set core_claimed [probe, apbus]:{
    if (inenv claimed probe!) {
        if (inenv claimed.(probe) apbus!) {claimed.(probe).(apbus)} {NULL}!
    } {NULL}!
}

#----------------------------------------------------------------------------
# Unknown console lines: system commands, numbered lines and server scripts
#----------------------------------------------------------------------------

set unknown_command cmd [line]:{
    .scanp = parse.scan line!;
    parse.scanspace scanp!;
    .rest = parse.scanned scanp!;
    .num = NULL;
    if ((substr 1 0 rest!) == "*") {sys.run (substr (len rest!) 1 rest!)!} {
        if (parse.scanint @num (parse.scan rest!)!) {editor.add line!} {
            if (pl.cliarg.commandline != 0) {scriptfn line!} {
                io.fprintf io.err "%s: unrecognized command line %v\n" <codeid, line>!; NULL
            }!
        }!
    }!
} "<line> - run a system command, a numbered line or a server script"!
set parse.on_badcmd unknown_command
set cmds_remote [
    on = cmd [line]:{pl.cliarg.commandline = 1} "- send all commands to pellow server"!,
    off = cmd [line]:{pl.cliarg.commandline = 0} "- don't send commands to pellow server by default"!
]
