// Part data applied to the chip: names, identification, reset kinds, clock flags and the
// default flash driver from the selected part information; the memory-region list with
// every flash-like region handed to the flash-region table; the peripheral file name.
#pragma once
#include <cstdint>

#include "expat_xml/part_data.h"

class XML_InfoListParse;

// Result texts, compared by identity.
extern const char* const PART_ERR_PARSE;          // "Nc: Parsing XML chip information failed "
extern const char* const PART_ERR_INFO_MISSING;   // "Nc: XML Error in part information file - information missing"
extern const char* const PART_ERR_ENUMERATION;    // "Nc: enumeration of memory regions in XML informatoin failed"

// Receives each flash-like region; false stops the enumeration with a failure.
typedef bool (*flash_region_fn)(void* ctx, const char* name, uint32_t base, uint32_t size,
                                const char* driver);

// Reads the chip's part description into reader (made with the chip's vendor and part
// name) and applies the selected info. Null on success.
const char* apply_part_info(chip_part_data_t* chip, XML_InfoListParse* reader, const char* vendor);

// Builds chip->regions from the reader's selected info (after apply_part_info).
const char* enumerate_memory_regions(chip_part_data_t* chip, XML_InfoListParse* reader,
                                     flash_region_fn callback, void* ctx);

// DAP stride set-up, then the peripheral file name from the info's link.
const char* apply_periph_link(chip_part_data_t* chip, XML_InfoListParse* reader);

// Region kind of a memtype value; chip reset kind of a "reset" enumeration value.
uint32_t region_kind_of_memtype(uint32_t memtype);
uint32_t reset_kind_of(uint32_t reset_enum_value);
