/* Readers of Mox values for the C hosts in this folder: an int's value (-1 for anything
 * else) and whether a value is a given string. */
#ifndef MOX_TEST_C_VALUES_H
#define MOX_TEST_C_VALUES_H

#include <stdint.h>
#include <string.h>

#include "mox/mox.h"

static int64_t int_of(mox_value_t *v)
{
    return mox_is_type(v, &mox_type_int) ? mox_int_value(v) : -1;
}

static int string_is(mox_value_t *v, const char *want)
{
    const char *text;
    size_t len;
    return mox_is_type(v, &mox_type_string) && mox_string_text(v, &text, &len) && len == strlen(want) &&
           memcmp(text, want, len) == 0;
}

#endif
