// Reader of part descriptions: one wanted part of one vendor is kept as a part_info_t
// with its memory definitions and instances, flash blocks, peripheral instances and the
// link to the register file; other vendors' lists and other parts are skipped.
#pragma once
#include <cstdint>

#include "expat_xml/periph_records.h"
#include "expat_xml/xml_base.h"

struct mem_def_t {
    mem_def_t* next;
    char* id;
    uint32_t type;  // memtype value
    uint32_t size;
    uint8_t is_ro, is_wo, is_volatile, can_program;
};

struct mem_instance_t {
    mem_instance_t* next;
    char* id;
    char* derived_from;
    char* driver;
    uint32_t location;
    uint32_t size;
    char* enable;
};

struct prog_flash_t {
    prog_flash_t* next;
    uint32_t location;
    uint32_t size;
    uint32_t blocksz;
    uint32_t wordsz;
    uint8_t locked, selferase, readwhileprog, progwithcode;
    char* algo_name;
    uint32_t maxPrgBuff;
    char* flash_driver;
};

struct part_info_t {
    part_info_t* next;
    char* name;
    char* chip;
    char* proc;
    char* stub;
    uint32_t match_ID[4];
    char* flash_driver;
    char* connectscript;
    char* resetscript;
    char* vendor;
    char* chip_name;
    char* ver;
    char* family;
    uint32_t board;
    uint32_t sys;
    uint32_t core;
    char* freq;
    uint8_t is_accurate;
    uint8_t changeable;
    mem_def_t* memories;            // newest first
    mem_instance_t* mem_instances;  // newest first (apply_part_info reverses it)
    prog_flash_t* prog_flashes;
    periph_instance_t* periph_instances;
    char* link_href;
};

// Values of the built-in enumeration "memtype" (position 0) and "reset" (position 1).
enum : uint32_t { MEMTYPE_UNKNOWN = 0, MEMTYPE_ROM, MEMTYPE_FLASH, MEMTYPE_EEPROM,
                  MEMTYPE_EXTFLASH, MEMTYPE_RAM, MEMTYPE_EXTRAM, MEMTYPE_PERIPHERAL,
                  MEMTYPE_EXTPERIPHERAL };
enum : uint32_t { RESET_ENUM_UNKNOWN = 0, RESET_ENUM_NONE = 1, RESET_ENUM_REAL = 2,
                  RESET_ENUM_FAKE = 3 };

void part_info_free(part_info_t* info);

class XML_InfoListParse : public XML_BaseParse {
public:
    XML_InfoListParse(const char* vendor, const char* part);
    // Releases the selected records too (Reset). The chip copies what it keeps; the
    // register view's use of peripheral instances is covered by chip_part_data_release.
    ~XML_InfoListParse() override;
    void Reset() override;
    bool InstallHandlers() override;

    static void XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs);
    static void XEndElCB(void* user, const XML_Char* name);
    static void XCharDataCB(void* user, const XML_Char* data, int len);

    part_info_t* infos;    // selected records, newest first: the head is the last match
    const char* vendor;    // not owned
    const char* part;      // not owned; none selects no info
    uint8_t selected;      // inside an infoList of the wanted vendor (1 before any)
    part_info_t* current;
    const attr_desc_t* pending;  // descriptor whose member takes the next text
    uint8_t kind;
    const char* skip;      // element name whose content is skipped
    uint8_t kinds[16];
    int8_t el_stacklen;

private:
    uint32_t skip_depth_;  // nested elements of the skipped name inside the skipped one
};
