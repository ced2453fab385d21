// Finding and loading part descriptions: the search for the directory file on the
// part-directory list, the lookup of the chip in it (with dir_part files as the last
// resort), the chunked file reader that expands one level of xi:include, and the loaders
// of the chip's part description and peripheral register file.
#pragma once
#include <cstddef>

#include "expat_xml/part_data.h"

class XML_BaseParse;
class XML_LookupParse;
struct periph_instance_t;

constexpr std::size_t XML_CHUNK_SIZE = 65536;

// Searches "<part>.xml", "<vendor>_directory.xml", then "fmk_directory.xml", each a full
// pass over the part directories (an empty list gains "."). True with the path in buf.
bool find_directory_xml(chip_part_data_t* chip, char* buf, std::size_t size, const char* vendor);

// Reads the directory file at path (or, without a path, scans the part directories for
// dir_part files) and looks the chip up: by part name, else the vendor's default chip
// (which becomes the part name). The result is owned by reader.
const char* find_part_xml(chip_part_data_t* chip, XML_LookupParse* reader, const char* path,
                          const char* vendor, bool auto_detect);

// The dir_part scan of one directory; see find_part_xml. Exposed for the tests.
struct part_scan_t {
    chip_part_data_t* chip;
    XML_LookupParse* reader;
    const char* result;  // xml_file found (owned by reader)
    bool answered;       // a file answered (with or without a result): the scan ends
};
bool scan_part_dir(const char* dir, std::size_t length, void* scan);
bool scan_dir_part_files(part_scan_t* scan, char* dir, std::size_t dir_len, std::size_t room);
bool lookup_part_in_file(part_scan_t* scan, const char* path);

// Feeds the file to reader in 64 KiB chunks, expanding one level of xi:include, and marks
// the end of the document. Without a path the reader is only made ready to be fed.
bool parse_xml_file(XML_BaseParse* reader, const char* path);

// Reads the chip's part description (chip->part_file, searched on the part directories)
// into reader. path receives the path, msg (PART_MSG_SIZE bytes) the last message.
bool load_chip_xml(chip_part_data_t* chip, XML_InfoListParse* reader, char* path,
                   std::size_t size, char* msg);

// Reads the peripheral register file (chip->periph_file) through the register view's
// hooks and adds one view record per attached instance. True when one was added.
bool load_peripheral_xml(chip_part_data_t* chip, XML_RegParse* reader,
                         periph_instance_t* instances, char* path, std::size_t size, char* msg);

// Loads part description and register view once per chip; true when this call did.
bool load_part_info(chip_part_data_t* chip);

// Sends a message to the chip's report callback, or prints it with the given prefix
// format (e.g. "Nc: %s\n") through the message writer.
void part_report(chip_part_data_t* chip, const char* text, int level, const char* fallback);
