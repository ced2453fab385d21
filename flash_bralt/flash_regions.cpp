// The flash-region table (see flash_regions.h): parsing of --region values, the bounded
// table of at most 32 entries, and its echo as command-line options.
#include "flash_bralt/flash_regions.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stub_base/stub_log.h"

// Keeps a fixed-size table of named flash regions and prints it back as options. Parsing splits a
// text into name, start, length and driver and passes them to flash_regions_add, which enforces
// the name and count limits. A new table is zeroed, so it starts with no entries and no flags set.
// Driver texts are kept as pointers and must outlive their entries. The first
// flash_regions_begin_session call marks the current count and later calls cut back to it, so it
// must run before a session adds its own regions.
flash_regions_t* flash_regions_new() {
    return static_cast<flash_regions_t*>(std::calloc(1, sizeof(flash_regions_t)));
}

void flash_regions_free(flash_regions_t** table) {
    if (table == nullptr) return;
    std::free(*table);
    *table = nullptr;
}

void flash_regions_clear(flash_regions_t* table) {
    if (table == nullptr) return;
    // The flag stays set so that registration also clears the chip's existing areas. The entries
    // own no memory, so resetting the count is enough to drop them.
    table->clear_others = true;
    table->count = 0;
}

void flash_regions_begin_session(flash_regions_t* table) {
    if (table == nullptr) return;
    // With 2 entries at the first call and 3 added afterwards, the next call takes the count from
    // 5 back to 2.
    if (!table->session_started) {
        table->session_start = table->count;
        table->session_started = true;
    } else if (table->count > table->session_start) {
        table->count = table->session_start;
    }
}

bool flash_regions_clear_others(const flash_regions_t* table) {
    return table != nullptr && table->clear_others;
}

bool flash_regions_add(flash_regions_t* table, const char* name, std::size_t name_length,
                       const char* driver, uint32_t base, uint32_t size) {
    if (table == nullptr) return false;
    if (name == nullptr || name_length == 0) {
        msg_print(stderr, "Wc: new flash regions must be named\n");
        return false;
    }
    if (table->count >= FLASH_REGIONS_MAX) {
        msg_print(stderr, "Wc: sorry, a maximum of %d new flash regions can be defined (%s)\n",
                  FLASH_REGIONS_MAX, name);
        return false;
    }
    // The terminator needs a byte too, so the longest name is 31 characters.
    if (name_length >= FLASH_REGION_NAME_MAX) {
        msg_print(stderr, "Wc: sorry, new flash regions names must have fewer than %d characters (%.*s)\n",
                  FLASH_REGION_NAME_MAX, static_cast<int>(name_length), name);
        return false;
    }
    flash_region_t* e = &table->entries[table->count];
    // The name can be the start of a longer text, as it is when parsing, so it is copied by length
    // and terminated here.
    std::memcpy(e->name, name, name_length);
    e->name[name_length] = '\0';
    e->driver_path[0] = '\0';
    e->driver = driver;
    e->base = base;
    e->size = size;
    table->count++;
    return true;
}

static bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

static bool is_sep(char c) { return c == ',' || c == ':' || c == ' '; }

bool flash_regions_parse(flash_regions_t* table, const char* spec) {
    if (spec == nullptr) return false;
    const char* p = spec;
    while (is_name_char(*p) && (*p & 0x80) == 0) p++;
    // An empty name gets past the parser if a separator follows, and flash_regions_add then
    // refuses it.
    std::size_t name_len = static_cast<std::size_t>(p - spec);
    bool ok = false;
    uint32_t base = 0;
    uint32_t size = 0;
    const char* driver = nullptr;
    // Runs once; each break leaves ok false, so the specific message is followed by the expected
    // format.
    do {
        if (!(*p == '=' || is_sep(*p))) {
            msg_print(stderr, "Wc: flash region spec (%s) must start with an alphanumeric name\n", spec);
            break;
        }
        p++;
        // Numbers wider than 32 bits are refused as not numeric, never cut to their low bits.
        char* end = nullptr;
        errno = 0;
        unsigned long long a = std::strtoull(p, &end, 0);
        // strtoull skips blanks and accepts a sign, so the digit test is what refuses a text such
        // as -1. Base 0 reads 0x10 as 16 and 010 as 8.
        if (end == p || !std::isdigit(static_cast<unsigned char>(*p)) || !is_sep(*end) || errno == ERANGE ||
            a > 0xFFFFFFFFull) {
            msg_print(stderr, "Wc: flash region spec (%s) must include a numeric start address\n", spec);
            break;
        }
        base = static_cast<uint32_t>(a);
        p = end + 1;
        errno = 0;
        unsigned long long l = std::strtoull(p, &end, 0);
        // Unlike the address, the length may be the last field, so what follows it is checked
        // separately.
        if (end == p || !std::isdigit(static_cast<unsigned char>(*p)) || errno == ERANGE || l > 0xFFFFFFFFull) {
            msg_print(stderr, "Wc: flash region spec (%s) must include a numeric length\n", spec);
            break;
        }
        size = static_cast<uint32_t>(l);
        if (*end == '\0') {
            driver = nullptr;
        } else if (is_sep(*end)) {
            // The driver is the whole rest of the text, further separators included, and points
            // into spec: flash,0x1000,0x2000,a:b gives a:b. A separator with nothing after it
            // means no driver.
            driver = end[1] != '\0' ? end + 1 : nullptr;
        } else {
            msg_print(stderr, "Wc: flash region spec (%s) has unparseable end '%s'\n", spec, end);
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        msg_print(stderr, "Wc: flash region spec (%s) not formatted <name>,<addr>,<length>[,<cfx_file>]\n", spec);
        return false;
    }
    return flash_regions_add(table, spec, name_len, driver, base, size);
}

static bool append(char* buf, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static bool append(char* buf, std::size_t size, const char* format, ...) {
    std::size_t used = strnlen(buf, size);
    // Also stops on a buffer with no terminator within size bytes, where used equals size.
    if (used + 1 >= size) return false;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf + used, size - used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted to write, so a value that reaches the space left
    // means the text was cut.
    return n >= 0 && static_cast<std::size_t>(n) < size - used;
}

bool flash_regions_format_options(const flash_regions_t* table, char* buf, std::size_t size) {
    if (table == nullptr || buf == nullptr || size == 0) return true;
    bool ok = true;
    if (table->clear_others) ok = append(buf, size, "--region-clear ");
    // The first cut ends the loop, so no later entry is written after a partial one.
    for (uint32_t i = 0; ok && i < table->count && i < FLASH_REGIONS_MAX; i++) {
        const flash_region_t& e = table->entries[i];
        // A null driver is written as an empty last field, which flash_regions_parse reads back as
        // null.
        ok = append(buf, size, "--region \"%s,0x%X,0x%X,%s\" ", e.name, e.base, e.size,
                    e.driver != nullptr ? e.driver : "");
    }
    return ok;
}
