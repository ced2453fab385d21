# Cortex-M33 debug units (Armv8-M mainline): the same unit addresses as Armv7-M, with
# the Armv8-M DWT, whose comparators have no mask registers, and no ETM here.
set v7m parse.rdmod "cortex_v7m.pl"!
set dev [
    SCS = v7m.dev.SCS,
    ITM = v7m.dev.ITM,
    DWT = [rd, wr]:{[
        CTRL = <0x000, rd, rd, wr>,
        CYCCNT = <0x004, rd, rd, wr>,
        COMP0 = <0x020, rd, rd, wr>, FUNCTION0 = <0x028, rd, rd, wr>,
        COMP1 = <0x030, rd, rd, wr>, FUNCTION1 = <0x038, rd, rd, wr>,
        COMP2 = <0x040, rd, rd, wr>, FUNCTION2 = <0x048, rd, rd, wr>,
        COMP3 = <0x050, rd, rd, wr>, FUNCTION3 = <0x058, rd, rd, wr>
    ]},
    TPIU = v7m.dev.TPIU
]
set bse [SCS = 0xE000E000, ITM = 0xE0000000, DWT = 0xE0001000, TPIU = 0xE0040000]
# the Armv8-M comparator function: a match kind, an action and the comparator's ID
set dwt_function [MATCH = <0, 4>, ACTION = <4, 2>, DATAVSIZE = <10, 2>, MATCHED = <24, 1>, ID = <27, 5>]
set fld [
    SCS = v7m.fld.SCS,
    ITM = v7m.fld.ITM,
    DWT = [CTRL = v7m.fld.DWT.CTRL, FUNCTION0 = dwt_function, FUNCTION1 = dwt_function,
           FUNCTION2 = dwt_function, FUNCTION3 = dwt_function],
    TPIU = v7m.fld.TPIU
]
