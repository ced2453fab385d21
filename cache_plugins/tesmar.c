/* libtesmar: the Cortex-M7 L1 instruction and data caches through the ARMv7-M system
 * control registers, and the sizes of the tightly coupled memories. */
#include <string.h>

#include "plugin_common.h"

/* Switches, flushes and describes the L1 caches of a Cortex-M7, and reports its tightly coupled
   memories. PrcCacheSetup comes first and stores the host record; the other entry points check the
   core and return 0 or null if it does not match. In the flags, 2 stands for the instruction cache
   and 4 for the data cache. Work on the data cache goes line by line, with the geometry that
   ccsidr reads once and keeps until the next set-up. */
enum {
    CORTEX_M7 = 0xC27,
    CCR = 0xE000ED14,
    CLIDR = 0xE000ED78,
    CCSIDR = 0xE000ED80,
    CSSELR = 0xE000ED84,
    ICIALLU = 0xE000EF50,
    DCCISW = 0xE000EF74,
    ITCMCR = 0xE000EF90,
    DTCMCR = 0xE000EF94,
};
#define CCR_IC 0x20000u
#define CCR_DC 0x10000u
/* The most operands one block write carries (its count is 16 bits). */
#define BLOCK_MAX 65535u

static uint32_t CCSIDR_I_L1, CCSIDR_D_L1;
static int CCSIDR_I_L1_valid, CCSIDR_D_L1_valid;

/* The CCSIDR of the L1 data (select 0) or instruction (select 1) cache, read once per
 * set-up. Null on success. */
static const char *ccsidr(uint32_t select, uint32_t *out) {
    uint32_t *value = select ? &CCSIDR_I_L1 : &CCSIDR_D_L1;
    int *valid = select ? &CCSIDR_I_L1_valid : &CCSIDR_D_L1_valid;
    if (!*valid) {
        /* CSSELR decides which cache CCSIDR describes, so it must be written before the read. If
           either step fails the value stays marked as not read, and the next call tries again. */
        const char *e = pm->write_word(CSSELR, select);
        if (e != NULL) {
            *valid = 0;
            return e;
        }
        e = pm->read_word(CCSIDR, value, 1, NULL);
        if (e != NULL) return e;
        *valid = 1;
    }
    *out = *value;
    return NULL;
}

/* The fields hold the count minus one: 0x7F stands for 128 sets, and 3 in the field below for 4
   ways. */
static unsigned num_sets(uint32_t c) { return ((c >> 13) & 0x3FFF) + 1; }
static unsigned assoc(uint32_t c) { return ((c >> 3) & 0x3FF) + 1; }
/* The field is the base-2 logarithm of the words per line, minus 2: 1 gives 8 words, or 32 bytes. */
static unsigned line_words(uint32_t c) { return 1u << ((c & 7) + 2); }
/* Builds the operand for one line, with the set from bit 5 and the way from bit 30: set 3, way 2
   gives 0x80000060. This layout fits lines of 32 bytes and at most four ways. */
static uint32_t setway(unsigned set, unsigned way) { return ((set << 5) & 0x3FE0u) | ((uint32_t)way << 30); }

/* Cleans and invalidates the whole data cache by set and way: sets and ways counted
 * down, in block writes of at most BLOCK_MAX operands, every operand to DCCISW itself
 * (increment 0: the registers after it are ITCMCR, DTCMCR and more). 1 when every write
 * succeeded. */
static int clean_invalidate_dcache(void) {
    uint32_t c;
    if (ccsidr(0, &c) != NULL) return 0;
    /* Static because 65535 words take about 256 KB, a lot for a stack. The index stays in range
       because n returns to 0 as soon as the array is full. */
    static uint32_t ops[BLOCK_MAX];
    unsigned n = 0;
    for (unsigned set = num_sets(c); set-- > 0;) {
        for (unsigned way = assoc(c); way-- > 0;) {
            ops[n++] = setway(set, way);
            if (n == BLOCK_MAX) {
                if (write_to_register(DCCISW, (uint16_t)n, ops) != NULL) return 0;
                n = 0;
            }
        }
    }
    if (n != 0 && write_to_register(DCCISW, (uint16_t)n, ops) != NULL) return 0;
    return 1;
}

EXPORT void PrcCacheSetup(CacheHostRecord *host) {
    pm = host;
    CCSIDR_I_L1 = CCSIDR_D_L1 = 0;
    /* Clearing the marks makes ccsidr read the geometry again, as a new session may be connected
       to another part. */
    CCSIDR_I_L1_valid = CCSIDR_D_L1_valid = 0;
}

EXPORT int PrcCacheIsCacheEnabled(unsigned flags) {
    if (!core_is(CORTEX_M7)) return 0;
    uint32_t ccr;
    if (read_reg(CCR, &ccr) != NULL) return 0;
    switch (flags & 6) {
        case 6: return (ccr & CCR_IC) && (ccr & CCR_DC);
        case 2: return (ccr & CCR_IC) != 0;
        case 4: return (ccr & CCR_DC) != 0;
        default: return 0;
    }
}

EXPORT int PrcCacheFlushCache(unsigned flags) {
    if (!core_is(CORTEX_M7)) return 0;
    uint32_t ccr;
    if (read_reg(CCR, &ccr) != NULL) return 0;
    if ((flags & 2) && (ccr & CCR_IC)) {
        if (pm->write_word(ICIALLU, 0) == NULL) pm->flush_queue(NULL);
    }
    if (!(flags & 4) || !(ccr & CCR_DC)) return 0;
    return clean_invalidate_dcache();
}

EXPORT int PrcCacheDisableCache(unsigned flags) {
    if (!core_is(CORTEX_M7)) return 0;
    /* A cache that was not asked for counts as done from the start, so the result depends only on
       the selected ones. */
    int i_ok = !(flags & 2), d_ok = !(flags & 4);
    uint32_t ccr;
    if (read_reg(CCR, &ccr) != NULL) return i_ok && d_ok;
    if ((flags & 2) && (ccr & CCR_IC)) {
        /* The bit is cleared in the local copy too, so the data cache's write of the same register
           below does not turn the instruction cache on again. */
        ccr &= ~CCR_IC;
        if (pm->write_word(CCR, ccr) == NULL && pm->write_word(ICIALLU, 0) == NULL && pm->flush_queue(NULL) == NULL)
            i_ok = 1;
    }
    if ((flags & 4) && (ccr & CCR_DC)) {
        ccr &= ~CCR_DC;
        if (write_now(CCR, ccr)) {
            /* Lines dirtied before the switch are written back now. */
            int r = clean_invalidate_dcache();
            if (r) d_ok = r;
        }
    }
    return i_ok && d_ok;
}

EXPORT int PrcCacheEnableCache(unsigned flags) {
    if (!core_is(CORTEX_M7)) return 0;
    int result = 0;
    uint32_t ccr;
    if (flags & 2) {
        if (read_reg(CCR, &ccr) != NULL) return 0;
        /* The cache is invalidated before its enable bit is set, so it does not start with stale
           instructions. */
        if (!(ccr & CCR_IC))
            result = pm->write_word(ICIALLU, 0) == NULL && pm->write_word(CCR, ccr | CCR_IC) == NULL &&
                     pm->flush_queue(NULL) == NULL;
    }
    if (!(flags & 4)) return result;
    uint32_t c;
    if (ccsidr(0, &c) != NULL) return 0;
    /* Read again because the instruction cache may have been enabled just above; an older value
       would switch it off in the last write. */
    if (read_reg(CCR, &ccr) != NULL) return 0;
    if (ccr & CCR_DC) return 1;
    for (unsigned set = num_sets(c); set-- > 0;) {
        int written = 1;
        for (unsigned way = assoc(c); way-- > 0;)
            if (pm->write_word(DCCISW, setway(set, way)) != NULL) written = 0;
        /* The queue is flushed once per set, and a failure returns before the enable bit is
           written. */
        if (pm->flush_queue(NULL) != NULL || !written) return 0;
    }
    return write_now(CCR, ccr | CCR_DC);
}

/* Size code 0 means the memory is absent; otherwise the size doubles with each step, so 5 gives 16
   KB. */
static unsigned tcm_kb(uint32_t reg) {
    unsigned sz = (reg >> 3) & 0xF;
    return sz ? 1u << (sz - 1) : 0;
}

static void geometry_line(char *text, const char *name, uint32_t c) {
    /* Sets, ways and words per line multiply to words, and 256 words are 1 KB: 128 * 4 * 8 / 256 =
       16. */
    report(text, "%s %2dK: WT: %c WB: %c RA: %c WA: %c NumSets: %4d Assoc: %3d LineSize: %2d", name,
           (int)((unsigned long)num_sets(c) * assoc(c) * line_words(c) / 256), (c >> 31) & 1 ? 'Y' : 'N',
           (c >> 30) & 1 ? 'Y' : 'N', (c >> 29) & 1 ? 'Y' : 'N', (c >> 28) & 1 ? 'Y' : 'N', (int)num_sets(c),
           (int)assoc(c), (int)line_words(c));
}

EXPORT const char *PrcCacheDiscoverFeatures(char *text) {
    if (!core_is(CORTEX_M7)) return NULL;
    uint32_t itcm = 0, dtcm = 0;
    /* This read is only queued, while the next one is performed at once. The value of itcm may be
       used only after both calls, so the errors are checked after them as well. */
    const char *ei = pm->read_word(ITCMCR, &itcm, 0, NULL);
    const char *ed = pm->read_word(DTCMCR, &dtcm, 1, NULL);
    if (ei != NULL) return ei;
    if (ed != NULL) return ed;
    unsigned itcm_kb = tcm_kb(itcm), dtcm_kb = tcm_kb(dtcm);
    report(text, "%s Rev. %d.%d  DTCM: %dKB  ITCM: %dKB", pm->processor_name, pm->revision, pm->patch, (int)dtcm_kb,
           (int)itcm_kb);
    int features = (dtcm_kb ? 0x20 : 0) | (itcm_kb ? 0x10 : 0);
    /* Stored now so that the memory bits are kept if a later read fails or CLIDR is zero; the
       cache bits are added by the second store at the end. */
    store_features(features);

    uint32_t clidr;
    const char *e = read_reg(CLIDR, &clidr);
    if (e != NULL) return e;
    if (clidr == 0) return NULL;
    static const char *const types[4] = {"None", "Instruction", "Data", "Instruction+Data"};
    report(text, "LoUU: Level %d: LoC: Level %d\nLevel 1 Cache Type: %s", ((clidr >> 27) & 3) == 1 ? 2 : 1,
           ((clidr >> 24) & 3) == 1 ? 2 : 1, types[clidr & 3]);
    uint32_t c;
    if (clidr & 1) {
        if ((e = ccsidr(1, &c)) != NULL) return e;
        geometry_line(text, "ICache", c);
        features |= CACHE_FEATURE_FIRST;
    }
    if (clidr & 2) {
        if ((e = ccsidr(0, &c)) != NULL) return e;
        geometry_line(text, "DCache", c);
        features |= CACHE_FEATURE_SECOND;
    }
    store_features(features);
    return NULL;
}
