// The probe table (Scripts/probetable.csv beside the executable) and the text helpers
// used to read it. A USB device is only ever treated as a probe when a row of this table
// names its vendor and product ID; the row also carries the probe's capabilities.
#pragma once
#include <cstddef>
#include <cstdint>
#include <wchar.h>

// One row of probetable.csv, fields in column order.
struct t_USBVIDPID {
    std::uint16_t VID;
    std::uint16_t PID;
    std::uint16_t PacketSize;
    std::uint8_t HasSWD;
    std::uint8_t HasJTAG;
    std::uint8_t HasSWV;
    std::uint8_t HasETM;
    std::uint8_t HasBOOTCTRL;
    wchar_t* Description;         // owned; null when the field is empty
    std::uint16_t UsagePage;
    std::int32_t InterfaceNumber;  // -1 = any
    std::uint16_t ReleaseNumber;   // 0xFFFF = any
};

// Longest description kept from a row (characters, without the terminator).
constexpr std::size_t PROBETABLE_DESCRIPTION_MAX = 255;

// Reads Scripts/probetable.csv beside the running executable. *rows receives the row
// array (one spare zeroed record at its end; null when the file cannot be opened); the
// result is the number of rows stored. Bad rows are reported on stderr and skipped.
int ParseProbeTableCSV(t_USBVIDPID** rows);

// Parses a probe table held in memory; path is only used in warnings. Same result as
// ParseProbeTableCSV. text need not be terminated.
int ParseProbeTableText(const char* text, std::size_t len, const char* path, t_USBVIDPID** rows);

// Frees a row array with its descriptions (count = rows stored).
void FreeProbeTable(t_USBVIDPID* rows, int count);

// Strips leading and trailing white space in place; returns the start of the result.
char* TrimWhiteSpace(char* text);

// Case-insensitive containment of wide strings (false when either is null or empty).
bool pellow_WideContainsNoCase(const wchar_t* haystack, const wchar_t* needle);

// Upper-cases a multibyte string in place.
char* pellow_StrUpper(char* text);
