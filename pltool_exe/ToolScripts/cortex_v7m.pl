# Armv7-M debug units shared by the Cortex-M3, M4 and M7 modules: for each unit a
# register definition (name -> <offset, read, enumeration read, write>, NULL where a
# register cannot be written, cannot be read or must not be read when listing), its
# usual base address and the fields of its registers.

set dev [
    SCS = [rd, wr]:{[
        CPUID = <0xD00, rd, rd, NULL>,
        ICSR = <0xD04, rd, rd, wr>,
        VTOR = <0xD08, rd, rd, wr>,
        AIRCR = <0xD0C, rd, rd, wr>,
        SCR = <0xD10, rd, rd, wr>,
        CCR = <0xD14, rd, rd, wr>,
        SHCSR = <0xD24, rd, rd, wr>,
        CFSR = <0xD28, rd, rd, wr>,
        HFSR = <0xD2C, rd, rd, wr>,
        DFSR = <0xD30, rd, rd, wr>,
        MMFAR = <0xD34, rd, rd, wr>,
        BFAR = <0xD38, rd, rd, wr>,
        CPACR = <0xD88, rd, rd, wr>,
        DHCSR = <0xDF0, rd, rd, wr>,
        DCRSR = <0xDF4, NULL, NULL, wr>,
        DCRDR = <0xDF8, rd, rd, wr>,
        DEMCR = <0xDFC, rd, rd, wr>
    ]},
    ITM = [rd, wr]:{[
        TER0 = <0xE00, rd, rd, wr>,
        TPR = <0xE40, rd, rd, wr>,
        TCR = <0xE80, rd, rd, wr>,
        LAR = <0xFB0, NULL, NULL, wr>,
        LSR = <0xFB4, rd, rd, NULL>
    ]},
    DWT = [rd, wr]:{[
        CTRL = <0x000, rd, rd, wr>,
        CYCCNT = <0x004, rd, rd, wr>,
        COMP0 = <0x020, rd, rd, wr>, MASK0 = <0x024, rd, rd, wr>, FUNCTION0 = <0x028, rd, rd, wr>,
        COMP1 = <0x030, rd, rd, wr>, MASK1 = <0x034, rd, rd, wr>, FUNCTION1 = <0x038, rd, rd, wr>,
        COMP2 = <0x040, rd, rd, wr>, MASK2 = <0x044, rd, rd, wr>, FUNCTION2 = <0x048, rd, rd, wr>,
        COMP3 = <0x050, rd, rd, wr>, MASK3 = <0x054, rd, rd, wr>, FUNCTION3 = <0x058, rd, rd, wr>
    ]},
    TPIU = [rd, wr]:{[
        SSPSR = <0x000, rd, rd, NULL>,
        CSPSR = <0x004, rd, rd, wr>,
        ACPR = <0x010, rd, rd, wr>,
        SPPR = <0x0F0, rd, rd, wr>,
        FFSR = <0x300, rd, rd, NULL>,
        FFCR = <0x304, rd, rd, wr>,
        DEVID = <0xFC8, rd, rd, NULL>
    ]},
    ETM = [rd, wr]:{[
        ETMCR = <0x000, rd, rd, wr>,
        ETMPDCR = <0x310, rd, rd, wr>
    ]}
]

set bse [SCS = 0xE000E000, ITM = 0xE0000000, DWT = 0xE0001000, TPIU = 0xE0040000, ETM = 0xE0041000]

set dwt_function [FUNCTION = <0, 4>, EMITRANGE = <5, 1>, CYCMATCH = <7, 1>, DATAVMATCH = <8, 1>,
                  LNK1ENA = <9, 1>, DATAVSIZE = <10, 2>, DATAVADDR0 = <12, 4>, DATAVADDR1 = <16, 4>,
                  MATCHED = <24, 1>]

set fld [
    SCS = [
        DHCSR = [C_DEBUGEN = <0, 1>, C_HALT = <1, 1>, C_STEP = <2, 1>, C_MASKINTS = <3, 1>,
                 S_REGRDY = <16, 1>, S_HALT = <17, 1>, S_SLEEP = <18, 1>, S_LOCKUP = <19, 1>,
                 S_RETIRE_ST = <24, 1>, S_RESET_ST = <25, 1>],
        DEMCR = [VC_CORERESET = <0, 1>, VC_MMERR = <4, 1>, VC_NOCPERR = <5, 1>, VC_CHKERR = <6, 1>,
                 VC_STATERR = <7, 1>, VC_BUSERR = <8, 1>, VC_INTERR = <9, 1>, VC_HARDERR = <10, 1>,
                 MON_EN = <16, 1>, MON_PEND = <17, 1>, MON_STEP = <18, 1>, MON_REQ = <19, 1>,
                 TRCENA = <24, 1>]
    ],
    ITM = [
        TCR = [ITMENA = <0, 1>, TSENA = <1, 1>, SYNCENA = <2, 1>, TXENA = <3, 1>, SWOENA = <4, 1>,
               TSPrescale = <8, 2>, GTSFREQ = <10, 2>, TraceBusID = <16, 7>, BUSY = <23, 1>],
        TPR = [PRIVMASK = <0, 4>],
        LSR = [SLI = <0, 1>, SLK = <1, 1>, nTT = <2, 1>]
    ],
    DWT = [
        CTRL = [CYCCNTENA = <0, 1>, POSTPRESET = <1, 4>, POSTINIT = <5, 4>, CYCTAP = <9, 1>,
                SYNCTAP = <10, 2>, PCSAMPLENA = <12, 1>, EXCTRCENA = <16, 1>, CPIEVTENA = <17, 1>,
                EXCEVTENA = <18, 1>, SLEEPEVTENA = <19, 1>, LSUEVTENA = <20, 1>, FOLDEVTENA = <21, 1>,
                CYCEVTENA = <22, 1>, NOPRFCNT = <24, 1>, NOCYCCNT = <25, 1>, NOEXTTRIG = <26, 1>,
                NOTRCPKT = <27, 1>, NUMCOMP = <28, 4>],
        FUNCTION0 = dwt_function, FUNCTION1 = dwt_function, FUNCTION2 = dwt_function, FUNCTION3 = dwt_function
    ],
    TPIU = [
        ACPR = [PRESCALER = <0, 13>],
        SPPR = [TXMODE = <0, 2, choicemsg <"parallel", "SWO Manchester", "SWO NRZ", "reserved">>],
        FFCR = [EnFCont = <1, 1>, TrigIn = <8, 1>],
        DEVID = [NrTraceInput = <0, 5>, AsynClkIn = <5, 1>, MinBufSz = <6, 3>, PTINVALID = <9, 1>,
                 MANCVALID = <10, 1>, NRZVALID = <11, 1>]
    ],
    ETM = [
        ETMCR = [PowerDown = <0, 1>, MonitorCPRT = <1, 1>, DataAccess = <2, 2>, PortSize = <4, 3>,
                 StallProcessor = <7, 1>, BranchOutput = <8, 1>, DebugRequest = <9, 1>, Programming = <10, 1>,
                 PortSelection = <11, 1>, CycleAccurate = <12, 1>, TimestampEnable = <28, 1>],
        ETMPDCR = [PowerUp = <3, 1>]
    ]
]
