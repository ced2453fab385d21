/* libsolvenk: the code-bus and system-bus caches of Cortex-M4 parts controlled by bits
 * of one register, CPCR2. */
#include "plugin_common.h"

/* Reports and switches two caches through a single control register. Bit 2 of the flags argument
   selects the code-bus cache and bit 4 the system-bus cache. PrcCacheSetup has to come first;
   until then, or on another core, the calls do nothing and return 0 or null. Changes start from a
   fresh read of the register, so its unrelated bits are written back as read. */
enum { CORTEX_M4 = 0xC24 };
#define CPCR2 0xE0080034u
#define CPCR2_CODE_INVALIDATE 0x001u
#define CPCR2_CODE_DISABLE 0x008u
#define CPCR2_SYS_DISABLE 0x800u

/* Codes 0 and 1 mean no cache; from 2 on the size doubles with each step, so 2 gives 2 KB and 5
   gives 16 KB. */
static unsigned size_kb(unsigned code) { return code >= 2 ? 1u << (code - 1) : 0; }

EXPORT void PrcCacheSetup(CacheHostRecord *host) { pm = host; }

EXPORT int PrcCacheIsCacheEnabled(unsigned flags) {
    if (!core_is(CORTEX_M4)) return 0;
    uint32_t v;
    if (read_reg(CPCR2, &v) != NULL) return 0;
    return ((flags & 2) && !(v & CPCR2_CODE_DISABLE)) || ((flags & 4) && !(v & CPCR2_SYS_DISABLE));
}

/* Only the code-bus cache has an invalidate command; the system-bus cache is left as it
 * is (writing its neighbour's bits would switch the code-bus cache off). */
EXPORT int PrcCacheFlushCache(unsigned flags) {
    if (!core_is(CORTEX_M4)) return 0;
    uint32_t v;
    if (read_reg(CPCR2, &v) != NULL) return 0;
    int result = 0;
    if ((flags & 2) && !(v & CPCR2_CODE_DISABLE)) result = write_now(CPCR2, v | CPCR2_CODE_INVALIDATE);
    return result;
}

EXPORT int PrcCacheDisableCache(unsigned flags) {
    if (!core_is(CORTEX_M4)) return 0;
    uint32_t v;
    if (read_reg(CPCR2, &v) != NULL) return 0;
    int code_done = 0;
    if (flags & 2) {
        /* The bit stays set in v, so the system-bus write below does not switch the code-bus cache
           on again. */
        v |= CPCR2_CODE_DISABLE;
        if (!write_now(CPCR2, v)) return 0;
        if (!(flags & 4)) return 1;
        code_done = 1;
    }
    if (flags & 4) return write_now(CPCR2, v | CPCR2_SYS_DISABLE) || code_done;
    return 0;
}

EXPORT int PrcCacheEnableCache(unsigned flags) {
    if (!core_is(CORTEX_M4)) return 0;
    uint32_t v;
    if (read_reg(CPCR2, &v) != NULL) return 0;
    /* The register holds disable bits, so enabling means clearing them; with neither cache
       selected nothing is written. */
    uint32_t clear = ((flags & 2) ? CPCR2_CODE_DISABLE : 0) | ((flags & 4) ? CPCR2_SYS_DISABLE : 0);
    if (clear == 0) return 0;
    return write_now(CPCR2, v & ~clear);
}

EXPORT const char *PrcCacheDiscoverFeatures(char *text) {
    if (!core_is(CORTEX_M4)) return NULL;
    uint32_t v;
    const char *e = read_reg(CPCR2, &v);
    if (e != NULL) return e;
    unsigned ccsiz = (v >> 4) & 0xF, scsiz = (v >> 12) & 0xF;
    report(text, "%s Rev. %d.%d  CPCR2  SCSIZ: %dKB  CCSIZ: %dKB", pm->processor_name, pm->revision, pm->patch,
           (int)size_kb(scsiz), (int)size_kb(ccsiz));
    store_features((ccsiz >= 2 ? CACHE_FEATURE_FIRST : 0) | (scsiz >= 2 ? CACHE_FEATURE_SECOND : 0));
    return NULL;
}
