// Shared definitions of debug-port and access-port transfers: ports, register indexes, the
// probe server's transfer request byte, acknowledge codes, wire types, connection states and
// the sticky summary byte. Every layer that builds DP/AP traffic uses these, once.
#pragma once
#include <cstdint>

typedef const char* errmsg_t;

struct DpAp_types {
    // Port of a transfer.
    enum : int { PORT_AP = 0, PORT_DP = 1 };

    // DP registers by index (0-3 = byte offset / 4 in the current bank).
    enum : int { DP_ABORT = 0, DP_CTRL_STAT = 1, DP_SELECT = 2, DP_RDBUFF = 3 };
    // MEM-AP bank 0 registers; banked data registers BD0-BD3 are 8-11 with bank 1 selected.
    enum : int { AP_CSW = 0, AP_TAR = 1, AP_DRW = 3, AP_BD0 = 8 };

    // Request byte bits (the probe server's encoding).
    enum : std::uint8_t { REQ_AP = 0x01, REQ_READ = 0x02 };
    // Repeated transfers always address DRW.
    enum : std::uint8_t { REQ_DRW_WRITE = 0x0D, REQ_DRW_READ = 0x0F };

    // Acknowledge codes written into a caller's acknowledge byte.
    enum : std::uint8_t { ACK_OK = 4, ACK_FAULT = 1 };

    // Wire types.
    enum : int { WIRE_UNSET = 0, WIRE_JTAG = 1, WIRE_SWD = 2, WIRE_MON = 3, WIRE_ALT = 4 };

    // Connection states.
    enum : int { STATE_NOT_CONNECTED = 0, STATE_IN_ERROR = 1, STATE_PROBE_CONNECTED = 2, STATE_WIRE_CONNECTED = 3 };

    // Sticky summary byte bits.
    enum : std::uint8_t {
        STICKY_OVERRUN = 0x01,  // WAIT
        STICKY_FAULT = 0x02,    // STICKYERR
        STICKY_COMPARE = 0x04,  // STICKYCMP
        STICKY_WDATAERR = 0x08, // PROTCOL
        STICKY_POWER = 0x10,    // a power-up acknowledge
        STICKY_WIRERR = 0x80,
    };

    // DP CTRL/STAT bits used by the summary.
    static constexpr std::uint32_t CS_STICKYORUN = 1u << 1;
    static constexpr std::uint32_t CS_STICKYCMP = 1u << 4;
    static constexpr std::uint32_t CS_STICKYERR = 1u << 5;
    static constexpr std::uint32_t CS_WDATAERR = 1u << 7;
    static constexpr std::uint32_t CS_CDBGPWRUPACK = 1u << 29;
    static constexpr std::uint32_t CS_CSYSPWRUPACK = 1u << 31;
    static constexpr std::uint32_t CS_ERROR_MASK = 0xB2;  // WDATAERR, STICKYERR, STICKYCMP, STICKYORUN

    // The request byte of a queued transfer, or -1 for a DP ABORT write (never queued).
    static int RequestByte(int port, int index, bool read) {
        const int reg = index & 3;  // 8-11 name the same registers as 0-3
        if (port == PORT_AP) return REQ_AP | (read ? REQ_READ : 0) | (reg << 2);
        if (!read) return reg == 0 ? -1 : (reg << 2);
        if (reg == 1) return 0x06;
        if (reg == 3) return 0x0E;
        return 0x02;
    }

    // The sticky summary byte of a DP CTRL/STAT word.
    static std::uint8_t StickySummary(std::uint32_t w) {
        std::uint8_t s = 0;
        if (w & CS_STICKYERR) s |= STICKY_FAULT;
        if (w & CS_STICKYCMP) s |= STICKY_COMPARE;
        if (w & CS_WDATAERR) s |= STICKY_WDATAERR;
        if ((w & CS_STICKYORUN) && !(w & (CS_STICKYERR | CS_STICKYCMP | CS_WDATAERR))) s |= STICKY_OVERRUN;
        if (w & (CS_CDBGPWRUPACK | CS_CSYSPWRUPACK)) s |= STICKY_POWER;
        return s;
    }

    static const char* WireTypeName(int wire) {
        switch (wire) {
        case WIRE_UNSET: return "<unset_wire_type>";
        case WIRE_JTAG: return "JTAG";
        case WIRE_SWD: return "SWD";
        case WIRE_MON: return "MON";
        case WIRE_ALT: return "ALT";
        default: return "<unknown>";
        }
    }

    static const char* StateName(int state) {
        switch (state) {
        case STATE_NOT_CONNECTED: return "NotConnected";
        case STATE_IN_ERROR: return "InError";
        case STATE_PROBE_CONNECTED: return "Connected";
        case STATE_WIRE_CONNECTED: return "Connected&Reset";
        default: return "<unknown>";
        }
    }
};
