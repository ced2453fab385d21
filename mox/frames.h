// frames.h - the layout of the invocation stack and of closure environments: frames
// (immutable list nodes) and environments (a frame list and an unbound-name list). The
// evaluator makes and changes them; the kept lookups (kept_reading.cpp) walk them.
#pragma once

#include "mox/mox_internal.h"

namespace mox {

// Frames are values themselves, so that lists share tails safely.
struct Frame {
    mox_value_t hdr;
    Frame *next;
    mox_value_t *item;  // a directory (frame list) or a string (unbound-name list)
    uint8_t barrier;
    // A walk's local directory: the frame beneath belongs to the same scope, so an
    // assignment that finds no slot here goes on into it even when it is a barrier.
    uint8_t joins;
    // A kept lookup names this frame (kept_reading.cpp): a frame reused for another call
    // moves binding_epoch first.
    uint8_t keyed;
    uint8_t reused;  // the frame of a `for` element, kept for the next (see loop_element)
};

// Environments (closure environments) and views (the invocation stack and its captures)
// share one layout: a frame list and an unbound-name list.
struct Env {
    mox_dir_t d;
    Frame *frames;
    Frame *unbound;
    bool live;  // a state's invocation stack: its frame list changes as code runs
};

inline mox_dir_t *as_dir(mox_value_t *v) { return reinterpret_cast<mox_dir_t *>(v); }
inline Env *as_env(mox_dir_t *d) { return reinterpret_cast<Env *>(d); }
inline Env *stack_of(mox_state_t *st) { return as_env(st->stack); }

bool is_env(mox_value_t *v);
// An environment's directory operations (an environment is one whose `get` is env_get).
mox_value_t *env_get(mox_dir_t *d, mox_value_t *key);
mox_value_t **env_slot(mox_dir_t *d, mox_value_t *key);
// env_get from a frame of the list on, when every directory it would consult is a plain
// directory or an environment of them, so that no code runs: false (nothing consulted
// past that point) otherwise.
bool frames_get_plain(Frame *f, mox_value_t *key, mox_value_t **out);
bool env_get_plain(mox_dir_t *d, mox_value_t *key, mox_value_t **out);
// The evaluator's own constructors of frames and environments (the public environment
// and view operations of host_api.cpp are built on them). env_frame_item gives what a
// directory becomes as a frame: a state's live invocation stack is taken as a view.
// note_frames_taken: a frame list or a frame's directory may now be kept by the caller,
// so the values a running call made are not reused for the next one.
Frame *frame_make(mox_value_t *item, Frame *next, uint8_t barrier);
Env *env_make(mox_type_t *kind, Frame *frames, Frame *unbound);
mox_value_t *env_frame_item(mox_dir_t *d);
void note_frames_taken();

// The directory a value is indexed through: a directory, or a closure's environment (made
// empty when it has none). False for other kinds.
bool dir_of(mox_value_t *v, mox_dir_t **out);

}  // namespace mox
