/* The check macro of the C hosts in this folder: a failed check is printed with its place and
 * counted in `failures`, which the host's exit status reports. */
#ifndef MOX_TEST_C_CHECK_H
#define MOX_TEST_C_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

#endif
