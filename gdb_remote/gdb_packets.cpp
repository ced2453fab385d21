// The GDB packet table: one row per packet the server knows, with its flags, argument
// template and handler. The processor walks it in order and the first match wins, so a
// long name must come after any shorter name that would otherwise hide it.
// A row without a handler is answered as an unknown packet (empty reply) until its
// handler exists; GDB then falls back on its default for that feature.
#include "gdb_remote/gdb_sp_rem.h"

#define H(name) &Gdb_sp_rem::name

const GdbPacketEntry gdb_packet_table[GDB_PACKET_COUNT + 1] = {
    {'g', 0, 1, 0, 0, "", H(CmdRegisters), nullptr, "Register access"},
    {'G', 0, 1, 0, 0, "X", H(CmdRegisters), nullptr, "Register access"},
    {'p', 0, 0, 1, 0, "A", H(CmdRegister), nullptr, "Read register"},
    {'P', 0, 0, 1, 0, "A=X", H(CmdRegister), nullptr, "Write register"},
    {'m', 0, 0, 1, 0, "A,V", H(CmdMemory), nullptr, "Read Memory"},
    {'M', 0, 0, 1, 0, "A,V:X", H(CmdMemory), nullptr, "Write Memory"},
    {'X', 0, 0, 0, 0, "A,V:B", H(CmdWriteBinary), nullptr, "Write Memory"},
    {'c', 0, 1, 0, 1, "[A]", H(CmdRunControl), nullptr, "Continue"},
    {'R', 0, 0, 1, 1, "V", H(CmdRunControl), nullptr, "Reset"},
    {'s', 0, 1, 0, 1, "[A]", H(CmdRunControl), nullptr, "Stepi"},
    {'?', 0, 0, 1, 0, "", H(CmdStopStatus), nullptr, "Stop Status"},
    {'z', 0, 0, 1, 0, "d,A,V", H(CmdBreakWatch), nullptr, "Remove break/watch"},
    {'Z', 0, 0, 1, 0, "d,A,V", H(CmdBreakWatch), nullptr, "Set break/watch"},
    {'!', 0, 0, 1, 0, "", H(CmdExtended), nullptr, "Init extended"},
    {'Q', 'N', 0, 1, 0, ":d", H(CmdNonStop), "NonStop", "Set All-Stop/Non-Stop"},
    {'k', 0, 0, 1, 1, "", H(CmdTerminate), nullptr, "Terminate"},
    {'D', 0, 0, 1, 0, "", H(CmdTerminate), nullptr, "Detach"},
    {'v', 'K', 1, 0, 0, ";V", H(CmdTerminate), "Kill", "Terminate"},
    {'v', 'C', 0, 0, 1, ";S", H(CmdRunControl), "Cont", "Continue, Step or Stop"},
    {'v', 'u', 1, 0, 0, ";", H(CmdRunControl), "Run", "Reset"},
    {'H', 0, 0, 1, 0, "cT", H(CmdSetThread), nullptr, "Set Thread"},
    {'T', 0, 0, 0, 0, "T", H(CmdThreadAlive), nullptr, "Test Thread Liveness"},
    {'v', 'A', 0, 0, 0, ";V", H(CmdAttach), "Attach", "Attach"},
    {'v', 'S', 0, 0, 0, "", H(CmdStopped), "Stopped", "List Stopped Threads"},
    {'q', 'f', 0, 0, 0, "", H(CmdThreadInfo), "fThreadInfo", "Thread Information (first)"},
    {'q', 's', 0, 0, 0, "", H(CmdThreadInfo), "sThreadInfo", "Thread Information (next)"},
    {'q', 'E', 0, 0, 0, ",T", H(CmdThreadExtraInfo), "ThreadExtraInfo", "Thread Extra Information"},
    {'q', 'C', 0, 0, 0, "", H(CmdCurrentThread), "C", "Current thread?"},
    {'q', 'P', 0, 0, 0, "X", H(CmdThreadNames), "P", "Query Thread Names"},
    {'v', 'E', 1, 1, 0, ":A,V", H(CmdFlash), "FlashErase", "Erase Flash"},
    {'v', 'W', 1, 1, 0, ":A:B", H(CmdFlash), "FlashWrite", "Write Flash"},
    {'v', 'D', 1, 1, 0, "", H(CmdFlash), "FlashDone", "Commit Flash write"},
    {'q', 'M', 0, 1, 0, ":A,V", H(CmdMemoryMap), "Xfer:memory-map:read:", "Get memory map"},
    {'q', 'F', 0, 1, 0, ":A,V", H(CmdTargetXml), "Xfer:features:read:target.xml", "Get target description"},
    {'F', 0, 0, 1, 1, "A[,V[,C]]", H(CmdFileIoReply), nullptr, "FileIO reply"},
    {'q', 'S', 0, 1, 0, "[:F]", H(CmdSupported), "Supported", "Feature list"},
    {'q', 'O', 0, 1, 0, "", H(CmdOffsets), "Offsets", nullptr},
    {'q', 'T', 0, 1, 0, "", H(CmdTraceStatus), "TStatus", nullptr},
    {'q', 'S', 0, 1, 0, ":[A]:[B]", H(CmdSymbol), "Symbol", nullptr},
    {'q', 'C', 0, 1, 0, ",X", H(CmdMonitor), "Rcmd", "Monitor command"},
    {0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
};
