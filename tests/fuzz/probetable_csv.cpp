// Fuzz target for the probe-table reader: any bytes as a probetable.csv file. Rows that
// parse must satisfy the table's own limits; nothing may read past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "source/pellow/pellow_enum.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Heap copy of exactly `size` bytes, so a read past the end is caught.
    auto* text = static_cast<char*>(std::malloc(size ? size : 1));
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(data[i]);
    t_USBVIDPID* rows = nullptr;
    int n = ParseProbeTableText(text, size, "fuzz.csv", &rows);
    if (n < 0 || !rows) std::abort();
    for (int i = 0; i < n; ++i)
        if (rows[i].Description && std::wcslen(rows[i].Description) > PROBETABLE_DESCRIPTION_MAX) std::abort();
    if (rows[n].VID != 0 || rows[n].Description != nullptr) std::abort();  // the spare record stays zero
    FreeProbeTable(rows, n);
    std::free(text);
    return 0;
}
