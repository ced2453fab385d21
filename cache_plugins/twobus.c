/* libquorrel and libdravint: a memory-mapped cache controller with one control register
 * for the code-bus cache and one for the system-bus cache. Built twice; the build gives
 * the core served, the register addresses and the report name:
 *   TWOBUS_PART, TWOBUS_PC_BASE, TWOBUS_PS_BASE, TWOBUS_NAME, and TWOBUS_CHIP_BASES when
 *   some chips place the registers elsewhere. */
#include <string.h>

#include "plugin_common.h"

#define CTRL_ENABLED 1u
#define CMD_CLEAN_INVALIDATE 0x8F000000u
#define CMD_CLEAN 0x8A000000u
#define CMD_INVALIDATE 0x85000000u

static uint32_t torvic_pc_base = TWOBUS_PC_BASE;
static uint32_t torvic_ps_base = TWOBUS_PS_BASE;

#ifdef TWOBUS_CHIP_BASES
/* Chips whose controller sits at other addresses: the name must match exactly. */
static const char *const kChipsElsewhere[] = {"HALDRN310A", "HALDRN320A", "HALDRN330A"};

static void choose_bases(void) {
    for (size_t i = 0; i < sizeof kChipsElsewhere / sizeof kChipsElsewhere[0]; ++i) {
        if (memcmp(pm->chip_name, kChipsElsewhere[i], 11) == 0) {
            torvic_pc_base = 0x40034000;
            torvic_ps_base = 0x40033000;
            return;
        }
    }
}
#endif

static uint32_t reg_of(unsigned which) { return which == 2 ? torvic_pc_base : torvic_ps_base; }

EXPORT void PrcCacheSetup(CacheHostRecord *host) { pm = host; }

EXPORT int PrcCacheIsCacheEnabled(unsigned flags) {
    if (!core_is(TWOBUS_PART)) return 0;
    uint32_t v;
    int result = (flags & 2) && read_reg(torvic_pc_base, &v) == NULL && (v & CTRL_ENABLED);
    if ((flags & 4) && read_reg(torvic_ps_base, &v) == NULL) result = result || (v & CTRL_ENABLED);
    return result;
}

EXPORT int PrcCacheFlushCache(unsigned flags) {
    if (!core_is(TWOBUS_PART)) return 0;
    int result = 0;
    for (unsigned which = 2; which <= 4; which += 2) {
        uint32_t v;
        if (!(flags & which) || read_reg(reg_of(which), &v) != NULL || !(v & CTRL_ENABLED)) continue;
        result |= write_now(reg_of(which), v | CMD_CLEAN_INVALIDATE);
    }
    return result;
}

EXPORT int PrcCacheDisableCache(unsigned flags) {
    if (!core_is(TWOBUS_PART)) return 0;
    int result = 0;
    for (unsigned which = 2; which <= 4; which += 2) {
        uint32_t v;
        if (!(flags & which) || read_reg(reg_of(which), &v) != NULL || !(v & CTRL_ENABLED)) continue;
        write_now(reg_of(which), v | CMD_CLEAN);
        result |= write_now(reg_of(which), v & ~CTRL_ENABLED);
    }
    return result;
}

EXPORT int PrcCacheEnableCache(unsigned flags) {
    if (!core_is(TWOBUS_PART)) return 0;
    int result = 0;
    for (unsigned which = 2; which <= 4; which += 2) {
        uint32_t v;
        if (!(flags & which) || read_reg(reg_of(which), &v) != NULL || (v & CTRL_ENABLED)) continue;
        write_now(reg_of(which), v | CMD_INVALIDATE);
        result |= write_now(reg_of(which), v | CTRL_ENABLED);
    }
    return result;
}

EXPORT const char *PrcCacheDiscoverFeatures(char *text) {
#ifdef TWOBUS_CHIP_BASES
    if (pm != NULL) choose_bases();
#endif
    if (!core_is(TWOBUS_PART)) return NULL;
    uint32_t v;
    const char *epc = read_reg(torvic_pc_base, &v);
    const char *eps = read_reg(torvic_ps_base, &v);
    report(text, "%s Rev. %d.%d  " TWOBUS_NAME, pm->processor_name, pm->revision, pm->patch);
    store_features((epc == NULL ? CACHE_FEATURE_FIRST : 0) | (eps == NULL ? CACHE_FEATURE_SECOND : 0));
    return eps;
}
