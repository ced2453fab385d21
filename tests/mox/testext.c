/* testext.c - a small Mox extension for the loading tests, built in three forms:
 * the normal one (libmox_testext.so) registers `greet` and `twice`; with
 * TESTEXT_REFUSE (libmox_testext_refuse.so) the entry point declines by returning 0;
 * with TESTEXT_UNRESOLVED (libmox_testext_unresolved.so) the library needs a function
 * nothing defines, so it must fail to load. Plain C against mox/mox.h alone. */
#include "mox/mox.h"

#include <string.h>

#if defined(TESTEXT_UNRESOLVED)
extern int testext_missing_function(void);
#endif

static mox_value_t *greet(mox_value_t *self, mox_state_t *state)
{
    (void)self;
    (void)state;
#if defined(TESTEXT_UNRESOLVED)
    return mox_int_new(testext_missing_function());
#else
    return mox_string_new("hello from the extension", strlen("hello from the extension"));
#endif
}

static mox_value_t *twice(mox_value_t *self, mox_state_t *state)
{
    mox_value_t *n = mox_arg(state, 1);
    if (!mox_is_type(n, &mox_type_int)) {
        mox_report_syntax(state, self);
        return &mox_null;
    }
    return mox_int_new(2 * mox_int_value(n));
}

/* A data symbol for `sys.lib.load` to find. */
__attribute__((visibility("default"))) int testext_counter = 42;

__attribute__((visibility("default"))) int MOX_EXTENSION_MAIN(mox_state_t *state, mox_dir_t *dir)
{
    (void)state;
#if defined(TESTEXT_REFUSE)
    (void)dir;
    (void)greet;
    (void)twice;
    return 0;
#else
    return mox_add_fn(dir, "greet", "- a greeting from the extension", greet, 0) != NULL &&
           mox_add_fn(dir, "twice", "<n> - n doubled", twice, 1) != NULL;
#endif
}
