/* The record and entry points shared by the debug server and its target-cache plug-ins.
 * A plug-in receives the record in PrcCacheSetup and keeps it for the session: it reads
 * the connected core's identity from it and reaches target memory only through its four
 * callbacks, which act on the processor that loaded the plug-in. Plain C, natural
 * alignment, so that a plug-in needs nothing else of the debug server. */
#ifndef CACHE_HOST_RECORD_H
#define CACHE_HOST_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CacheFeatures: bits of the feature word, and of the flags that select caches. */
enum CacheFeatures {
    CACHE_FEATURE_FIRST = 0x02,  /* instruction cache, or the code-bus cache */
    CACHE_FEATURE_SECOND = 0x04, /* data cache, or the system-bus cache */
    CACHE_FEATURE_ITCM = 0x10,
    CACHE_FEATURE_DTCM = 0x20
};

#define CACHE_HOST_NAME_SIZE 32
#define CACHE_HOST_TEXT_SIZE 2056 /* the text buffer of PrcCacheDiscoverFeatures */

/* Every callback answers null for success or an error text. */
typedef struct CacheHostRecord {
    int *features;                               /* the host's feature word */
    int cpu_part;                                /* CPUID part number, e.g. 0xC27 */
    char processor_name[CACHE_HOST_NAME_SIZE];   /* e.g. "Cortex-M7" */
    char family_name[CACHE_HOST_NAME_SIZE];      /* e.g. "Cortex-M" */
    char chip_name[CACHE_HOST_NAME_SIZE];        /* from the part description */
    uint8_t revision;
    uint8_t patch;
    void (*message)(const char *text, int level); /* may be null */
    /* complete_now 1 reads before returning, 0 queues until flush_queue; fault may be null. */
    const char *(*read_word)(uint32_t address, uint32_t *value, uint8_t complete_now, uint8_t *fault);
    const char *(*write_word)(uint32_t address, uint32_t value); /* queued */
    /* count elements of size bytes; increment 1 steps the address, 0 puts every element to
     * address itself; option is unused (0). */
    const char *(*write_block)(uint32_t address, uint16_t count, uint8_t size, const void *data,
                               uint8_t increment, uint8_t option);
    const char *(*flush_queue)(uint8_t *fault);
} CacheHostRecord;

/* The plug-in's entry points. */
void PrcCacheSetup(CacheHostRecord *host);
const char *PrcCacheDiscoverFeatures(char *text);
int PrcCacheIsCacheEnabled(unsigned flags);
int PrcCacheFlushCache(unsigned flags);
int PrcCacheDisableCache(unsigned flags);
int PrcCacheEnableCache(unsigned flags);

#ifdef __cplusplus
}
#endif

#endif
