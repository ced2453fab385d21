/* The part every cache plug-in shares: the host record it was given, the core check and
 * small helpers over the host's callbacks. Each plug-in is one translation unit that
 * includes this header once. */
#ifndef CACHE_PLUGIN_COMMON_H
#define CACHE_PLUGIN_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "processor/cache_host_record.h"

#define EXPORT __attribute__((visibility("default")))

/* The host record, kept from PrcCacheSetup for the session. */
static CacheHostRecord *pm;

/* True when the connected core is the one the plug-in serves. */
static int core_is(int part) { return pm != NULL && pm->cpu_part == part; }

/* A register read performed at once; the error text, or null. */
static const char *read_reg(uint32_t address, uint32_t *value) {
    *value = 0;
    return pm->read_word(address, value, 1, NULL);
}

/* A queued register write followed by the flush; true when both succeeded. */
static int write_now(uint32_t address, uint32_t value) {
    if (pm->write_word(address, value) != NULL) return 0;
    return pm->flush_queue(NULL) == NULL;
}

/* count words written one after another to the one register at address, as a block
 * write without address increment (a maintenance register takes its operands this way;
 * with an increment they would run on into the registers behind it). */
static inline const char *write_to_register(uint32_t address, uint16_t count, const uint32_t *words) {
    return pm->write_block(address, count, 4, words, 0, 0);
}

/* A report line into the host's text buffer, then to the host's message callback. */
static void report(char *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
#include <stdarg.h>
static void report(char *text, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, CACHE_HOST_TEXT_SIZE, format, ap);
    va_end(ap);
    if (pm->message != NULL) pm->message(text, 1);
}

static void store_features(int features) { *pm->features = features; }

#endif
