/* itm_decode.h - decoder of the ITM/DWT packet stream that SWO trace carries.
 *
 * The decoder pulls bytes through a read function its user supplies, so it runs over a
 * file, a socket or a memory buffer alike, and turns them into one record per packet.
 * When the source runs dry inside a packet the decoder keeps what it has and the next
 * call finishes the same packet. It depends on nothing but its read function and does
 * not allocate per packet. */
#ifndef PLTOOL_ITM_DECODE_H
#define PLTOOL_ITM_DECODE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packet kinds. */
enum {
    ITM_INCMPLT = 0, /* never produced */
    ITM_BAD = 1,     /* any header byte in all-BAD mode */
    ITM_SYNC = 2,    /* at least five zero bytes, then 0x80 */
    ITM_PROTBAD = 3, /* reserved header */
    ITM_OVRFLOW = 4, /* header 0x70 */
    ITM_LOCALTS = 5, /* local timestamp */
    ITM_EXTENSN = 6, /* extension packet */
    ITM_GLOBLHI = 7, /* global timestamp, high part */
    ITM_GLOBLLO = 8, /* global timestamp, low part */
    ITM_SOFTSRC = 9, /* instrumentation (stimulus port) packet */
    ITM_HARDSRC = 10 /* hardware source (DWT) packet */
};

/* One decoded packet. `value` holds 32 bits for every kind but GLOBLHI. A and B depend on
 * the kind (SOFTSRC/HARDSRC: port or discriminator id and payload length; LOCALTS: header
 * bits 4 and 5; GLOBLLO: bits 6 and 5 of the last payload byte); EXTENSN has the 32-bit
 * extension value in their place. */
typedef struct itm_packet {
    int kind;
    uint64_t value;
    union {
        struct {
            uint8_t a;
            uint8_t b;
        };
        uint32_t ext;
    };
} itm_packet_t;

/* The next byte 0..255 of the input, or -1 when there is none (for now). */
typedef int (*itm_read_fn)(void *user);

typedef struct itm_decoder itm_decoder_t;
typedef void (*itm_packet_fn)(const itm_decoder_t *dec, itm_packet_t *out);

struct itm_decoder {
    itm_read_fn read;
    void *user;
    itm_packet_fn handler; /* fills the record once the current packet is complete */
    int zeros;             /* counts zero bytes down from 6 between packets */
    bool all_bad;
    bool continued;        /* payload ends at the first byte with bit 7 clear */
    int budget;            /* payload bytes still allowed */
    bool in_packet;
    uint8_t header;
    uint8_t len;
    uint8_t payload[7];
};

/* A decoder at rest; null when memory runs out. */
itm_decoder_t *itm_decoder_new(itm_read_fn read, void *user, bool all_bad);
/* 1 when a packet was decoded into *out, 0 at the end of the input. */
int itm_decoder_next(itm_decoder_t *dec, itm_packet_t *out);
void *itm_decoder_user(const itm_decoder_t *dec);
/* Back to rest: not in a packet, counters as at creation. */
void itm_decoder_reset(itm_decoder_t *dec);
/* Frees the decoder and clears the pointer; null is accepted. */
void itm_decoder_free(itm_decoder_t **dec);

#ifdef __cplusplus
}
#endif

#endif
