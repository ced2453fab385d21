// Cost of deciphering part files and of the ELF reader, as ratios against a floor on the
// same machine: a generated register file of about 20 MB read as .xml and as .xme (the
// ratio is what deciphering adds), and Elf_file::Open of a 32 MB image against one plain
// read() of the same file. Each figure is the best of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "expat_xml/part_search.h"
#include "expat_xml/xme_chunk.h"
#include "expat_xml/xml_reg.h"
#include "stub_base/elf_file.h"

namespace {

constexpr int kRuns = 5;

template <typename Fn>
double best_ms(Fn fn) {
    double best = 1e300;
    for (int i = 0; i < kRuns; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

bool write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string register_file(std::size_t target) {
    std::string doc = "<?xml version=\"1.0\"?>\n<system>\n";
    char buf[512];
    for (int p = 0; doc.size() < target; p++) {
        std::snprintf(buf, sizeof buf, "  <peripheral id=\"P%d\" description=\"Peripheral %d\" stride=\"4\">\n"
                      "    <group id=\"G\" offset=\"0\">\n", p, p);
        doc += buf;
        for (int r = 0; r < 32; r++) {
            std::snprintf(buf, sizeof buf, "      <register id=\"R%d\" description=\"Register %d of %d\">\n"
                          "        <field id=\"EN\" offset=\"[0]\"/><field id=\"MODE\" offset=\"[3:1]\"/>\n"
                          "      </register>\n", r, r, p);
            doc += buf;
        }
        doc += "    </group>\n  </peripheral>\n";
    }
    doc += "</system>\n";
    return doc;
}

// A 32-bit ARM executable: ELF header, one program header, size bytes of code.
std::string elf_image(uint32_t size) {
    std::string img(52 + 32 + size, '\0');
    auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(&img[at], &v, 2); };
    auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(&img[at], &v, 4); };
    std::memcpy(&img[0], "\x7F" "ELF\x01\x01\x01", 7);
    put16(16, 2);
    put16(18, 40);
    put32(20, 1);
    put32(28, 52);
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    const uint32_t ph[8] = {1, 84, 0, 0, size, size, 5, 4};
    std::memcpy(&img[52], ph, sizeof ph);
    for (uint32_t i = 0; i < size; i++) img[84 + i] = static_cast<char>(i * 13);
    return img;
}

}  // namespace

int main() {
    char dir_tmpl[] = "/tmp/xme_load_bench_XXXXXX";
    if (mkdtemp(dir_tmpl) == nullptr) return 1;
    const std::string dir = dir_tmpl;

    // A key of this run only: the bench carries none.
    std::random_device rd;
    char key[17];
    std::snprintf(key, sizeof key, "%08X%08X", rd(), rd());
    setenv(XME_KEY_VARIABLE, key, 1);
    blowfish_ctx_t ctx;
    if (!xme_setup(&ctx)) return 1;

    std::string doc = register_file(20u << 20);
    std::string enc = doc;
    enc.resize((enc.size() + 7) / 8 * 8, ' ');
    blowfish_encrypt_ecb(&ctx, reinterpret_cast<uint8_t*>(&enc[0]), enc.size() / 8);
    blowfish_wipe(&ctx);
    const std::string xml = dir + "/regs.xml", xme = dir + "/regs.xme";
    if (!write_file(xml, doc) || !write_file(xme, enc)) return 1;

    bool ok = true;
    auto read_regs = [&](const std::string& path) {
        XML_RegParse r;
        ok = parse_xml_file(&r, path.c_str()) && ok;
        r.Reset();
    };
    read_regs(xml);  // warm the file cache and the allocator once before timing
    double t_xml = 1e300, t_xme = 1e300;
    for (int i = 0; i < 2; i++) {  // alternate, so that neither form profits from going second
        t_xml = std::min(t_xml, best_ms([&] { read_regs(xml); }));
        t_xme = std::min(t_xme, best_ms([&] { read_regs(xme); }));
    }
    if (!ok) {
        std::fprintf(stderr, "xme_load: a register file did not read\n");
        return 1;
    }
    std::printf("register file %.1f MB: .xml %.1f ms, .xme %.1f ms, ratio %.3f\n", doc.size() / 1048576.0, t_xml,
                t_xme, t_xme / t_xml);

    const std::string elf = dir + "/image.elf";
    if (!write_file(elf, elf_image(32u << 20))) return 1;
    std::vector<char> plain(64u << 20);
    double t_read = best_ms([&] {
        int fd = open(elf.c_str(), O_RDONLY);
        ssize_t n = fd >= 0 ? read(fd, plain.data(), plain.size()) : -1;
        if (fd >= 0) close(fd);
        ok = n > 0 && ok;
    });
    Elf_file e;  // one object, as the flash programmer keeps it: the buffer is reused
    double t_open = best_ms([&] {
        bool read = false;
        char msg[ELF_MSG_SIZE];
        ok = e.Open(elf.c_str(), &read, msg) && ok;
        e.Close();
    });
    std::printf("ELF image 32 MB: Open %.1f ms, plain read %.1f ms, ratio %.3f\n", t_open, t_read, t_open / t_read);

    unlink(xml.c_str());
    unlink(xme.c_str());
    unlink(elf.c_str());
    rmdir(dir.c_str());
    return ok ? 0 : 1;
}
