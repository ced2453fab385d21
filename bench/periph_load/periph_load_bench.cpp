// Cost of reading a large peripheral register file: 2,000 peripherals, 100,000 registers,
// 300,000 fields and 200 instances of one definition (each filtered by its suffix) through
// parse_xml_file, XML_RegParse and LinkInstance, against a bare expat pass over the same
// bytes. Prints the time ratio and the peak resident memory added per MB of input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <expat.h>

#include "bench/xml_bench.h"
#include "expat_xml/part_search.h"
#include "expat_xml/xml_reg.h"

namespace {

using xml_bench::bare_expat;
using xml_bench::reset_hwm;
using xml_bench::vm_hwm_kb;

std::string generate() {
    std::string doc = "<?xml version=\"1.0\"?>\n<system>\n";
    doc += "  <enumeration id=\"mode\"><enum name=\"slow\" value=\"0\"/><enum name=\"fast\" value=\"1\"/></enumeration>\n";
    char line[512];
    for (int p = 0; p < 2000; p++) {
        std::snprintf(line, sizeof line, "  <peripheral id=\"PER%04d\" description=\"Peripheral %d\" stride=\"4\">\n", p, p);
        doc += line;
        for (int g = 0; g < 5; g++) {
            std::snprintf(line, sizeof line, "    <group id=\"G%d\" offset=\"0x%X\"%s>\n", g, g * 0x100,
                          g == 4 ? " enableFor=\"&lt;100\"" : "");
            doc += line;
            for (int r = 0; r < 10; r++) {
                std::snprintf(line, sizeof line,
                              "      <register id=\"R%d\" format=\"hex\"%s>\n", r,
                              r == 9 ? " enableFor=\"!=7, 8\"" : "");
                doc += line;
                for (int b = 0; b < 3; b++) {
                    std::snprintf(line, sizeof line,
                                  "        <field id=\"F%d\" offset=\"[%d:%d]\" enum=\"mode\"/>\n", b,
                                  b * 8 + 7, b * 8);
                    doc += line;
                }
                doc += "      </register>\n";
            }
            doc += "    </group>\n";
        }
        doc += "  </peripheral>\n";
    }
    for (int i = 0; i < 200; i++) {
        std::snprintf(line, sizeof line,
                      "  <peripheralInstance id=\"PER0000_%d\" derived_from=\"PER0000\" location=\"APB+0x%X\"/>\n", i,
                      0x40000000 + i * 0x1000);
        doc += line;
    }
    doc += "</system>\n";
    return doc;
}

}  // namespace

int main() {
    char path[] = "/tmp/periph_load_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    std::string doc = generate();
    FILE* f = std::fopen(path, "wb");
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    double mb = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
    doc.clear();
    doc.shrink_to_fit();

    const int rounds = 3;
    double engine = 1e30, bare = 1e30;
    long added = 0;  // the largest growth of the peak over one read
    for (int r = 0; r < rounds; r++) {
        reset_hwm();
        long base = vm_hwm_kb();
        auto t0 = std::chrono::steady_clock::now();
        XML_RegParse reader;
        if (!parse_xml_file(&reader, path)) {
            std::fprintf(stderr, "periph_load: read failed\n");
            return 1;
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (vm_hwm_kb() - base > added) added = vm_hwm_kb() - base;
        reader.Reset();
        if (ms < engine) engine = ms;
        double b = bare_expat(path);
        if (b < bare) bare = b;
    }
    unlink(path);
    std::printf("periph_load: %.1f MB, 2000 peripherals, 100000 registers, 300000 fields, 200 instances: "
                "engine %.1f ms, bare expat %.1f ms, ratio %.2f\n", mb, engine, bare, engine / bare);
    std::printf("periph_load: peak RSS added %.2f MB per MB of input\n", static_cast<double>(added) / 1024.0 / mb);
    return 0;
}
