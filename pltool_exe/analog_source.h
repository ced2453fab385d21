// analog_source.h - how a probe describes one analog (power-measurement) source and one
// trigger, and the per-source slot a backend keeps while it samples. The output protocols
// read the first two fields of a slot (source number and rate); the backends fill the rest.
#pragma once

#include <cstdint>

struct analog_source_info_t {
    char unit;                // unit letter: 'A', 'V', 'W' ...
    uint64_t unit_mul;        // one calibrated count stands for unit_mul / unit_div units
    uint64_t unit_div;
    uint32_t cal_mul;
    uint32_t cal_div;
    int32_t cal_offset;
    int range_share;          // source whose scale this one converts to, -1 none
    int exclusion_set;
    int point_share;          // paired sources reported as their product, -1 none
    char description[256];
    uint32_t range_ratio;     // 0 taken as 1
};

struct analog_source_slot_t {
    uint32_t id;              // source number 0..15
    uint32_t rate;            // sampling frequency in Hz
    analog_source_info_t info;
    bool info_valid;
    bool active;
};

struct analog_trigger_info_t {
    uint8_t gpio[2];
    int type;
    char description[256];
};
