// swvparse.h - the byte counter and the packet lines of `stream.swvparse`: each decoded
// ITM/DWT packet is printed as one line, optionally after the offset and the first six
// bytes of the packet.
#pragma once

#include <cstdint>

#include "mox/mox.h"
#include "pltool_exe/itm_decode.h"

// What the decoder's read function sees: every byte is counted and the first six bytes of
// the current packet are kept; a seventh sets the overflow mark.
struct swvparse_input_t {
    int (*next)(void *ctx); // the next byte 0..255, -1 at the end
    void *ctx;
    int count;              // bytes read so far
    int packet_start;       // bytes read before the current packet
    uint8_t kept[6];
    int kept_len;
    bool overflow;
};

// The decoder's read function over a swvparse_input_t.
int swvparse_getc(void *user);
// Starts the next packet: nothing kept, no overflow.
void swvparse_packet_begin(swvparse_input_t *in);
// The name of hardware source `id` (modulo 32); "pcsleep" for a PC sample of one zero byte.
const char *swvparse_hardsrc_name(int id, int len, uint64_t value);
// Writes the packet line, after the byte prefix when `showdata` is set.
void swvparse_print(mox_sink_t *sink, const itm_packet_t *packet, const swvparse_input_t *in, bool showdata);
