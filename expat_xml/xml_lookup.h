// Reader of directory files ("<vendor>_directory.xml", "fmk_directory.xml", chip files and
// dir_part files): collects the board, chip and RTOS entries of the wanted vendor's
// sections, through which the search finds the part description of a named chip.
#pragma once
#include "expat_xml/xml_base.h"

struct dir_board_t {
    dir_board_t* next;
    char* name;
    char* xml_file;
    char* chip;
    char* description;
};

struct dir_chip_t {
    dir_chip_t* next;
    char* name;
    char* xml_file;
    char* proc;
    char* description;
    char* dflt;  // attribute "default": "true" marks the vendor's default chip
};

struct dir_rtos_t {
    dir_rtos_t* next;
    char* name;
    char* xml_file;
    char* chip;
    char* board;
    char* sym_match;
    char* description;
};

class XML_LookupParse : public XML_BaseParse {
public:
    explicit XML_LookupParse(const char* vendor);
    // The entries are released with the reader: the lookups copy what they keep.
    ~XML_LookupParse() override;
    void Reset() override;
    bool InstallHandlers() override;

    static void XStartElCB(void* user, const XML_Char* name, const XML_Char** attrs);
    static void XEndElCB(void* user, const XML_Char* name);
    static void XCharDataCB(void* user, const XML_Char* data, int len);

    dir_board_t* boards;  // newest first
    dir_chip_t* chips;    // newest first
    dir_rtos_t* rtoses;   // newest first
    const char* vendor;   // not owned
    // 1 while the latest section element named the wanted vendor; a section's end does
    // not clear it.
    uint8_t in_vendor;

private:
    void FreeLists();
};
