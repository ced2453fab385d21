// Measuring helpers shared by the XML reading benchmarks: the process's peak resident
// memory and the floor they are compared with, a bare expat pass over a file.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <expat.h>

#include "expat_xml/part_search.h"

namespace xml_bench {

// Peak resident memory (VmHWM) in kB.
inline long vm_hwm_kb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Starts a new peak from the current resident size.
inline void reset_hwm() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Milliseconds expat takes to parse the file without handlers, in the engine's chunk size.
inline double bare_expat(const char* path) {
    auto t0 = std::chrono::steady_clock::now();
    FILE* f = std::fopen(path, "rb");
    XML_Parser p = XML_ParserCreate(nullptr);
    static char buf[XML_CHUNK_SIZE];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) XML_Parse(p, buf, static_cast<int>(n), 0);
    XML_Parse(p, buf, 0, 1);
    XML_ParserFree(p);
    std::fclose(f);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace xml_bench
