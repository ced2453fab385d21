/* A host that makes values before it sets the type records up (or never does): the first
 * value sets them up, so a later mox_types_init keeps what was made on the heap list, a
 * collection frees it (the leak check at exit sees nothing left), and host type ids made
 * early stay apart from the base types'. Exit status 0 when every check holds. */
#include "mox/mox.h"

#include <string.h>

#include "c_check.h"

int main(void)
{
    mox_sink_t sink;
    const char *text;
    size_t len, made;
    mox_dir_t *vec = mox_vector_new();
    int id;

    CHECK(vec != NULL);
    if (!vec)
        return 1;
    mox_dir_set_index(vec, 0, mox_int_new(100000));
    mox_dir_set_index(vec, 2, mox_string_new("early", 5));
    made = mox_heap_count();
    CHECK(made >= 3);
    CHECK(mox_type_int.free_fn != NULL && mox_type_string.free_fn != NULL); /* a collection frees them */
    id = mox_type_new_id();
    CHECK(id >= MOX_ID_FIRST_HOST);

    mox_types_init();
    CHECK(mox_heap_count() == made);
    CHECK(mox_type_new_id() == id + 1);
    mox_sink_buffer_init(&sink);
    mox_print_value(&sink, NULL, mox_dir_value(vec), 1);
    mox_sink_buffer_text(&sink, &text, &len);
    CHECK(len == strlen("<100000, 2=\"early\">") && memcmp(text, "<100000, 2=\"early\">", len) == 0);
    mox_sink_buffer_release(&sink);

    mox_gc(NULL);
    CHECK(mox_heap_count() == 0);
    return failures ? 1 : 0;
}
