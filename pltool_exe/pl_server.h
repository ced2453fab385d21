// Starting and releasing the probe server through the client library, which pltool loads
// from its own folder and uses for exactly two entry points, and the probe specifications
// "/[<serial>][:<nth>]" that name a probe served by the probe server.
#pragma once

#include <cstdint>
#include <cwchar>

#include "mox/mox.h"

// The library beside the running program, opened with lazy binding; null when it cannot.
void* pelclient_load();
// Loads the library and looks up the two entry points: null, or the failure text.
const char* pelclient_bind();

// The `pl` commands bind, isbound, start and stop.
mox_value_t* pl_cmd_bind(mox_value_t* self, mox_state_t* state);
mox_value_t* pl_cmd_isbound(mox_value_t* self, mox_state_t* state);
mox_value_t* pl_cmd_start(mox_value_t* self, mox_state_t* state);
mox_value_t* pl_cmd_stop(mox_value_t* self, mox_state_t* state);
// At clean-up: the release `stop` makes, when a server was started or found.
void pl_server_release(mox_state_t* state);

// What a probe specification looks for, and what the enumeration found.
struct probe_search_t {
    int vid = -1;  // -1: any
    int pid = -1;
    std::uint16_t usage_page = 0xFF00;
    bool has_serial = false;
    wchar_t serial[1024] = {};
    int n = 1;  // the wanted match, from 1
    int matches = 0;
    int index = -1;  // the probe index found
};
// One enumeration record against the search (the callback of probe_enumerate).
void probe_spec_match(void* search, std::uint16_t vid, std::uint16_t pid, std::uint16_t usage_page,
                      std::int32_t interface_number, const std::uint32_t* manufacturer,
                      const std::uint32_t* description, const std::uint32_t* serial, const char* path,
                      std::uint32_t loc_id, std::uint32_t probe_index, std::uint32_t probe_type);
// Starts or connects the server as needed and enumerates: null and *index, or a text.
const char* probe_spec_resolve(int* index, int vid, int pid, std::uint16_t usage_page, const wchar_t* serial, int n);
// Parses "/[<serial>][:<nth>]" into a search with the default filters (any VID and PID,
// usage page 0xFF00): null, or the refusal text.
const char* probe_spec_parse(probe_search_t* search, const char* spec);
// Parses "/[<serial>][:<nth>]" and resolves it: null and *out the probe index (an int
// value), or a text and *out the NULL value.
const char* hollinserv_port_parse(mox_value_t** out, const char* spec);
// The backend's open: a null specification means "/:1".
const char* hollinserv_open(mox_value_t** out, const char* spec);
