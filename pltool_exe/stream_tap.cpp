// stream_tap.cpp - the `streamtap` value type: a host handle around a tap record, the form
// in which scripts pass taps to `stream.tspool`, `stream.aspool` and `stream.atspool`.
#include "pltool_exe/stream_tap.h"

namespace {

mox_type_t streamtap_type_record;
mox_type_t *streamtap_type = nullptr;

} // namespace

bool stream_tap_register(mox_state_t *state, mox_dir_t *stream, const char *name)
{
    streamtap_type = mox_handle_type_init(&streamtap_type_record, mox_type_new_id(), "streamtap");
    if (!streamtap_type)
        return false;
    mox_basetype_add(state, streamtap_type);
    mox_dir_t *dir = stream && name ? mox_dir_new() : nullptr;
    return dir && mox_add_dir(stream, name, dir);
}

void stream_tap_cleanup(mox_state_t *) {}

mox_value_t *tap_value_new(tap_t *tap, void (*close)(void **tap))
{
    return streamtap_type && tap ? mox_handle_new(tap, streamtap_type, close) : nullptr;
}

bool tap_from_value(mox_value_t *value, tap_t **tap)
{
    if (tap)
        *tap = nullptr;
    if (!value || !streamtap_type || !mox_is_type(value, streamtap_type))
        return false;
    uint8_t open = 0;
    auto *t = static_cast<tap_t *>(mox_handle_get(value, &open));
    if (!open || !t)
        return false;
    if (tap)
        *tap = t;
    return true;
}
