# The main prolog of pltool: settings, the general library and the server, probe,
# DAP and core objects that the trace and command-line prologs, user scripts and the
# console build on.  Loading it only defines values, apart from the hex-printing
# threshold, the two search paths and the handler for unknown console lines.

#----------------------------------------------------------------------------
# Settings and constants
#----------------------------------------------------------------------------

set old_hexbits int_fmt_hexbits 0x3ff! # integers of more than 10 bits print in hex
set codeid "pltool"
set type_int type "int"!
set type_str type "string"!
set type_dir type "dir"!
set type_mem type "mem"!
set type_code type "code"!
set type_closure type "closure"!

# the folder of the running program and its parent
set local []
set local.selfdir [path]:{
    .parts = split sys.fs.sep path!;
    .n = len parts!;
    if (n le 1) {sys.fs.thisdir} {
        .parts.(n-1) = "";
        join sys.fs.sep parts!
    }!
}
set dir_bin local.selfdir sys.shell.self!
set dir_qfx local.selfdir (local.selfdir dir_bin!)!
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
# Printing and errors
#----------------------------------------------------------------------------

set printf [fmt, args]:{io.fprintf io.out fmt args!}
set errorf [fmt, args]:{
    io.fprintf io.err ""+(codeid)+": "+(fmt)+"\n" args!; io.flush io.err!
}
# verbose output follows stream.verbose; without a stream directory nothing is verbose
set local.verbose []:{
    if (inenv parse.root! "stream"!) {
        if (inenv stream "verbose"!) {stream.verbose == TRUE} {FALSE}!
    } {FALSE}!
}
set vprintf [fmt, args]:{ if (local.verbose!) {printf fmt args!} {NULL}! }
set vecho [msg]:{ if (local.verbose!) {printf "%s\n" <msg>!} {NULL}! }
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
set local.errtext []:{ if (pl.lasterrstr == NULL) {"OK"} {pl.lasterrstr}! }
set whystr []:{ strf "(%v) - %s" <pl.lasterr, local.errtext!>! }
set why []:{ errorf "Last error (%v) - %s" <pl.lasterr, local.errtext!>! }
set error [rc]:{ printf "(%d) - %s\n" <rc, errstr rc!>! }
set ifdef [name]:{ inenv parse.env! name! }
set moxhelp cmd [line]:{ parse.exec ""+"help "+(line) NULL! } "[all] [<cmd>] - prints information about commands"!

#----------------------------------------------------------------------------
# Strings and numbers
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
set local.trim [txt]:{
    .scanp = parse.scan txt!;
    parse.scanspace scanp!;
    .rest = parse.scanned scanp!;
    .n = len rest!;
    .ws = [" "=TRUE, "\t"=TRUE, "\r"=TRUE, "\n"=TRUE];
    while {n gt 0 and (inenv ws (substr 1 (n-1) rest!)!)} {n = n - 1}!;
    substr n 0 rest!
}

#----------------------------------------------------------------------------
# Paths and system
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
set trace [v]:{ sys.env.FMK_DEBUG_TRACE = str v!; TRUE }

# search paths: ".", then the installed folder, then the user's own folder
set local.userpaths []:{
    if (sys.fs.home != NULL and sys.fs.home != "") {
        .userdir = ""+(sys.fs.home)+(sys.fs.sep)+".pltool";
        path_addstart "PLTOOL_PATH" userdir!;
        path_addstart "PLSERV_PATH" ""+(userdir)+(sys.fs.sep)+"basic"!
    } {NULL}!
}
local.userpaths!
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
# Build variations
#----------------------------------------------------------------------------

set built_before [y, m, d]:{
    .bt = sys.utctime buildtime!;
    .have = ((bt.year * 12 + bt.mon) * 31) + bt.mday;
    .want = ((y * 12 + (m - 1)) * 31) + d;
    have lt want
}
set build_has [feature]:{ inenv build_feature feature! }

#----------------------------------------------------------------------------
# Register fields: a field is <lsb, width> or <lsb, width, display>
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
set local.fielddisplay [f, fval]:{
    if ((len f!) gt 2 and fval != NULL) {
        .disp = f.2;
        if ((typeof disp!) == type_str) {disp} {disp fval!}!
    } {strf "%v" <fval>!}!
}
set fielddef_str [eqtext, delim, flds, value]:{
    .parts = <>;
    forall flds [f, n]:{
        parts.(len parts!) = ""+(str n!)+(eqtext)+(local.fielddisplay f (rdfield f value!)!)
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
            .disp = if ((len f!) gt 2) {local.fielddisplay f fv!} {""}!;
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
set local.setbits [field, value]:{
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
    for (local.setbits field value!) [b]:{ parts.(len parts!) = ""+(pfx)+(str b!) }!;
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
# Line-command argument parsing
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
    .cvts = <>;
    .scanp = parse.scan spec!;
    .nm = NULL;
    while {parse.scantomatch ["<"=TRUE] NULL scanp!} {
        parse.scanmatch ["<"=TRUE] NULL scanp!;
        if (parse.scanitem ">" @nm scanp!) {
            if (inenv convert nm!) {cvts.(len cvts!) = convert.(nm)} {NULL}!
        } {NULL}!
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

set local.streamcall [body, strm, closeit]:{
    .res = body strm!;
    if (closeit) {io.close strm!} {NULL}!;
    res
}
set with_stream [body, mode, name]:{
    .colon = split ":" name!;
    .kind = colon.0;
    .rest = if ((len colon!) gt 1) {substr (len name!) ((len kind!) + 1) name!} {""}!;
    if (name == "stdout:") {local.streamcall body io.out FALSE!} {
    if (name == "stdin:") {local.streamcall body io.in FALSE!} {
    if (name == "-") {
        .wr = (len (split "w" mode!)!) gt 1;
        local.streamcall body (if (wr) {io.out} {io.in}!) FALSE!
    } {
    if ((len colon!) == 1) {
        .strm = io.binfile name mode!;
        if (strm == NULL) {errorf "Failed to open %v" <name>!; NULL} {local.streamcall body strm TRUE!}!
    } {
    if (kind == "listen" or kind == "") {
        errorf "Listening for a connection on port %v" <rest>!;
        .strm = io.listen "tcp" rest "rw"!;
        if (strm == NULL) {errorf "Listening on port %v failed" <rest>!; NULL} {local.streamcall body strm TRUE!}!
    } {
    if (kind == "connect") {
        .strm = io.connect "tcp" rest "rw"!;
        if (strm == NULL) {errorf "Connecting to %v failed" <rest>!; NULL} {local.streamcall body strm TRUE!}!
    } {
        .strm = io.binfile name mode!;
        if (strm == NULL) {errorf "Failed to open %v" <name>!; NULL} {local.streamcall body strm TRUE!}!
    }!}!}!}!}!}!
}
