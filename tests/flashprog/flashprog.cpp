// flashprog: a command-line driver of one flash programmer for the tests and benchmarks.
// It makes one Flash_bralt the way the chip's flash-area factory does and runs the
// operations named on the command line in order, one result line each on stdout; the
// programmer's messages go to stderr as the debug server prints them.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "flash_bralt/flash_program.h"
#include "gdb_stub_exe/chip_service.h"
#include "gdb_stub_exe/option_parse.h"
#include "stub_base/stub_log.h"
#include "processor/chip_supp.h"
#include "processor/dap_stride.h"
#include "processor/emu_if_pellow.h"

namespace {

const char USAGE[] =
    "usage: flashprog [--flash-dir DIR]... [-x DIR -p PART] [--pellow-port N]\n"
    "                 [--flash-driver-reset METHOD] [--no-flash-hashing] [-g] [--log-progress]\n"
    "                 DRIVER [OP]...\n"
    "Makes one flash programmer for DRIVER as the debug server does and runs each OP in\n"
    "order (each OP one word; quote operations with arguments). Operations:\n"
    "  info    the device layout, the sector count and the driver parameters (no probe)\n"
    "  start   download and start the driver (the core is connected and halted first)\n"
    "  end     close the driver and give the core back\n"
    "  'cmd CMD P1 P2 P3'  one driver command with those parameters\n"
    "  'program ADDR FILE'  program a file (sectors that already hold it are skipped)\n"
    "  'erase ADDR LEN'     erase the sectors of a range (LEN 0xFFFFFFFF: the device)\n"
    "  eraseall | mass     erase every sector, or the whole chip at once\n"
    "  'read ADDR LEN FILE' read flash into a file\n"
    "  'verify ADDR FILE'   compare flash with a file\n"
    "  'blank ADDR LEN'     check that a range is erased (LEN 0xFFFFFFFF: the device)\n"
    "  'poke ADDR VALUE'    write one word of target memory\n"
    "  'peek ADDR'          print one word of target memory\n"
    "  compare  compare the driver's code in target RAM with the file\n"
    "  regs     print core registers 0-20 (R0-R15, xPSR, MSP, PSP, ... , PRIMASK in 20)\n"
    "  'setreg N VALUE'    write core register N (0-20, numbered as for regs)\n"
    "  run      let the core run from its registers (it is left running)\n"
    "  state    print the programmer's last_rc, first_words and erased_all\n"
    "  pause    print 'flashprog: paused' and wait for a line on standard input (a check\n"
    "           steps in between two operations; no probe)\n"
    "-g writes progress lines; --log-progress the programmer's progress notes.\n"
    "A driver that was started is ended at exit, also after a failed start.\n";

struct session_t {
    Gdb_remote config;
    bool progress = false;
    bool log_progress = false;
    Chip_supp* chip = nullptr;
    Flash_bralt* flash = nullptr;
    bool connected = false;
    bool started = false;
    bool stride_known = false;
};

struct op_t {
    const char* word;
    bool needs_probe;
    errmsg_t (*run)(session_t& s, const std::vector<std::string>& args);
};

errmsg_t op_info(session_t& s, const std::vector<std::string>&) {
    flash_params_t params;
    errmsg_t rc = s.flash->GetParams(&params);
    char layout[SECTOR_LAYOUT_TEXT_SIZE] = "";
    const unsigned long long total = sector_total(*s.flash);
    if (total > 0) sector_layout_text(*s.flash, params.dev_addr, layout);
    std::printf("flashprog: layout %s\n", total > 0 ? layout : "none");
    std::printf("flashprog: sectors %llu\n", total);
    return rc;
}

bool parse_u32(const std::string& text, std::uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

const char BAD_ARGS[] = "bad arguments";

errmsg_t op_start(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    s.started = true;
    errmsg_t rc = s.flash->FlashStart(s.chip, false);
    flash_params_t params;
    if (rc == nullptr && !s.stride_known && s.flash->GetParams(&params) == nullptr && params.cache_size != 0) {
        // Without a memory map the stride could not be measured at connect: the driver's
        // page buffer is RAM, and the 4 KB block that holds its start is read to measure it.
        s.stride_known = detect_dap_stride(s.chip, params.cache_addr & ~0xFFFu) == nullptr;
        if (s.stride_known)
            std::printf("flashprog: DAP stride is %u bytes (measured at 0x%X)\n", static_cast<unsigned>(s.chip->stride),
                        params.cache_addr & ~0xFFFu);
    }
    return rc;
}

errmsg_t op_end(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    s.started = false;
    return s.flash->FlashEnd(s.chip);
}

errmsg_t op_cmd(session_t& s, const std::vector<std::string>& args) {
    driver_message_block_t b{};
    if (args.size() != 5 || !parse_u32(args[1], &b.command) || !parse_u32(args[2], &b.param1) ||
        !parse_u32(args[3], &b.param2) || !parse_u32(args[4], &b.param3))
        return BAD_ARGS;
    return s.flash->RunOperation(s.chip, &b);
}

bool read_file(const std::string& path, std::vector<std::uint8_t>* out) {
    // A FIFO or a device is refused at once, never waited on.
    FILE* f = open_regular_file(path.c_str());
    if (f == nullptr) return false;
    out->clear();
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->insert(out->end(), buf, buf + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok && out->size() <= 0xFFFFFFFFu;
}

const char NO_FILE[] = "cannot read the file";
const char NO_WRITE[] = "cannot write the file";
const char CHANGED[] = "the programmer changed the caller's data";

errmsg_t op_erase(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0, length = 0;
    if (args.size() != 3 || !parse_u32(args[1], &address) || !parse_u32(args[2], &length)) return BAD_ARGS;
    return s.flash->FlashErase(s.chip, address, length, true);
}

errmsg_t op_eraseall(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    return s.flash->FlashEraseAll(s.chip, false);
}

errmsg_t op_mass(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    return s.flash->FlashEraseAll(s.chip, true);
}

errmsg_t op_read(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0, length = 0;
    if (args.size() != 4 || !parse_u32(args[1], &address) || !parse_u32(args[2], &length)) return BAD_ARGS;
    std::vector<std::uint8_t> data(length);
    if (errmsg_t e = s.flash->FlashRead(s.chip, address, length, data.data())) return e;
    FILE* f = std::fopen(args[3].c_str(), "wb");
    if (f == nullptr) return NO_WRITE;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok ? nullptr : NO_WRITE;
}

errmsg_t op_verify(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
    if (args.size() != 3 || !parse_u32(args[1], &address)) return BAD_ARGS;
    if (!read_file(args[2], &data)) return NO_FILE;
    const std::vector<std::uint8_t> copy = data;
    errmsg_t rc = s.flash->FlashVerify(s.chip, data.data(), address, static_cast<std::uint32_t>(data.size()), nullptr, nullptr);
    return data == copy ? rc : CHANGED;
}

errmsg_t op_blank(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0, length = 0;
    if (args.size() != 3 || !parse_u32(args[1], &address) || !parse_u32(args[2], &length)) return BAD_ARGS;
    return s.flash->FlashBlankCheck(s.chip, address, length);
}

errmsg_t op_program(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
    if (args.size() != 3 || !parse_u32(args[1], &address)) return BAD_ARGS;
    if (!read_file(args[2], &data)) return NO_FILE;
    const std::vector<std::uint8_t> copy = data;
    errmsg_t rc = s.flash->FlashProgram(s.chip, address, static_cast<std::uint32_t>(data.size()), data.data(), true,
                                        nullptr, false);
    return data == copy ? rc : CHANGED;
}

errmsg_t op_poke(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0, value = 0;
    if (args.size() != 3 || !parse_u32(args[1], &address) || !parse_u32(args[2], &value)) return BAD_ARGS;
    if (errmsg_t e = s.chip->MemWriteWord(address, value)) return e;
    std::uint8_t fault = 0;
    return s.chip->MemFlush(&fault);
}

errmsg_t op_peek(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t address = 0, value = 0;
    if (args.size() != 2 || !parse_u32(args[1], &address)) return BAD_ARGS;
    std::uint8_t fault = 0;
    if (errmsg_t e = s.chip->MemReadWord(address, &value, true, &fault)) return e;
    std::printf("flashprog: peek 0x%08X 0x%08X\n", address, value);
    return nullptr;
}

errmsg_t op_compare(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    bool mismatch = false;
    errmsg_t rc = s.flash->CompareDriverCode(s.chip, "a request from the command line", &mismatch);
    std::printf("flashprog: compare mismatch %d\n", mismatch ? 1 : 0);
    return rc;
}

errmsg_t op_regs(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    std::uint32_t regs[Flash_bralt::SAVED_REGS] = {};
    if (errmsg_t e = s.chip->PrcRegRead(0, 0, Flash_bralt::SAVED_REGS - 1, regs, true, nullptr, false)) return e;
    std::uint8_t halted = 0;
    char text[256] = "";
    if (errmsg_t e = s.chip->PrcStateRead(&halted, text, false, false)) return e;
    std::printf("flashprog: halted %d\n", halted != 0 ? 1 : 0);
    for (int n = 0; n < Flash_bralt::SAVED_REGS; ++n) std::printf("flashprog: reg %d 0x%08X\n", n, regs[n]);
    return nullptr;
}

errmsg_t op_setreg(session_t& s, const std::vector<std::string>& args) {
    std::uint32_t n = 0, value = 0;
    if (args.size() != 3 || !parse_u32(args[1], &n) || n >= Flash_bralt::SAVED_REGS || !parse_u32(args[2], &value))
        return BAD_ARGS;
    return s.chip->PrcRegWrite(0, n, n, &value, true, nullptr);
}

errmsg_t op_run(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    return s.chip->PrcStartExecution(false, false, 0xFFFFFFFFu, false);
}

errmsg_t op_state(session_t& s, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    std::printf("flashprog: last_rc %u first_words 0x%08X 0x%08X erased_all %d\n", s.flash->last_rc,
                s.flash->first_words[0], s.flash->first_words[1], s.flash->erased_all ? 1 : 0);
    return nullptr;
}

errmsg_t op_pause(session_t&, const std::vector<std::string>& args) {
    if (args.size() != 1) return BAD_ARGS;
    std::printf("flashprog: paused\n");
    std::fflush(stdout);
    char line[256];
    return std::fgets(line, sizeof line, stdin) != nullptr ? nullptr : "standard input ended";
}

const op_t OPS[] = {
    {"program", true, op_program},
    {"erase", true, op_erase},
    {"eraseall", true, op_eraseall},
    {"mass", true, op_mass},
    {"read", true, op_read},
    {"verify", true, op_verify},
    {"blank", true, op_blank},
    {"info", false, op_info},
    {"start", true, op_start},
    {"end", true, op_end},
    {"cmd", true, op_cmd},
    {"poke", true, op_poke},
    {"peek", true, op_peek},
    {"compare", true, op_compare},
    {"regs", true, op_regs},
    {"setreg", true, op_setreg},
    {"run", true, op_run},
    {"state", false, op_state},
    {"pause", false, op_pause},
};

std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::string cur;
    for (const char* p = text;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return words;
}

const op_t* find_op(const std::string& word) {
    for (const op_t& op : OPS)
        if (word == op.word) return &op;
    return nullptr;
}

errmsg_t connect(session_t& s) {
    if (s.connected) return nullptr;
    std::uint8_t halted = 0, reset_seen = 0;
    errmsg_t rc = s.chip->PrcConnect(false, true, &halted, &reset_seen, -1);
    if (rc == nullptr) {
        s.connected = true;
        // As the debug server does once connected: with the TAR auto-increment page known,
        // page data goes to the probe server in one block request per piece. A stride that
        // cannot be measured here keeps the 1 KB default until a started driver names RAM.
        s.stride_known = s.chip->DapStrideSetup() == nullptr;
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    stub_log_init();
    msg_hook = stub_log;
    session_t s;
    s.config.CreateDirLists();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--flash-dir" && has_value) {
            s.config.AddFlashDir(argv[++i]);
        } else if (a == "-x" && has_value) {
            s.config.AddPartDir(argv[++i]);
        } else if (a == "-p" && has_value) {
            s.config.package = argv[++i];
        } else if (a == "--pellow-port" && has_value) {
            s.config.pellow_port = std::atoi(argv[++i]);
        } else if (a == "--flash-driver-reset" && has_value) {
            const char* method = reset_method_name(argv[i + 1], std::strlen(argv[i + 1]));
            if (method == nullptr) {
                std::fprintf(stderr, "flashprog: unknown reset method '%s'\n", argv[i + 1]);
                return 2;
            }
            s.config.flash_driver_reset = method;
            ++i;
        } else if (a == "--no-flash-hashing") {
            s.config.flash_hashing = false;
        } else if (a == "-g") {
            s.progress = true;
        } else if (a == "--log-progress") {
            s.log_progress = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "flashprog: unknown option '%s'\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    if (i >= argc) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const char* driver = argv[i++];
    std::vector<std::vector<std::string>> ops;
    bool needs_probe = false;
    for (; i < argc; ++i) {
        std::vector<std::string> words = split_words(argv[i]);
        const op_t* op = words.empty() ? nullptr : find_op(words[0]);
        if (op == nullptr) {
            std::fprintf(stderr, "flashprog: unknown operation '%s'\n%s", argv[i], USAGE);
            return 2;
        }
        needs_probe = needs_probe || op->needs_probe;
        ops.push_back(std::move(words));
    }

    auto* emu = new Emu_if_pellow(&s.config);
    emu->SetMessageCallback(chip_message_relay);
    s.chip = new Chip_supp(emu, &s.config);
    s.chip->SetReportCallback(chip_message_relay);
    s.chip->PrcSetMessageCallback(chip_message_relay);
    s.chip->progress = s.progress;
    s.chip->log_progress = s.log_progress;

    errmsg_t params_rc = nullptr;
    s.flash = flash_program_create(s.chip, driver, driver, 0, 0xFFFFFFFFu, &params_rc);

    int rc = 0;
    for (std::size_t n = 0; n < ops.size(); ++n) {
        const op_t* op = find_op(ops[n][0]);
        const auto t0 = std::chrono::steady_clock::now();
        errmsg_t result = op->needs_probe ? connect(s) : nullptr;
        if (result == nullptr) result = op->run(s, ops[n]);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::string given = argv[argc - static_cast<int>(ops.size()) + static_cast<int>(n)];
        std::printf("flashprog: %s - %s (%lld ms)\n", given.c_str(), result == nullptr ? "OK" : result,
                    static_cast<long long>(ms));
        std::fflush(stdout);
        if (result != nullptr) rc = 1;
    }
    (void)needs_probe;
    if (s.started) {
        errmsg_t end = s.flash->FlashEnd(s.chip);
        if (end != nullptr) {
            std::printf("flashprog: (end at exit) - %s\n", end);
            rc = 1;
        }
    }

    delete s.flash;
    delete s.chip;
    return rc;
}
