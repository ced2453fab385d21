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

#include "bench/xml_bench.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_lookup.h"

using xml_bench::bare_expat;
using xml_bench::reset_hwm;
using xml_bench::vm_hwm_kb;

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
