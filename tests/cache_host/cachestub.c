/* A cache plug-in for tests: logs every entry call with its arguments to the file named
 * by CACHESTUB_LOG and answers the feature word of CACHESTUB_FEATURES (hex). Built three
 * ways: complete, without PrcCacheDiscoverFeatures (CACHESTUB_NO_DISCOVER), and with a
 * discovery that fails (CACHESTUB_FAIL_DISCOVER). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "processor/cache_host_record.h"

static CacheHostRecord *pm;

static void log_line(const char *format, ...) {
    const char *path = getenv("CACHESTUB_LOG");
    if (path == NULL || path[0] == 0) return;
    FILE *f = fopen(path, "a");
    if (f == NULL) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(f, format, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

void PrcCacheSetup(CacheHostRecord *host) {
    pm = host;
    log_line("Setup");
}

#ifndef CACHESTUB_NO_DISCOVER
const char *PrcCacheDiscoverFeatures(char *text) {
    uint32_t cpuid = 0;
    const char *e = pm->read_word(0xE000ED00, &cpuid, 1, NULL);
    log_line("DiscoverFeatures cpu_part=0x%X processor=%s family=%s chip=%s rev=%u.%u cpuid=0x%08X%s%s",
             (unsigned)pm->cpu_part, pm->processor_name, pm->family_name, pm->chip_name, pm->revision, pm->patch,
             (unsigned)cpuid, e ? " error=" : "", e ? e : "");
#ifdef CACHESTUB_FAIL_DISCOVER
    (void)text;
    return "cache stub discovery failed";
#else
    const char *features = getenv("CACHESTUB_FEATURES");
    *pm->features = features ? (int)strtol(features, NULL, 16) : 0;
    snprintf(text, CACHE_HOST_TEXT_SIZE, "%s Rev. %u.%u  cache stub", pm->processor_name, pm->revision, pm->patch);
    if (pm->message) pm->message(text, 1);
    return e;
#endif
}
#endif

int PrcCacheIsCacheEnabled(unsigned flags) {
    log_line("IsCacheEnabled(%u)", flags);
    return 0;
}

int PrcCacheFlushCache(unsigned flags) {
    log_line("FlushCache(%u)", flags);
    return 1;
}

int PrcCacheDisableCache(unsigned flags) {
    log_line("DisableCache(%u)", flags);
    return 1;
}

int PrcCacheEnableCache(unsigned flags) {
    log_line("EnableCache(%u)", flags);
    return 1;
}
