// A chip object connected to a simulated board through the real probe back end, client
// library and probe server, with the register file under test, the Thumb test program
// loaded into RAM, and the message writer's lines (the 0x80000 probe-call trace) captured.
#pragma once
#include <elf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stub_base/options.h"
#include "common/free_port.h"
#include "common/stub_log_capture.h"
#include "proc_cm3/cm_regs.h"
#include "probe_backend/server_session.h"
#include "processor/chip_supp.h"

class CmBench : public StubLogCapture {
public:
    Gdb_remote config;
    Emu_if_pellow* emu = nullptr;  // owned by chip
    std::unique_ptr<Chip_supp> chip;
    Cm_regs* regs = nullptr;  // the chip's own register file
    std::map<std::string, std::uint32_t> symbols;
    errmsg_t error = nullptr;

    // Connects the board of config_file (under tests/fixtures/cmregs/ or simprobe/configs/)
    // on port and halts the core.
    CmBench(const std::string& config_file, int port) {
        setenv("LD_PRELOAD", PELLOW_BIN_DIR "/libsimprobe.so", 1);
        setenv("SIMPROBE_CONFIG", config_file.c_str(), 1);
        setenv("FMK_DEBUG_SRV_TO_MS", "20000", 0);  // a loaded machine answers slowly
        config.pellow_port = port;
        // Another probe server on this machine may hold the default telnet ports for a
        // while, which stops a new server at start-up: try again for a few seconds.
        for (int attempt = 0; attempt < 15; ++attempt) {
            emu = new Emu_if_pellow(&config);
            chip = std::make_unique<Chip_supp>(emu, &config);
            regs = &cm_regs(*chip);
            std::uint8_t halted = 0, reset_seen = 0;
            error = chip->PrcConnect(false, true, &halted, &reset_seen, -1);
            probe_backend_test::note_server(*emu);
            if (error == nullptr || std::strstr(error, "Could not connect to server") == nullptr) break;
            regs = nullptr;
            chip.reset();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }

    ~CmBench() {
        if (emu != nullptr) emu->EmuTerminateServer();
        regs = nullptr;
        chip.reset();
    }

    // Writes the loadable segments of the ELF image into target memory and keeps its symbols.
    ::testing::AssertionResult Load(const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return ::testing::AssertionFailure() << "cannot open " << path;
        std::vector<unsigned char> img;
        unsigned char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) img.insert(img.end(), buf, buf + n);
        std::fclose(f);
        Elf32_Ehdr eh;
        std::memcpy(&eh, img.data(), sizeof eh);
        for (int i = 0; i < eh.e_phnum; ++i) {
            Elf32_Phdr ph;
            std::memcpy(&ph, &img[eh.e_phoff + i * eh.e_phentsize], sizeof ph);
            if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
            std::vector<std::uint8_t> seg(&img[ph.p_offset], &img[ph.p_offset] + ph.p_filesz);
            seg.resize((seg.size() + 3) & ~std::size_t{3}, 0);
            for (std::size_t at = 0; at < seg.size(); at += 1024) {
                const std::size_t n = std::min<std::size_t>(1024, seg.size() - at);
                if (errmsg_t e = chip->MemWrite(ph.p_paddr + static_cast<std::uint32_t>(at),
                                                static_cast<std::uint16_t>(n / 4), 4, &seg[at], true))
                    return ::testing::AssertionFailure() << e;
            }
        }
        for (int i = 0; i < eh.e_shnum; ++i) {
            Elf32_Shdr sh;
            std::memcpy(&sh, &img[eh.e_shoff + i * eh.e_shentsize], sizeof sh);
            if (sh.sh_type != SHT_SYMTAB) continue;
            Elf32_Shdr strs;
            std::memcpy(&strs, &img[eh.e_shoff + sh.sh_link * eh.e_shentsize], sizeof strs);
            for (std::uint32_t o = 0; o + sizeof(Elf32_Sym) <= sh.sh_size; o += sizeof(Elf32_Sym)) {
                Elf32_Sym s;
                std::memcpy(&s, &img[sh.sh_offset + o], sizeof s);
                symbols[reinterpret_cast<const char*>(&img[strs.sh_offset + s.st_name])] = s.st_value;
            }
        }
        if (errmsg_t e = chip->MemWriteWord(0xE000ED08, 0x20000000)) return ::testing::AssertionFailure() << e;
        if (errmsg_t e = chip->MemFlush(nullptr)) return ::testing::AssertionFailure() << e;
        return ::testing::AssertionSuccess();
    }

    // Starts the halted core at a function of the program on a fresh main stack, in thread
    // mode with interrupts unmasked, and the cycle counter counting.
    ::testing::AssertionResult RunFrom(const std::string& function) {
        if (symbols.count(function) == 0) return ::testing::AssertionFailure() << "no symbol " << function;
        // A system reset (halted at the reset catch) leaves any handler mode behind.
        if (errmsg_t e = chip->PrcResetExecution(true, true, 0, 0, nullptr)) return ::testing::AssertionFailure() << e;
        regs->CacheReset();
        chip->MemWriteWord(0xE000ED08, 0x20000000);
        std::uint32_t demcr = 0;
        chip->MemReadWord(0xE000EDFC, &demcr, true, nullptr);
        chip->MemWriteWord(0xE000EDFC, demcr | (1u << 24));
        chip->MemWriteWord(Cm_regs::DWT_CTRL, 1);
        chip->MemWriteWord(0xE000ED28, 0xFFFFFFFF);  // clear old fault status
        const std::uint32_t frame[5] = {0x20020000, 0xFFFFFFFF, symbols[function] & ~1u, 0x01000000, 0x20020000};
        if (errmsg_t e = regs->Write(0, CMR_SP, CMR_MSP, frame, true, nullptr)) return ::testing::AssertionFailure() << e;
        const std::uint32_t cfbp = 0;
        if (errmsg_t e = regs->Write(0, CMR_CFBP, CMR_CFBP, &cfbp, true, nullptr))
            return ::testing::AssertionFailure() << e;
        if (errmsg_t e = chip->PrcStartExecution(false, false, 0xFFFFFFFFu, false))
            return ::testing::AssertionFailure() << e;
        regs->CacheReset();
        std::uint8_t h = 0;
        chip->PrcStateRead(&h, nullptr, true, false);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult Halt() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::uint8_t h = 0;
        if (errmsg_t e = chip->PrcHalt(&h, nullptr, false)) return ::testing::AssertionFailure() << e;
        regs->CacheReset();
        return ::testing::AssertionSuccess();
    }

    // The message-writer lines written while fn runs, with the probe-call trace on.
    std::vector<std::string> Trace(const std::function<void()>& fn) { return Lines(emu->trace_mask, fn, 0x80000); }
};

#define CMREGS_FIXTURE_DIR PELLOW_SOURCE_DIR "/tests/fixtures/cmregs/"
#define CMREGS_PROGRAM PELLOW_BUILD_DIR "/tests/fixtures/cmregs/prog.elf"
