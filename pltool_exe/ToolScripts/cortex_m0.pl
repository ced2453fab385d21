# Cortex-M0 debug units (Armv6-M): the system control space and the DWT; there is no
# ITM, TPIU or ETM.  The Armv6-M SCS has no fault status, fault address or CPACR
# registers, and the DWT has two comparators and no cycle counter.
set v7m parse.rdmod "cortex_v7m.pl"!
set dev [
    SCS = [rd, wr]:{[
        CPUID = <0xD00, rd, rd, NULL>,
        ICSR = <0xD04, rd, rd, wr>,
        VTOR = <0xD08, rd, rd, wr>,
        AIRCR = <0xD0C, rd, rd, wr>,
        SCR = <0xD10, rd, rd, wr>,
        CCR = <0xD14, rd, rd, NULL>,
        SHCSR = <0xD24, rd, rd, wr>,
        DFSR = <0xD30, rd, rd, wr>,
        DHCSR = <0xDF0, rd, rd, wr>,
        DCRSR = <0xDF4, NULL, NULL, wr>,
        DCRDR = <0xDF8, rd, rd, wr>,
        DEMCR = <0xDFC, rd, rd, wr>
    ]},
    DWT = [rd, wr]:{[
        CTRL = <0x000, rd, rd, wr>,
        COMP0 = <0x020, rd, rd, wr>, MASK0 = <0x024, rd, rd, wr>, FUNCTION0 = <0x028, rd, rd, wr>,
        COMP1 = <0x030, rd, rd, wr>, MASK1 = <0x034, rd, rd, wr>, FUNCTION1 = <0x038, rd, rd, wr>
    ]}
]
set bse [SCS = 0xE000E000, DWT = 0xE0001000]
set fld [
    SCS = [
        DHCSR = v7m.fld.SCS.DHCSR,
        DEMCR = [VC_CORERESET = <0, 1>, VC_HARDERR = <10, 1>, DWTENA = <24, 1>, TRCENA = <24, 1>]
    ],
    DWT = [CTRL = [NUMCOMP = <28, 4>]]
]
