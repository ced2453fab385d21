// Cost of the part-description engine over a bare expat pass: a generated directory file
// of 10,000 chips read with parse_xml_file and XML_LookupParse, against expat parsing the
// same bytes in the same 64 KiB chunks without handlers. Prints the time ratio (the
// engine's overhead) and the peak resident memory added per MB of input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <expat.h>

#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"

namespace {

long vm_hwm_kb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

void reset_hwm() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double bare_expat(const char* path) {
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

}  // namespace

int main() {
    char path[] = "/tmp/xml_load_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    std::string doc = "<?xml version=\"1.0\"?>\n<directory>\n  <chips vendor=\"Bralt\">\n";
    char line[256];
    for (int i = 0; i < 10000; i++) {
        std::snprintf(line, sizeof line,
                      "    <chip name=\"CHIP%05d\" xml_file=\"chip%05d_part.xml\" proc=\"Cortex-M4\" "
                      "description=\"Generated chip number %d\"/>\n", i, i, i);
        doc += line;
    }
    doc += "  </chips>\n</directory>\n";
    FILE* f = std::fopen(path, "wb");
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    double mb = static_cast<double>(doc.size()) / (1024.0 * 1024.0);

    const int rounds = 5;
    double engine = 1e30, bare = 1e30;
    long added = 0;  // the largest growth of the peak over one read
    for (int r = 0; r < rounds; r++) {
        reset_hwm();
        long base = vm_hwm_kb();
        auto t0 = std::chrono::steady_clock::now();
        {
            XML_LookupParse reader("Bralt");
            if (!parse_xml_file(&reader, path)) {
                std::fprintf(stderr, "xml_load: read failed\n");
                return 1;
            }
            if (vm_hwm_kb() - base > added) added = vm_hwm_kb() - base;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < engine) engine = ms;
        double b = bare_expat(path);
        if (b < bare) bare = b;
    }
    unlink(path);
    std::printf("xml_load: %.2f MB, 10000 chips: engine %.2f ms, bare expat %.2f ms, ratio %.2f\n", mb, engine,
                bare, engine / bare);
    std::printf("xml_load: peak RSS added %.2f MB per MB of input\n",
                static_cast<double>(added) / 1024.0 / mb);
    return 0;
}
