# dbgtool's built-in prolog: the library that scripts, the RC file and console users build
# on (output, strings, files, events, memory devices, register fields, flash areas and
# segments, monitor-output parsers), the test framework whose summary is the exit code,
# the line-argument converters and, last, the short console command set.
# DBGTOOL_PROLOG=<this file> runs the same text from disk.

# ---- settings --------------------------------------------------------------------------------
# Integers above 1023 print in hex; the old threshold is kept for scripts that want it back.
set old_hexbits int_fmt_hexbits 0x3ff!
set codeid "dbgtool"
set verbose FALSE
set type_int type "int"!
set type_str type "string"!
set type_dir type "dir"!
set type_mem type "mem"!
set type_code type "code"!
set type_closure type "closure"!
set _ch_decimal <"0", "1", "2", "3", "4", "5", "6", "7", "8", "9">
set _decimal zip _ch_decimal <0..9>!

# ---- output and types ------------------------------------------------------------------------
# Formatted output on the standard streams; the verbose forms print only when `verbose`.
set printf [fmt, args]:{io.fprintf io.out fmt args!}
set errorf [fmt, args]:{io.fprintf io.err (""+(codeid)+": "+(fmt)+"\n") args!}
set vprintf [fmt, args]:{if verbose {printf fmt args!} {}!}
set vecho [msg]:{if verbose {printf "%s\n" <msg>!} {}!}
set ifdef [_help="<name> - TRUE iff <name> is defined otherwise FALSE", name]:{
    inenv (parse.env!) name!
}

# A directory entry, or nil when there is none (driver records of some areas hold only a
# few entries).
set dget [d, k]:{if (d == NULL) {NULL} {if (inenv d k!) {d.(k)} {NULL}!}!}

# Visit (with name value!) for each entry of a directory that is not nil; the names are
# taken first, so that the directory may change during the walk.
set event_each [fns, with]:{
    .names = domain fns!;
    .i = 0;
    while {i lt (len names!)} {
        .f = fns.(names.(i));
        if (f != NULL) {with names.(i) f!} {}!;
        i = i + 1
    }!;
    TRUE
}

# ---- strings and paths -----------------------------------------------------------------------
# Substrings, digits and the parts of file paths.
set substr [_help="<len> <pos> <str> - return substring of string", n, pos, str]:{
    if (n le 0) {""} {
        .chars = split "" str!;
        .out = <>;
        .i = pos;
        while {i lt (pos + n)} {
            if ((i ge 0) and (i lt (len chars!))) {out.(len out!) = chars.(i)} {}!;
            i = i + 1
        }!;
        joinchr "" out!
    }!
}
set isdigit [ch]:{inenv _decimal ch!}
set basename [path]:{
    .parts = split sys.fs.sep path!;
    .n = len parts!;
    if (n gt 0) {parts.(n - 1)} {""}!
}
set dirname [path]:{
    .parts = split sys.fs.sep path!;
    .n = len parts!;
    if (n le 1) {sys.fs.thisdir} {
        .keep = <>;
        event_each <0 .. (n - 2)> [_k, i]:{keep.(i) = parts.(i)}!;
        .d = joinchr sys.fs.sep keep!;
        if (d == "") {sys.fs.sep} {d}!
    }!
}
set path_startwith [path, dir]:{
    if (path == "") {dir} {""+(path)+(sys.shell.pathsep)+(dir)}!
}
set path_addstart [envname, dir]:{
    .cur = "";
    if (inenv sys.env envname!) {cur = sys.env.(envname)} {}!;
    if (cur == NULL) {cur = ""} {}!;
    sys.env.(envname) = path_startwith cur dir!
}

# Where the program and its scripts live, and the command search path.
set dir_bin dirname (executable!)!
set dir_tmx dirname dir_bin!
set dir_dbgtool ""+(dir_bin)+(sys.fs.sep)+"ToolScripts"
if (inenv sys.env "HOME"!) {
    path_addstart "DBGTOOL_PATH" (""+(sys.env.HOME)+(sys.fs.sep)+".dbgtool")!
} {}!
path_addstart "DBGTOOL_PATH" dir_dbgtool
path_addstart "DBGTOOL_PATH" "."
set sh sys.run

# ---- whole files -----------------------------------------------------------------------------
# Reading and writing a file's whole content as one binary string.
set loaddata_max [maxsz, file]:{
    .f = io.binfile file "r"!;
    if (f == NULL) {NULL} {
        .data = io.read f maxsz!;
        io.close f!;
        data
    }!
}
set loaddata loaddata_max 10000000
# A save counts as written only when every byte went out and the flush took them (a full
# disk fails there, not at the write). Only a string can be written: anything else (a failed
# read's NULL, a number) fails before the file is opened, so an existing file keeps its content.
set savedata [file, data]:{
    if ((typeof data!) != type_str) {FALSE} {
        .f = io.binfile file "w"!;
        if (f == NULL) {FALSE} {
            .n = io.write f data!;
            .flushed = io.flush f!;
            io.close f!;
            if (n == NULL) {FALSE} {n == (len data!) and flushed == TRUE}!
        }!
    }!
}

# ---- events ----------------------------------------------------------------------------------
# An event holds named functions; causing it calls each one that is still registered.
set event_of [fns]:{
    [
        cause = [_help="- cause this event"]:{event_each fns [k, f]:{f!}!},
        causes = [_help="<name> <fn> - register a <fn> this event causes", name, fn]:{
            fns.(name) = fn
        },
        forget = [_help="<name> - forget the named function", name]:{
            if (inenv fns name!) {fns.(name) = NULL} {}!
        },
        clear = [_help="- forget the functions this event causes"]:{
            event_each fns [k, f]:{fns.(k) = NULL}!
        },
        forall = [_help="<fn> - run (fn name function!) for each registered function", with]:{
            event_each fns with!
        },
        active = [_help="- names of the functions this event causes"]:{
            .names = <>;
            event_each fns [k, f]:{names.(len names!) = k}!;
            names
        }
    ]
}
set event [_help="- create a new event"]:{event_of []!}
set rescan event!

# ---- memory devices --------------------------------------------------------------------------
# Named views of target memory: each device is opened the first time it is used.
set memdevs []
set cwm NULL
set md_set [_help="<name> <help> <mem_fn> - define a memory space using mem opened by fn", name, help, mem_fn]:{
    memdevs.(name) = <NULL, mem_fn, help>
}
set md_is_open [name]:{
    if (inenv memdevs name!) {memdevs.(name).0 != NULL} {FALSE}!
}
set md_showinfo [name]:{
    .st = "closed";
    if (md_is_open name!) {st = "open"} {}!;
    printf "%10s: (%s) %s\n" <name, st, memdevs.(name).2>!
}
set md_list [_help="- list memory devices available"]:{
    event_each memdevs [name, dev]:{md_showinfo name!}!
}
set md_open [name]:{
    if (inenv memdevs name!) {
        if (memdevs.(name).0 == NULL) {
            .m = memdevs.(name).1!;
            if ((typeof m!) == type_mem) {memdevs.(name).0 = m} {}!
        } {}!;
        memdevs.(name).0 != NULL
    } {FALSE}!
}
set md_get [name]:{
    if ((typeof name!) == type_str) {
        .up = toupper name!;
        if (inenv memdevs up!) {up} {NULL}!
    } {NULL}!
}
md_set "MEMORY" "memunit-wide memory (debugger view)" {cm.debugmem!}
md_set "MEM8" "8-bit-wide accessed memory (debugger view)" {cm.debugmem8!}
md_set "MEM16" "16-bit-wide accessed memory (debugger view)" {cm.debugmem16!}
md_set "MEM32" "32-bit-wide accessed memory (debugger view)" {cm.debugmem32!}
md_set "GDBMEM" "memory (gdb debugger view)" {cm.gdb.mem!}

# Reads and writes through a device; a failed access gives nil and leaves cm.lasterr.
set md_mem [md]:{
    if (md == NULL) {NULL} {
        if (md_open md!) {memdevs.(md).0} {NULL}!
    }!
}
set rdmem [md, addr, len]:{
    .m = md_mem md!;
    if (m == NULL) {NULL} {mem.read m addr len!}!
}
set wrmem [md, addr, data]:{
    .m = md_mem md!;
    if (m == NULL) {NULL} {mem.write m addr data!}!
}
set rdmem_le [n, md, addr]:{
    .data = rdmem md addr n!;
    if ((typeof data!) == type_str) {
        if ((len data!) == n) {(binsplit TRUE FALSE n data!).0} {NULL}!
    } {NULL}!
}
set rdmem32 [md, addr]:{rdmem_le 4 md addr!}
set rdmem16 [md, addr]:{rdmem_le 2 md addr!}
set rdmem8 [md, addr]:{rdmem_le 1 md addr!}
set rdtest32 [md, addr]:{
    if ((rdmem32 md addr!) == NULL) {FALSE} {cm.lasterr == NULL}!
}
set binto32vec [bin]:{binsplit TRUE FALSE 4 bin!}
set rdmem32vec [md, addr, n]:{
    .data = rdmem md addr (n * 4)!;
    if ((typeof data!) == type_str) {binto32vec data!} {NULL}!
}
set intbytes8 [n]:{<bitand n 0xff!>}
set intbytes16 [n]:{<bitand n 0xff!, bitand (shiftr n 8!) 0xff!>}
set intbytes32 [n]:{
    <bitand n 0xff!, bitand (shiftr n 8!) 0xff!, bitand (shiftr n 16!) 0xff!, bitand (shiftr n 24!) 0xff!>
}
set bindata [intbfn, n]:{join "" (intbfn n!)!}
set wrmem32 [md, addr, n]:{wrmem md addr (bindata intbytes32 n!)!}
set wrmem16 [md, addr, n]:{wrmem md addr (bindata intbytes16 n!)!}
set wrmem8 [md, addr, n]:{wrmem md addr (bindata intbytes8 n!)!}

# Dumps of device memory in units of 1, 2 or 4 bytes.
set dumpw [ln2w, md, addr, len]:{
    .m = md_mem md!;
    if (m == NULL) {NULL} {mem.dump TRUE ln2w m addr len!}!
}
set dump8 dumpw 0
set dump16 dumpw 1
set dump32 dumpw 2

set verify_md [md, addr, data]:{
    .got = rdmem md addr (len data!)!;
    if ((typeof got!) != type_str) {
        cm.lasterr = strf "read of data at 0x%X failed - %s" <addr, cm.lasterr>!;
        FALSE
    } {
        if (got != data) {
            cm.lasterr = strf "data read at 0x%X differs from data to verify" <addr>!;
            FALSE
        } {TRUE}!
    }!
}

# Selection of the current device.
set printseldev [showinfo_fn, devid]:{
    if (devid == NULL) {printf "no device selected yet\n" <>!} {
        printf "[%s] " <devid>!;
        showinfo_fn devid!
    }!
}
set checkdevsel [is_open_fn, open_fn, kind, dev]:{
    if (dev == NULL) {
        errorf "sorry, no %sdevice selected" <kind>!;
        FALSE
    } {
        if (is_open_fn dev!) {TRUE} {open_fn dev!}!
    }!
}
set intdata [intbfn, n, bytes]:{
    .unit = bindata intbfn n!;
    .out = <>;
    .k = 0;
    while {k lt bytes} {out.(len out!) = unit; k = k + (len unit!)}!;
    .s = join "" out!;
    if ((len s!) gt bytes) {join "" (chopn 1 bytes s!)!} {s}!
}
set intdata8 [fill, bytes]:{octetswd 1 fill 0 bytes!}
set intdata16 [fill, bytes]:{octetswd 2 fill 0 bytes!}
set intdata32 [fill, bytes]:{octetswd 4 fill 0 bytes!}

set fn_chm [_help="<device> - select device for memory access", memdev]:{
    .dev = md_get memdev!;
    if (dev == NULL) {
        errorf "'%v' is not the name of a memory device" <memdev>!;
        FALSE
    } {cwm = dev; TRUE}!
}
set printmem [_help="- show current memory device"]:{printseldev md_showinfo cwm!; NULL}
set checkmem [_help="- make sure the current memory device is open"]:{
    checkdevsel md_is_open md_open "MEMORY " cwm!
}
set verifymem [_help="<addr> <data> - verify that block at <addr> is <data>", addr, data]:{
    verify_md cwm addr data!
}

# Flash programming checks used by tests.
set progrnd [address, len]:{
    .data = octetsrnd len!;
    if (cm.program address data!) {cm.verify address data!} {FALSE}!
}
set erasecheck [address, len]:{
    if (cm.erase address len!) {cm.blankcheck address len!} {FALSE}!
}

set rescan_mem [_help="- select the default memory device"]:{
    if (inenv memdevs "MEMORY"!) {
        cwm = "MEMORY";
        checkmem = [_help="- make sure the current memory device is open"]:{
            checkdevsel md_is_open md_open "MEMORY " cwm!
        }
    } {}!
}
rescan_mem
rescan.causes "newmem" rescan_mem

# Memory commands over the current device.
set writemem [inc, wrfn, addr, val]:{
    if ((typeof val!) == type_dir) {
        .st = [ok = TRUE, a = addr];
        forwhile val [v]:{st.ok = wrfn st.a v!; st.a = st.a + inc; st.ok}!;
        st.ok
    } {wrfn addr val!}!
}
set chk_mem_write [op]:{
    if (checkmem!) {if (op!) {NULL} {FALSE}!} {FALSE}!
}
set chk_mem_read [op]:{
    if (checkmem!) {op!} {NULL}!
}
# A console read that fails says why and counts as an error, as any failed command does.
set read_checked [addr, v]:{
    if (v == NULL) {
        errorf "read of memory at 0x%X failed - %v" <addr, cm.lasterr>!;
        parse.newerror!
    } {}!;
    v
}
set fn_rw [_help="<addr> - read word from memory at <addr>", addr]:{
    chk_mem_read []:{read_checked addr (rdmem32 cwm addr!)!}!
}
set fn_trw [_help="<addr> - test if word can be read from memory at <addr>", addr]:{
    chk_mem_read []:{rdtest32 cwm addr!}!
}
set fn_ww [_help="<addr> <word> - write <word> to memory at <addr>", addr, val]:{
    chk_mem_write []:{writemem 4 [a, v]:{wrmem32 cwm a v!} addr val!}!
}
set fn_rh [_help="<addr> - read short from memory at <addr>", addr]:{
    chk_mem_read []:{read_checked addr (rdmem16 cwm addr!)!}!
}
set fn_wh [_help="<addr> <short> - write <short> to memory at <addr>", addr, val]:{
    chk_mem_write []:{writemem 2 [a, v]:{wrmem16 cwm a v!} addr val!}!
}
set fn_rb [_help="<addr> - read byte from memory at <addr>", addr]:{
    chk_mem_read []:{read_checked addr (rdmem8 cwm addr!)!}!
}
set fn_wb [_help="<addr> <byte> - write <byte> to memory at <addr>", addr, val]:{
    chk_mem_write []:{writemem 1 [a, v]:{wrmem8 cwm a v!} addr val!}!
}
set fn_rs [_help="<addr> <len> - read string from memory", addr, len]:{
    chk_mem_read []:{read_checked addr (rdmem cwm addr len!)!}!
}
set fn_ws [_help="<addr> <string> - write <string> to memory at <addr>", addr, str]:{
    chk_mem_write []:{wrmem cwm addr str!}!
}
set fn_rmb [_help="<addr> <len> - read <len> bytes from memory at <addr>", addr, len]:{
    chk_mem_read []:{dump8 cwm addr len!}!
}
set fn_rmh [_help="<addr> <len> - read <len> shorts from memory at <addr>", addr, len]:{
    chk_mem_read []:{dump16 cwm addr (len * 2)!}!
}
set fn_rmw [_help="<addr> <len> - read <len> words from memory at <addr>", addr, len]:{
    chk_mem_read []:{dump32 cwm addr (len * 4)!}!
}
set fn_wmb [_help="<addr> <string> - write <string> to memory at <addr>", addr, str]:{
    chk_mem_write []:{wrmem cwm addr str!}!
}
# A fill is written in pieces of 64 KiB made once, so no copy of the whole range is built and
# Ctrl-C stops it between pieces; a range outside the 32-bit address space (negative, or
# past its top) fails at once.
set fillmem [md, unit, addr, bytes, val]:{
    if (((typeof addr!) == type_int) and ((typeof bytes!) == type_int)) {
        if ((addr lt 0) or (bytes lt 0) or ((addr + bytes) gt 0x100000000)) {FALSE} {
            .piece = octetswd unit val 0 (if (bytes lt 0x10000) {bytes} {0x10000}!)!;
            .ok = TRUE;
            .done = 0;
            while {ok and (done lt bytes)} {
                ok = wrmem md (addr + done) (if ((bytes - done) lt 0x10000) {octetswd unit val 0 (bytes - done)!} {piece}!)!;
                done = done + 0x10000
            }!;
            ok
        }!
    } {wrmem md addr (octetswd unit val 0 bytes!)!}!
}
set fn_wfb [_help="<addr> <bytes> <byte> - fill memory with <byte>s at <addr>", addr, bytes, val]:{
    chk_mem_write []:{fillmem cwm 1 addr bytes val!}!
}
set fn_wfh [_help="<addr> <bytes> <half> - fill memory with <half>s at <addr>", addr, bytes, val]:{
    chk_mem_write []:{fillmem cwm 2 addr bytes val!}!
}
set fn_wfw [_help="<addr> <bytes> <word> - fill memory with <word>s at <addr>", addr, bytes, val]:{
    chk_mem_write []:{fillmem cwm 4 addr bytes val!}!
}
set fn_fsave [size, file, n, addr]:{
    chk_mem_read []:{
        .data = rdmem cwm addr (n * size)!;
        if ((typeof data!) != type_str) {FALSE} {
            if (savedata file data!) {
                printf "saved %v bytes to '%s'\n" <len data!, file>!;
                TRUE
            } {
                errorf "can't write file '%s'" <file>!;
                FALSE
            }!
        }!
    }!
}
set fn_fsw [_help="<file> <n> <addr> - save <n> words from  memory to <file>", file, n, addr]:{
    fn_fsave 4 file n addr!
}
set fn_fsh [_help="<file> <n> <addr> - save <n> shorts from  memory to <file>", file, n, addr]:{
    fn_fsave 2 file n addr!
}
set fn_fsb [_help="<file> <n> <addr> - save <n> bytes from  memory to <file>", file, n, addr]:{
    fn_fsave 1 file n addr!
}
set fn_fload [file, addr, n]:{
    .data = loaddata_max n file!;
    if (data == NULL) {
        errorf "can't read file '%s'" <file>!;
        FALSE
    } {
        if ((chk_mem_write []:{wrmem cwm addr data!}!) == NULL) {
            printf "loaded %v bytes from '%s'\n" <len data!, file>!;
            TRUE
        } {FALSE}!
    }!
}
set fn_fl [_help="<file> <addr> - load data from <file> into  memory", file, addr]:{
    fn_fload file addr 10000000!
}
set fn_fln [_help="<file> <addr> <n> - load <n> bytes from <file> into memory", file, addr, n]:{
    fn_fload file addr n!
}

# ---- register fields -------------------------------------------------------------------------
# A field is <lsb, width[, display]>; a <mask, value> pair updates a register in one write.
set bitmask shiftl 1
set fieldmask [_help="<lsb> <width> - return mask for field", lsb, width]:{
    shiftl ((shiftl 1 width!) - 1) lsb!
}
set maskoffield [field]:{fieldmask field.0 field.1!}
set maskoffields [fieldvec]:{
    .st = [m = 0];
    event_each fieldvec [_k, f]:{st.m = bitor st.m (maskoffield f!)!}!;
    st.m
}
set fieldmv [_help="<field> <value> - create <mask, value> from field", field, value]:{
    .mask = maskoffield field!;
    <mask, bitand (shiftl value field.0!) mask!>
}
set fieldmv_sum [_help="<vec of fields> - create <mask, value> from fields", mvvec]:{
    .st = [m = 0, v = 0];
    event_each mvvec [_k, mv]:{st.m = bitor st.m mv.0!; st.v = bitor st.v mv.1!}!;
    <st.m, st.v>
}
set rdfield [_help="<field> <val> - extract field from value", field, val]:{
    if (val == NULL) {NULL} {
        bitand (shiftr val field.0!) ((shiftl 1 field.1!) - 1)!
    }!
}
set rdfield_from [rdfn, field, handle]:{rdfield field (rdfn handle!)!}
set rdfield_from_eq [rdfn, field, val, handle]:{(rdfield_from rdfn field handle!) == val}
set field_sum [fvvec]:{
    .mvs = <>;
    event_each fvvec [_k, fv]:{mvs.(len mvs!) = fieldmv fv.0 fv.1!}!;
    fieldmv_sum mvs!
}
set fielddef_sum [fdef, assign]:{
    .mvs = <>;
    event_each assign [name, v]:{mvs.(len mvs!) = fieldmv fdef.(name) v!}!;
    fieldmv_sum mvs!
}
set fielddef_val [fdef, assign]:{(fielddef_sum fdef assign!).1}
set fielddef_get [fdef, fval]:{
    .out = [];
    event_each fdef [name, f]:{out.(name) = rdfield f fval!}!;
    out
}
set reg_update [rdregfn, wrregfn, mask, handle, value]:{
    .old = rdregfn handle!;
    if (old == NULL) {FALSE} {
        wrregfn handle (bitor (bitand old (bitnot mask!)!) (bitand value mask!)!)!
    }!
}
set reg_update_fields [rdregfn, wrregfn, fdef, fenv, handle]:{
    .mv = fielddef_sum fdef fenv!;
    reg_update rdregfn wrregfn mv.0 handle mv.1!
}
set reg_updatefields [rdregfn, wrregfn, fdef, handle, fenv]:{
    reg_update_fields rdregfn wrregfn fdef fenv handle!
}

# Display of fields and of the values they hold.
set showfields [_help="<fields> <val> - display fields in the value", fields, val]:{
    event_each fields [name, f]:{
        .pos = strf "[%d,%d]" <f.0, f.1>!;
        if (val == NULL) {
            printf "%16s: %-7s <not available>\n" <name, pos>!
        } {
            .v = rdfield f val!;
            .msg = "";
            if ((len f!) gt 2) {
                .d = f.2;
                if ((typeof d!) == type_str) {msg = d} {msg = d v!}!
            } {}!;
            printf "%16s: %-7s %-5d %s\n" <name, pos, v, msg>!
        }!
    }!
}
set strbitset [delim, pfx, field, val]:{
    .v = rdfield field val!;
    .bits = <>;
    event_each <0 .. (field.1 - 1)> [_k, i]:{
        if ((bitand (shiftr v i!) 1!) != 0) {bits.(len bits!) = ""+(pfx)+(str (i + field.0)!)} {}!
    }!;
    join delim bits!
}
set showbitset [outfn, delim, pfx, field, val]:{outfn (strbitset delim pfx field val!)!}
set boolmsg [clearmsg, setmsg, n]:{if (n == 0) {clearmsg} {setmsg}!}
set boolmsgf [format, no, yes, n]:{strf format <boolmsg no yes n!>!}
set intmsg [format, n]:{strf format <n>!}
set choicemsg [choices, n]:{
    if (inenv choices n!) {choices.(n)} {strf "<%v?>" <n>!}!
}
set choiceormsg [choices, elsefn, n]:{
    if (inenv choices n!) {choices.(n)} {elsefn n!}!
}

# ---- flash areas and drivers -----------------------------------------------------------------
# The current programmable area `cwf` and its driver record `drv`, refreshed by events.
set cwf NULL
set newcwf event!
set newdrv event!
set drv NULL
set area0 cm.progarea NULL!
if (area0 != NULL) {cwf = area0.base} {}!
set rescan_drv [_help="- refresh the current driver record"]:{
    drv = cm.driverat 0 cwf!;
    newdrv.cause!
}
rescan_drv
newcwf.causes "newdrv" rescan_drv
rescan.causes "newdrv" rescan_drv

set get_drv_base [addr]:{
    .d = cm.driverat 0 addr!;
    if (d == NULL) {NULL} {d.flash_addr}!
}
set get_progarea_base [addr]:{
    .a = cm.progarea addr!;
    if (a == NULL) {NULL} {a.base}!
}
# Without a driver that names its RAM buffer there is no known readable address to try.
set mem_readable [_help="- test that memory can be read"]:{
    .a = dget drv "cache_addr"!;
    if ((a != NULL) and (md_open "MEMORY"!)) {(rdmem "MEMORY" a 4!) != NULL} {TRUE}!
}
set mem_still_readable [_help="- test that memory is still readable"]:{
    if (mem_readable!) {TRUE} {
        errorf "debug no longer able to access memory - connection broken?" <>!;
        FALSE
    }!
}
set fn_chf [_help="NULL|<addr> - select current (e.g. flash) programmable memory area", addr]:{
    .base = get_progarea_base addr!;
    if (base == NULL) {
        if ((get_drv_base addr!) == NULL) {
            errorf "'%v' is not an address handled by any driver" <addr>!
        } {
            errorf "'%v' is not an address covered by a programmable memory area" <addr>!
        }!;
        FALSE
    } {
        cwf = base;
        newcwf.cause!;
        TRUE
    }!
}
set lsf [_help="- list known programmable memory areas"]:{
    event_each (cm.progareas!) [name, a]:{
        .nm = name;
        if ((name == "") or (name == "(DEFAULT)")) {nm = "<noname>"} {}!;
        .def = "";
        if a.is_default {def = " (default)"} {}!;
        printf "%08X: %s len 0x%.5X driver%s:\n          %s\n" <a.base, nm, a.len, def, a.driver>!
    }!
}
set pwf [_help="- show start of current flash area"]:{
    if (drv == NULL) {
        printf "Current programmable (flash) device not yet set\n" <>!
    } {
        printf "Current programmable (flash) device covers 0x%08X len 0x%X\n" <drv.flash_addr, drv.flash_len>!
    }!;
    .a = NULL;
    if (cwf != NULL) {a = cm.progarea cwf!} {}!;
    if (a == NULL) {
        printf "Current programmable memory area not set\n" <>!
    } {
        printf "Current programmable memory area starts at 0x%08X len 0x%X\n" <a.base, a.len>!
    }!;
    NULL
}
set drivers [_help="- get directory of list of areas indexed by driver name"]:{
    .out = [];
    event_each (cm.progareas!) [name, a]:{
        .d = cm.driverat 0 a.base!;
        .dn = "<noname>";
        .base = a.base;
        if (d != NULL) {
            if (d.name != "") {dn = d.name} {}!;
            base = d.flash_addr
        } {}!;
        if (inenv out dn!) {} {out.(dn) = [base = base, area = []]}!;
        out.(dn).area.(name) = a
    }!;
    out
}
set lsd [_help="- list known flash drivers"]:{
    event_each (drivers!) [dn, d]:{
        printf "%08X: %s\n" <d.base, dn>!;
        forall d.area [a, an]:{printf "%08X:    %s len 0x%X\n" <a.base, an, a.len>!}!
    }!
}

# ---- segments --------------------------------------------------------------------------------
# Walks over the sectors of the current flash device.
set whilesegfrom [_help="<addr> <fn> - execute <fn> for each seg in flash device starting at <addr>", addr, fn]:{
    .ok = TRUE;
    .going = TRUE;
    .a = addr;
    .last = NULL;
    while {going} {
        .si = cm.seginfo a!;
        if (si == NULL) {going = FALSE} {
            .back = FALSE;
            if (last != NULL) {back = (si.1) le last} {}!;
            if back {going = FALSE} {
                last = si.1;
                if (fn si.0 si.1 si.2 si.3!) {a = si.1 + si.2} {ok = FALSE; going = FALSE}!
            }!
        }!
    }!;
    ok
}
set whileseg [_help="<fn> - execute (fn id addr len locked!) for each seg while it returns true", fn]:{
    if ((drv != NULL) and (cwf != NULL)) {whilesegfrom cwf fn!} {TRUE}!
}
set show_seginfo [id, addr, len, locked]:{
    .lk = "";
    if locked {lk = " (locked)"} {}!;
    printf "%08X: len 0x%X id #%d%s\n" <addr, len, id, lk>!;
    TRUE
}
set showsegs [_help="- list all flash segments"]:{whileseg show_seginfo!}
set showsegsfrom [_help="<addr> - list all flash segments starting at <addr>", from]:{
    whilesegfrom from show_seginfo!
}
set segcount [_help="- number of segments in the current flash device"]:{
    .st = [n = 0];
    whileseg [id, addr, len, locked]:{st.n = st.n + 1; TRUE}!;
    st.n
}
set segid [_help="<id> - <addr, len, locked> of segment number <id>", segno]:{
    .st = [r = NULL];
    whileseg [id, addr, len, locked]:{
        if (id == segno) {st.r = <addr, len, locked>; FALSE} {TRUE}!
    }!;
    st.r
}
set showseg [_help="<id> - show flash segment number <id>", segno]:{
    .s = segid segno!;
    if (s == NULL) {FALSE} {show_seginfo segno s.0 s.1 s.2!}!
}
set flashlen [_help="- bytes in the current flash device"]:{
    .st = [n = 0];
    whileseg [id, addr, len, locked]:{st.n = st.n + len; TRUE}!;
    st.n
}

# ---- test blocks -----------------------------------------------------------------------------
# Blocks of blank or self-identifying data, made once and kept.
set blankblock_cache <>
set idblock_cache <>
set attrblock [cache, makeit_fn, hasit_fn]:{
    .st = [found = NULL];
    forwhile cache [b]:{if (hasit_fn b!) {st.found = b; FALSE} {TRUE}!}!;
    .found = st.found;
    if (found == NULL) {
        found = makeit_fn!;
        if (found != NULL) {cache.(len cache!) = found} {}!
    } {}!;
    found
}
set genblock [cache, makeit_fn, n]:{
    attrblock cache []:{makeit_fn n!} [b]:{(len b!) == n}!
}
set genattrblock [cache, makeattr_fn, attr]:{
    .r = attrblock cache []:{<attr, makeattr_fn attr!>} [b]:{b.0 == attr}!;
    if (r == NULL) {NULL} {r.1}!
}
# Blank blocks are kept per erased value as well as per length: areas of different drivers
# may erase to different values.
set blankblock [n]:{
    .e = dget drv "empty_val"!;
    if (e == NULL) {NULL} {
        .r = attrblock blankblock_cache []:{<e, n, intdata8 e n!>} [b]:{(b.0 == e) and (b.1 == n)}!;
        if (r == NULL) {NULL} {r.2}!
    }!
}
set mkidblock [len, addr]:{octetswd 4 addr 4 len!}
set idblock [addr, n]:{
    .r = attrblock idblock_cache []:{<addr, mkidblock n addr!>} [b]:{(b.0 == addr) and ((len b.1!) == n)}!;
    if (r == NULL) {NULL} {r.1}!
}
set mkrndblock octetsrnd
set segcheckblank_itterate [while_fn, stop]:{
    .st = [all = TRUE];
    while_fn [id, addr, len, locked]:{
        if locked {
            vprintf "%08X: #%d len 0x%X - locked\n" <addr, id, len>!;
            TRUE
        } {
            if (cm.verify addr (blankblock len!)!) {
                vprintf "%08X: #%d len 0x%X - verifies\n" <addr, id, len>!;
                TRUE
            } {
                printf "%08X: #%d len 0x%X - verify fails\n" <addr, id, len>!;
                st.all = FALSE;
                not stop
            }!
        }!
    }!;
    st.all
}
set segcheckblank [_help="<stop> - check every segment is blank", stop]:{
    segcheckblank_itterate whileseg stop!
}
set segcheckblankfrom [_help="<stop> <addr> - check every segment from <addr> is blank", stop, addr]:{
    segcheckblank_itterate (whilesegfrom addr) stop!
}

# ---- state synchronisation and CPU state -----------------------------------------------------
# Bringing the script's view (driver, flash and memory records) in line with the target,
# and making sure the CPU is halted before memory tests.
set scan [_help="- open the current flash driver and refresh what depends on it"]:{
    cm.open cwf!;
    rescan.cause!
}
set reopen [_help="- close flash drivers and scan again"]:{cm.close!; scan!}
set ensure_halted [chip]:{
    if (cm.is_open NULL!) {
        cm.close!;
        if (cm.is_open NULL!) {printf "warning - can't close flash drivers\n" <>!} {
            vprintf "open flash driver closed to halt CPU\n" <>!
        }!
    } {}!;
    if (cm.is_stopped!) {} {
        if (cm.stop!) {vprintf "CPU reset and halted\n" <>!} {
            printf "warning attempt to reset and halt CPU failed\n" <>!
        }!
    }!;
    if (cm.is_stopped!) {
        vprintf "flash driver reset and halted to stop CPU\n" <>!;
        TRUE
    } {
        printf "can't reset and halt a running CPU - test abandoned\n" <>!;
        FALSE
    }!
}
set ensure_mem_usable [chip]:{
    if ((dget chip "running_mem"!) == TRUE) {TRUE} {ensure_halted chip!}!
}
set chip_is_cortex [chip]:{(dget chip "cpufamily"!) == "Cortex-M"}
set chip_is_coresight chip_is_cortex
scan

# ---- parsing functions -----------------------------------------------------------------------
# Line-oriented scanners, and the parsers of the GDB server's raw register listings.
set scanrest [set_rest, parse]:{
    set_rest (parse.scanned parse!)!;
    parse.0 = "";
    TRUE
}
set parse_nonblank_lines [_help="<fn> <text> - run ok = <fn> <line>! for non-blank lines in <text>", with_fn, text]:{
    .ok = TRUE;
    event_each (split "\n" text!) [_k, line]:{
        .p = parse.scan line!;
        parse.scanspace p!;
        if (parse.scanempty p!) {} {
            if ((with_fn line!) == FALSE) {ok = FALSE} {}!
        }!
    }!;
    ok
}
# The listings are read through a cursor: a vector of the line's characters and a position.
set mon_cursor [line]:{[ch = split "" line!, at = 0]}
set mon_peek [cur]:{if (cur.at lt (len cur.ch!)) {cur.ch.(cur.at)} {""}!}
set mon_take [cur, c]:{
    if ((mon_peek cur!) == c) {cur.at = cur.at + 1; TRUE} {FALSE}!
}
set mon_rest [cur]:{
    .out = <>;
    while {cur.at lt (len cur.ch!)} {out.(len out!) = cur.ch.(cur.at); cur.at = cur.at + 1}!;
    joinchr "" out!
}
# The text up to the stop character, which is consumed; nil when it never comes.
set mon_upto [cur, stop]:{
    .out = <>;
    .start = cur.at;
    while {(cur.at lt (len cur.ch!)) and ((mon_peek cur!) != stop)} {
        out.(len out!) = cur.ch.(cur.at); cur.at = cur.at + 1
    }!;
    if (mon_take cur stop!) {joinchr "" out!} {cur.at = start; NULL}!
}
set mon_isname [c]:{
    (c != "") and (((toupper c!) != (tolower c!)) or (isdigit c!) or (c == "_") or (c == ".") or (c == "-"))
}
# One register of the listing: [?][+|-|!][{gdbname}]name[[index]]
set parse_mon_regid [setreg, pobj]:{
    .r = [name = NULL, val = NULL, repr = NULL, gdbname = NULL, pseudo = FALSE, read = TRUE,
          write = TRUE, volatile = FALSE];
    if (mon_take pobj "?"!) {r.volatile = TRUE} {}!;
    if (mon_take pobj "+"!) {r.read = FALSE} {
        if (mon_take pobj "-"!) {r.write = FALSE} {
            if (mon_take pobj "!"!) {r.pseudo = TRUE} {}!
        }!
    }!;
    if (mon_take pobj "{"!) {r.gdbname = mon_upto pobj "}"!} {}!;
    .start = pobj.at;
    .out = <>;
    while {mon_isname (mon_peek pobj!)!} {
        out.(len out!) = mon_peek pobj!; pobj.at = pobj.at + 1
    }!;
    if ((len out!) == 0) {FALSE} {
        r.name = joinchr "" out!;
        if (mon_take pobj "["!) {
            .ix = mon_upto pobj "]"!;
            .n = NULL;
            if (ix != NULL) {n = strton ix!} {}!;
            if (n != NULL) {r.name = strf "%s[%d]" <r.name, n>!} {}!
        } {}!;
        setreg r!;
        TRUE
    }!
}
# A message of the server ("Et:37: ...", a kind letter, an area letter and a colon) in
# place of a listing.
set mon_is_message [line]:{
    .c = split "" line!;
    if ((len c!) lt 3) {FALSE} {
        (inenv [E = 1, W = 1, N = 1, P = 1, L = 1] c.0!) and ((tolower c.1!) == c.1) and
            ((toupper c.1!) != c.1) and (c.2 == ":")
    }!
}
# Groups: "[name]" with an optional star for the current group. Registers: the id, then "="
# and the value, or ":" and the value for a read-only register as the server prints it; an
# optional ":" parts the value from its representation.
set parse_mon_rawreg [withgroup, witherror, withreg, line]:{
    .p = mon_cursor line!;
    if (mon_take p "["!) {
        .name = mon_upto p "]"!;
        .current = FALSE;
        if (name == NULL) {name = mon_rest p!} {current = mon_take p "*"!}!;
        withgroup name current!
    } {
        if (mon_take p "#"!) {witherror (mon_rest p!)!} {
            .st = [reg = NULL];
            .ok = FALSE;
            if (mon_is_message line!) {} {ok = parse_mon_regid [r]:{st.reg = r} p!}!;
            .sep = "";
            if ok {sep = mon_peek p!} {}!;
            if ((sep == "=") or (sep == ":")) {
                p.at = p.at + 1;
                if (sep == ":") {st.reg.write = FALSE} {}!;
                .v = mon_upto p ":"!;
                if (v == NULL) {st.reg.val = mon_rest p!} {
                    st.reg.val = v;
                    st.reg.repr = mon_rest p!
                }!;
                withreg st.reg!
            } {witherror line!}!
        }!
    }!
}
set parse_mon_groups [withgroup, line]:{
    .p = mon_cursor line!;
    if (mon_take p "+"!) {withgroup (mon_rest p!) TRUE!} {
        if (mon_take p "-"!) {withgroup (mon_rest p!) FALSE!} {FALSE}!
    }!
}
# ---- tests -----------------------------------------------------------------------------------
# Named tests with their last result and times; the overall result is the exit code.
set test_op []
# The command text of tests defined on a console line, which `test show` gives back.
set test_src []
set test_rc []
set test_en []
set test_st []
set test_et []
set tests_enabled TRUE
set helpstr [fn]:{
    .h = NULL;
    if ((typeof fn!) == type_closure) {
        .ctx = context fn!;
        if ((typeof ctx!) == type_dir) {h = dget ctx "_help"!} {}!
    } {}!;
    if ((typeof h!) == type_str) {h} {""}!
}
set test_define [_help="<name> <testcode> - define a new test", name, test_fn]:{
    .op = test_fn;
    if ((typeof op!) == type_code) {op = closure TRUE [_help = strf "- %s test" <name>!] op!} {
        if ((helpstr op!) == "") {op = [_help = strf "- %s test" <name>!]::op} {}!
    }!;
    test_op.(name) = op;
    test_src.(name) = NULL;
    test_rc.(name) = NULL;
    test_en.(name) = TRUE;
    test_st.(name) = NULL;
    test_et.(name) = NULL;
    NULL
}
set tests_reset [_help="- forget results of test runs"]:{
    event_each test_op [name, op]:{test_rc.(name) = NULL; test_st.(name) = NULL; test_et.(name) = NULL}!
}
set tests_enable [_help="<enabled> - enable or disable all tests", enabled]:{
    event_each test_op [name, op]:{test_en.(name) = enabled}!
}
set test_enable [_help="<enabled> <testname> - enable/disable the named test", enabled, name]:{
    if (inenv test_op name!) {
        .old = test_en.(name);
        test_en.(name) = enabled;
        old
    } {
        printf "Sorry, there is no test named %v\n" <name>!;
        NULL
    }!
}
set test_show_rc [rc]:{
    if (rc == NULL) {"NOT RUN"} {if (rc == 0) {"SUCCESS"} {strf "FAIL (%v)" <rc>!}!}!
}
set test_time [name]:{
    if (test_en.(name) == FALSE) {"disabled"} {
        if (((dget test_st name!) == NULL) or ((dget test_et name!) == NULL)) {"unrun"} {
            .ms = (dget test_et name!) - (dget test_st name!);
            if (ms lt 1000) {strf "%dms" <ms>!} {
                if (ms lt 120000) {strf "%d.%03ds" <ms / 1000, ms rem 1000>!} {
                    strf "%dm%d.%03ds" <ms / 60000, (ms rem 60000) / 1000, ms rem 1000>!
                }!
            }!
        }!
    }!
}
set test_run [_help="<testname> - run the named test", name]:{
    if (inenv test_op name!) {
        .usable = FALSE;
        if (test_en.(name) == TRUE) {usable = mem_still_readable!} {}!;
        if (not usable) {-2} {
            printf "*** Run test %s:\n" <name>!;
            test_st.(name) = run_ms!;
            .rc = test_op.(name)!;
            test_et.(name) = run_ms!;
            test_rc.(name) = rc;
            printf "*** Result: (%s) %s\n\n" <test_time name!, test_show_rc rc!>!;
            rc
        }!
    } {
        printf "Sorry, there is no test named %v\n" <name>!;
        -1
    }!
}
set tests_run_which [unrun_only]:{
    .st = [last = 0];
    event_each test_op [name, op]:{
        if (test_en.(name) and ((not unrun_only) or ((dget test_rc name!) == NULL))) {
            .rc = test_run name!;
            if ((rc != 0) and (rc != NULL)) {st.last = rc} {}!
        } {}!
    }!;
    st.last
}
set tests_run [_help="- run all of the enabled tests currently defined"]:{tests_run_which FALSE!}
set tests_run_unrun [_help="- run all of the enabled tests currently un-run"]:{tests_run_which TRUE!}
set test_show [_help="<testname> - display the test code for the named test", name]:{
    if (inenv test_op name!) {
        .c = dget test_src name!;
        if (c == NULL) {
            c = test_op.(name);
            if ((typeof c!) == type_closure) {c = code c!} {}!
        } {}!;
        printf "test def %s %v\n" <name, c>!
    } {printf "Sorry, there is no test named %v\n" <name>!}!;
    NULL
}
set tests_defined [_help="- show tests currently defined"]:{
    event_each test_op [name, op]:{
        .dis = "";
        if (test_en.(name) == FALSE) {dis = "(DISABLED) "} {}!;
        printf "Test %-10s %s\n     %s\n" <name, dis, helpstr op!>!
    }!
}
set tests_results [_help="- show result status of each enabled test defined"]:{
    event_each test_op [name, op]:{
        if test_en.(name) {
            printf "Test %-10s: %s\n     %s\n" <name, test_show_rc (dget test_rc name!)!, helpstr op!>!
        } {}!
    }!
}
set tests_result [_help="- show overall result of tests run"]:{
    .st = [last = 0];
    event_each test_op [name, op]:{
        .rc = (dget test_rc name!);
        if (test_en.(name) and (rc != NULL)) {if (rc != 0) {st.last = rc} {}!} {}!
    }!;
    st.last
}
set tests_final [_help="- run the tests not yet run and give the overall result"]:{
    if (tests_enabled == TRUE) {
        printf "\n%s\n" <sys.localtimef "*** Tests starting on %Y-%m-%d at %H:%M:%S" (sys.time!)!>!;
        tests_run_unrun!;
        tests_results!;
        .rc = tests_result!;
        printf "\n*** Overall test result (%d tests) - RC %v\n" <len test_op!, rc>!;
        rc
    } {NULL}!
}
set cm.atend tests_final

# ---- argument handling -----------------------------------------------------------------------
# Turning the text of a console line into typed arguments.
set parse_codeitemstr [arg, left]:{
    parse.scanspace left!;
    if (parse.scancode arg left!) {TRUE} {parse.scanitemstr arg left!}!
}
set split_args [line]:{
    .p = parse.scan line!;
    .v = <>;
    .item = NULL;
    while {parse_codeitemstr @item p!} {v.(len v!) = item}!;
    parse.scanspace p!;
    if (parse.scanempty p!) {v} {
        errorf "unknown text on line - '%s'" <parse.scanned p!>!;
        NULL
    }!
}
set split_argrol [n, line]:{
    .p = parse.scan line!;
    .v = <>;
    .item = NULL;
    while {if ((len v!) lt n) {parse_codeitemstr @item p!} {FALSE}!} {v.(len v!) = item}!;
    if ((len v!) lt n) {
        errorf "too few arguments, syntax - <item>*%d <rest of line>" <n>!;
        NULL
    } {
        parse.scanspace p!;
        v.(n) = parse.scanned p!;
        v
    }!
}
set get_argv [cmin, cmax, help, line]:{
    .v = split_args line!;
    if (v == NULL) {NULL} {
        .n = len v!;
        if (n lt cmin) {errorf "too few arguments (%d), syntax - %s" <n, help>!; NULL} {
            if (n gt cmax) {errorf "too many arguments (%d), syntax - %s" <n, help>!; NULL} {v}!
        }!
    }!
}
set checkstr [s]:{
    if ((typeof s!) == type_str) {s} {errorf "sorry, an argument is missing" <>!; NULL}!
}
set checkcode [s]:{
    if (((typeof s!) == type_code) or ((typeof s!) == type_closure)) {s} {
        errorf "sorry, an argument code block is missing (has %v type)" <typename s!>!;
        NULL
    }!
}
set checkstrcode [s]:{
    if (((typeof s!) == type_code) or (((typeof s!) == type_str) and (s != ""))) {s} {
        errorf "sorry, an argument item or code block is missing" <>!;
        NULL
    }!
}
set strton [str]:{
    .n = NULL;
    .p = parse.scan str!;
    if ((parse.scanintval @n p!) and (parse.scanempty p!)) {n} {NULL}!
}
set cvtlog [msg]:{NULL}
set convert [
    code = [s]:{checkcode s!},
    strcode = [s]:{checkstrcode s!},
    str = [s]:{checkstr s!},
    strne = [s]:{
        if (((typeof s!) == type_str) and (s != "")) {s} {errorf "sorry, an argument is missing" <>!; NULL}!
    },
    int = [s]:{
        .n = NULL;
        if ((typeof s!) == type_str) {n = strton s!} {}!;
        if (n == NULL) {errorf "sorry, '%v' is not an integer" <s>!} {}!;
        n
    },
    strint = [s]:{
        .n = NULL;
        if ((typeof s!) == type_str) {n = strton s!} {}!;
        if (n == NULL) {checkstr s!} {n}!
    }
]
set syn [spec]:{
    .v = <>;
    .parts = split "<" spec!;
    .i = 1;
    while {i lt (len parts!)} {
        .nm = (split ">" parts.(i)!).0;
        if (inenv convert nm!) {v.(len v!) = convert.(nm)} {}!;
        i = i + 1
    }!;
    v
}
# Convert the items of a vector; nil when one of them could not be converted.
set convert_items [cvt, items]:{
    .ok = TRUE;
    .out = <>;
    .i = 0;
    while {if ok {i lt (len items!)} {FALSE}!} {
        .x = items.(i);
        if (i lt (len cvt!)) {x = cvt.(i) x!} {}!;
        if (x == NULL) {ok = FALSE} {out.(i) = x}!;
        i = i + 1
    }!;
    if ok {out} {NULL}!
}
set apply_items [fn, items]:{
    .f = fn;
    .i = 0;
    while {i lt (len items!)} {f = bind f items.(i)!; i = i + 1}!;
    f!
}
set cmd_nitem [n, cvt, fn, help]:{
    cmd [line]:{
        .v = split_args line!;
        if (v == NULL) {NULL} {
            if ((len v!) != n) {errorf "syntax %s\n" <help>!; NULL} {
                .c = convert_items cvt v!;
                if (c == NULL) {NULL} {apply_items fn c!}!
            }!
        }!
    } help!
}
set cmd_1item [cvt, fn, help]:{cmd_nitem 1 cvt fn help!}
set cmd_2item [cvt, fn, help]:{cmd_nitem 2 cvt fn help!}
set cmd_3item [cvt, fn, help]:{cmd_nitem 3 cvt fn help!}
set cmd_nitem_rol [n, cvt, fn, help]:{
    cmd [line]:{
        .v = split_argrol n line!;
        if (v == NULL) {NULL} {
            .c = convert_items cvt v!;
            if (c == NULL) {NULL} {apply_items fn c!}!
        }!
    } help!
}
set cmd_2item_rol [cvt, fn, help]:{cmd_nitem_rol 1 cvt fn help!}
set cmd_3item_rol [cvt, fn, help]:{cmd_nitem_rol 2 cvt fn help!}

# ---- running code held in text ---------------------------------------------------------------
# Console lines and test bodies hold dbgtool command text; these run it, also under Mox
# conditions and loops.
# The text of a code block is its content without the enclosing braces.
set code_text [c]:{
    .text = str c!;
    .n = len (split "" text!)!;
    if (n ge 2) {substr (n - 2) 1 text!} {text}!
}
# Text run by `prog` is read as console lines: the console's names are visible (the command
# set stands beneath the lines), and a name the lines set lands in the command set, as it
# would had the lines been typed. The lines run in a fresh directory of `parse.exec`, which
# its first line hands back through `_prog_cap` so its names can be copied over.
set prog [_help="<dbgtool_code> - execute dbgtool commands", code]:{
    .text = code;
    if ((typeof text!) == type_code) {text = code_text text!} {}!;
    .cap = [e = NULL];
    .r = (closure TRUE cmdset [_prog_text, _prog_cap]:{prog_exec _prog_text!}!) text cap!;
    if (cap.e != NULL) {event_each cap.e [k, v]:{cmdset.(k) = v}!} {}!;
    r
}
set prog_exec [t]:{parse.exec "eval _prog_cap.e = (parse.local!)\n" (io.instring t "r"!)!}
# A Mox condition given as a code block sees the console's names (`set` at the console
# stores in the entered command set); a closure brings its own environment. Anything else
# is no condition: it is reported and counts as false. The loop variable of FOR is set in
# the command set, as a console `set` would.
set run_cond [c]:{
    .t = typeof c!;
    if (t == type_code) {(closure TRUE cmdset c!)!} {
        if (t == type_closure) {c!} {
            errorf "condition must be a code block or closure, not %v" <c>!;
            parse.newerror!;
            FALSE
        }!
    }!
}
set IF [_help="<mox_conditon> <true_dbgtool_code> <false_dbgtool_code> - if then else", cond, t, f]:{
    if ((run_cond cond!) == TRUE) {prog t!} {prog f!}!
}
set WHILE [_help="<mox_conditon> <dbgtool_code> - while condition do code", cond, code]:{
    while {(run_cond cond!) == TRUE} {prog code!}!
}
set DO [_help="<dbgtool_code> <mox_conditon> - do code while condition", code, cond]:{
    do {prog code!} {(run_cond cond!) == TRUE}!
}
set FOR [_help="<var> <env> <dbgtool_code> - run code with <var> set to each value in <env>", var, env, code]:{
    event_each env [_k, v]:{cmdset.(var) = v; prog code!}!
}
set moxhelp cmd [line]:{parse.exec ""+"help "+(line) NULL!} "[all] [<cmd>] - prints information about commands"!

# ---- build features --------------------------------------------------------------------------
# What this build of the program offers, judged by the date it was built.
set built_before [y, m, d]:{
    .t = sys.utctime buildtime!;
    (((t.year * 12) + t.mon) * 31 + t.mday) lt (((y * 12) + (m - 1)) * 31 + d)
}
set build_feature [
    anything = not (built_before 2015 7 1!),
    parseperi = not (built_before 2015 7 29!),
    multiflash = not (built_before 2015 10 13!)
]
set build_has [_help="<feature> - TRUE if build has named feature", feature]:{
    if (inenv build_feature feature!) {build_feature.(feature)} {FALSE}!
}

# ---- driver, flash, cpu and log --------------------------------------------------------------
# Records of the current driver and flash device, kept up to date by the events above.
set driver [
    info = drv,
    is_open = [_help="- is current flash driver open"]:{cm.is_open cwf!},
    open = [_help="- ensure current flash driver is open"]:{cm.open cwf!},
    close = cm.close
]
newdrv.causes "newdriver" {driver.info = drv}
set flash [addr = NULL, segs = 0, len = 0, page = NULL, empty_val = NULL, devtype = NULL]
set rescan_flash [_help="- refresh the current flash record"]:{
    if (drv == NULL) {
        flash.addr = NULL; flash.segs = 0; flash.len = 0;
        flash.page = NULL; flash.empty_val = NULL; flash.devtype = NULL
    } {
        flash.addr = drv.flash_addr;
        flash.segs = segcount!;
        flash.len = flashlen!;
        flash.page = dget drv "page_size"!;
        flash.empty_val = dget drv "empty_val"!;
        flash.devtype = dget drv "devtype"!
    }!
}
rescan_flash
newdrv.causes "newflash" rescan_flash
set cpu [reset = cm.reset, stop = cm.stop, is_stopped = cm.is_stopped, clocks = cm.clocks]
set gdblog [state]:{
    event_each state [k, v]:{
        if ((k == "log_issue") or (k == "log_msgs") or (k == "log_errors")) {cm.gdb.ctrl.(k) = v} {}!
    }!
}
set log [
    verbose = [
        on = [_help="- allow verbose messages"]:{verbose = TRUE},
        off = [_help="- omit verbose messages"]:{verbose = FALSE}
    ],
    gdbrc = [
        on = [_help="- gdb call result logging on"]:{gdblog [log_errors = 1]!},
        off = [_help="- gdb call result logging off"]:{gdblog [log_errors = 0]!}
    ],
    gdb = [
        on = [_help="- gdb call logging on"]:{gdblog [log_issue = 1, log_errors = 1]!},
        off = [_help="- gdb call logging off"]:{gdblog [log_issue = 0, log_errors = 0]!}
    ],
    gdbmsg = [
        on = [_help="- gdb message logging on"]:{gdblog [log_msgs = 1, log_errors = 1]!},
        off = [_help="- gdb message logging off"]:{gdblog [log_msgs = 0, log_errors = 0]!}
    ]
]

# A test body given on a console line is dbgtool command text, run with `prog`.
set test_def_text [name, body]:{
    if (body == "") {errorf "no body for test" <>!; NULL} {
        test_define name [_help = strf "- %s test" <name>!]:{prog body!}!;
        test_src.(name) = body;
        NULL
    }!
}

# ---- the console command set -----------------------------------------------------------------
# `help` of the command set: the built-in listing with the command set innermost, except
# that a command directory named on its own lists its commands (`help test` shows def ...
# result) rather than only pointing at them. While it runs the set's entry is the built-in
# itself, so that the listing finds the built-in and not this command again.
set builtin_help help
set console_help [line]:{
    .p = parse.scan line!;
    .nm = NULL;
    .alone = FALSE;
    parse.scanspace p!;
    if (parse.scanid @nm p!) {parse.scanspace p!; alone = parse.scanempty p!} {}!;
    .d = NULL;
    if (alone and (nm != "all")) {
        if (inenv cmdset nm!) {d = cmdset.(nm)} {
            .rt = parse.root!;
            if (inenv rt nm!) {d = rt.(nm)} {}!
        }!
    } {}!;
    .own = cmdset.help;
    cmdset.help = builtin_help;
    if ((typeof d!) == type_dir) {prog (""+"cmdset "+(nm)+" help")!} {prog (""+"cmdset help "+(line))!}!;
    cmdset.help = own;
    NULL
}

# A new environment with the short commands users type; the rest stays reachable below it.
set cmdset [
    echo = echo,
    help = cmd [line]:{console_help line!} "[all] [<cmd>] - prints information about commands"!,
    set = set,
    chip = [cpu = cpu]::(cm.chip!),
    cpu = cpu,
    con = [attach_only = cm.attach_only, emu = cm.emu, swv = cm.swv],
    driver = driver,
    gdb = dget cm "gdb"!,
    mon = cmd [line]:{printf "%s" <cm.gdb.qRcmd line!>!; NULL} "<cmd> - run gdb monitor command"!,
    lsm = md_list,
    chm = cmd_1item (syn "<strint>"!) fn_chm "<device> - select device for memory access"!,
    pwm = printmem,
    wfw = fn_wfw, wfh = fn_wfh, wfb = fn_wfb,
    ww = fn_ww, wh = fn_wh, wb = fn_wb, ws = fn_ws,
    rw = fn_rw, rh = fn_rh, rb = fn_rb,
    rmb = fn_rmb, rmh = fn_rmh, rmw = fn_rmw,
    rs = fn_rs, trw = fn_trw,
    fl = cmd_2item (syn "<str> <int>"!) fn_fl "<file> <addr> - load data from <file> into  memory"!,
    fln = cmd_3item (syn "<str> <int> <int>"!) fn_fln "<file> <addr> <n> - load <n> bytes from <file> into memory"!,
    fsw = cmd_3item (syn "<str> <int> <int>"!) fn_fsw "<file> <n> <addr> - save <n> words from  memory to <file>"!,
    fsh = cmd_3item (syn "<str> <int> <int>"!) fn_fsh "<file> <n> <addr> - save <n> shorts from  memory to <file>"!,
    fsb = cmd_3item (syn "<str> <int> <int>"!) fn_fsb "<file> <n> <addr> - save <n> bytes from  memory to <file>"!,
    lsf = lsf,
    pwf = pwf,
    chf = cmd_1item (syn "<int>"!) fn_chf "NULL|<addr> - select current (e.g. flash) programmable memory area"!,
    lsd = lsd,
    flash = flash,
    segs = showsegs,
    segsfrom = showsegsfrom,
    seg = showseg,
    program = cm.program,
    program_verify = cm.program_verify,
    program_noerase = cm.program_noerase,
    program_raw = cm.program_raw,
    verify = cm.verify,
    chiperase = [_help="- mass erase the current flash device"]:{cm.chiperase cwf!},
    eraseall = [_help="- erase the whole of the current flash device (sector by sector)"]:{cm.eraseall cwf!},
    blankcheck = cm.blankcheck,
    blankcheckall = [_help = helpstr cm.blankcheckall!]:{cm.blankcheckall cwf!},
    loadbin = cm.loadbin,
    loadelf = cm.loadelf,
    verifybin = cm.verifybin,
    verifyelf = cm.verifyelf,
    blankcheckbin = cm.blankcheckbin,
    blankcheckelf = cm.blankcheckelf
]
enter cmdset

# Wrappers that run code with another device or area selected.
set with_mem [_help="<mem> <rc> <code> - run code with named mem selected or <rc>", memdev, badret, fn]:{
    .dev = md_get memdev!;
    if (dev == NULL) {
        errorf "'%v' is not the name of a memory device" <memdev>!;
        badret
    } {
        .old = cwm;
        cwm = dev;
        .rc = fn!;
        cwm = old;
        rc
    }!
}
set with_progarea [_help="<addr> <rc> <code> - run code with mem area at <addr> selected or return <rc>", addr, badret, fn]:{
    if ((get_progarea_base addr!) == NULL) {
        errorf "'%v' is not the address of a programmable memory region" <addr>!;
        badret
    } {
        .old = cwf;
        fn_chf addr!;
        .rc = fn!;
        if (old != NULL) {fn_chf old!} {}!;
        rc
    }!
}
set with_each_driver [_help="<rc> <code> - run (code base areas) for each flash driver or return <rc>", badret, code]:{
    .st = [rc = 0];
    forallwhile (drivers!) [d, dn]:{
        st.rc = with_progarea d.base badret []:{code d.base d.area!}!;
        st.rc == 0
    }!;
    st.rc
}
set with_each_progarea [_help="<rc> <code> - run (code areas) for each flash driver or return <rc>", badret, code]:{
    .st = [rc = 0];
    forallwhile (cm.progareas!) [a, an]:{
        st.rc = with_progarea a.base badret []:{code a an!}!;
        st.rc == 0
    }!;
    st.rc
}

# The `test` commands: define, enable, run and report tests from the console.
set test [
    def = cmd_2item_rol (syn "<str> <strne>"!) test_def_text "<name> <testcode> - define a new test"!,
    defwhen = cmd [line]:{
        .v = split_argrol 2 line!;
        if (v == NULL) {NULL} {
            if ((checkcode v.0!) == NULL) {NULL} {
                if ((checkstr v.1!) == NULL) {NULL} {
                    if ((v.0!) == TRUE) {test_def_text v.1 v.2!} {NULL}!
                }!
            }!
        }!
    } "{<when>} <name> <testcode> - define a new test if {<when>}!"!,
    enable = cmd_1item (syn "<str>"!) [name]:{test_enable TRUE name!} "<test> - enable the test"!,
    disable = cmd_1item (syn "<str>"!) [name]:{test_enable FALSE name!} "<test> - disable the test"!,
    none = [_help="- disable all tests"]:{tests_enable FALSE!},
    show = cmd_1item (syn "<str>"!) test_show (helpstr test_show!)!,
    run = cmd_1item (syn "<str>"!) test_run (helpstr test_run!)!,
    runrest = cmd [line]:{tests_run_unrun!} (helpstr tests_run_unrun!)!,
    runall = tests_run,
    runs = tests_results,
    list = tests_defined,
    result = tests_result
]
