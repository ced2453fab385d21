// bi_bodies.h - the bodies of the built-ins that live outside builtins.cpp, as the
// catalogue's rows name them. Each group's file keeps its bodies and helpers private and
// publishes here only the entry points that mox_builtins_register puts into directories.
#pragma once

#include "mox/mox_internal.h"

namespace mox::body {

// bi_iter.cpp: iteration, environments and collections, `type`
extern const mox_fn_cb b_for, b_forall, b_forwhile, b_forallwhile, b_new, b_lock, b_enter, b_restrict, b_leave,
    b_leaving, b_domain, b_range, b_dynenv, b_envjoin, b_zip, b_sort, b_sortdom, b_sortby, b_sortdomby, b_select,
    b_intseq, b_rndseq, b_len;
extern const mox_cmd_cb b_type;

// bi_closure.cpp: closures and `cmd`
extern const mox_fn_cb b_closure, b_bind, b_prime, b_deprime, b_code, b_context, b_argname, b_argnames, b_cmd;

// bi_string.cpp: strings
extern const mox_fn_cb b_str, b_collate, b_toupper, b_tolower, b_strlen, b_octet, b_chr, b_octetcode, b_chrcode,
    b_split, b_binsplit, b_chop, b_chopn, b_join, b_joinchr;
extern const mox_fn_direct_cb b_str_d;

// bi_stream.cpp: the io commands and `sourcetext`
extern const mox_fn_cb io_file, io_binfile, io_pathfile, io_pathbinfile, io_instring, io_connect, io_listen,
    io_inblocked, io_getc, io_read, io_write, io_flush, io_ready, io_stringify, io_close, b_sourcetext;

// bi_memobj.cpp: the mem commands
extern const mox_fn_cb m_write, m_read, m_get, m_len_can, m_len_cant, m_base_can, m_base_cant, m_bin, m_rebase,
    m_dump;

// fmt.cpp: `strf` and `io.fprintf` (the fmt items are conversions registered with mox_fmt_add)
extern const mox_fn_cb b_strf, io_fprintf;

// scan.cpp: the parse-object scanners of `parse`
extern const mox_fn_cb p_scan, p_scanned, p_scanempty, p_scanint, p_scanintval, p_scanhex, p_scanhexw, p_scanstr,
    p_scanid, p_scanitemstr, p_scancode, p_scanvalue, p_scanitem, p_scanmatch, p_scantomatch, p_scanopterm,
    p_opset;

// ops.cpp: types, comparison, logic, integer arithmetic, random numbers, sleep and
// `parse.opeval`. The arithmetic, comparison and logic built-ins also have a direct body
// that the operators call with their operands.
extern const mox_fn_cb b_typeof, b_typename, b_cmp, b_add, b_sub, b_mul, b_div, b_mod, b_shiftl, b_shiftr, b_neg,
    b_bitand, b_bitor, b_bitxor, b_bitnot, b_rnd, b_rndseed, b_hexbits, b_equal, b_notequal, b_less, b_lesseq,
    b_more, b_moreeq, b_invert, b_logand, b_logor, b_sleep, p_opeval;
extern const mox_fn_direct_cb b_add_d, b_sub_d, b_mul_d, b_div_d, b_mod_d, b_shiftl_d, b_shiftr_d, b_neg_d,
    b_bitand_d, b_bitor_d, b_bitxor_d, b_bitnot_d, b_equal_d, b_notequal_d, b_less_d, b_lesseq_d, b_more_d,
    b_moreeq_d, b_invert_d, b_logand_d, b_logor_d;

}  // namespace mox::body
