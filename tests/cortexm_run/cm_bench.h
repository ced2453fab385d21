// Shared set-up of the run-control suites: the fixture program is put into the flash of a
// bench config (through the flash's backing file), the probe server that the client
// library starts runs on that bench, and one chip object is connected to the simulated
// core for the whole suite.
#pragma once
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/scratch_dir.h"
#include "probe_backend/server_session.h"
#include "processor/chip_supp.h"

namespace cmrun {

// Addresses fixed by the fixture's linker script.
constexpr std::uint32_t kMode = 0x20000000;
constexpr std::uint32_t kCounter = 0x20000004;
constexpr std::uint32_t kFnA = 0x1000, kFnB = 0x1100, kFnC = 0x1200, kFnFault = 0x1400;
constexpr std::uint32_t kRamFunc = 0x20000100;
constexpr std::uint32_t kCurrentPc = 0xFFFFFFFFu;
enum Mode : std::uint32_t { COUNT = 0, SLEEP = 1, PSP_FAULT = 2, SEMIHOST = 3, RAM_CALL = 4, FLASH_CALLS = 5 };

constexpr std::uint32_t kFlashSize = 512 * 1024;

// The fixture's loadable bytes as a flash image (erased elsewhere).
inline std::vector<std::uint8_t> flash_image() {
    std::ifstream in(PELLOW_BIN_DIR "/../tests/fixtures/cmrun/cmrun.elf", std::ios::binary);
    std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> image(kFlashSize, 0xFF);
    if (elf.size() < sizeof(Elf32_Ehdr)) return {};
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        const std::size_t at = eh.e_phoff + std::size_t(i) * eh.e_phentsize;
        if (at + sizeof ph > elf.size()) return {};
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_paddr + ph.p_filesz > kFlashSize || ph.p_offset + ph.p_filesz > elf.size()) return {};
        std::memcpy(image.data() + ph.p_paddr, elf.data() + ph.p_offset, ph.p_filesz);
    }
    return image;
}

// Writes <name>-run.json into the process's scratch folder with the flash backed by a file
// holding the fixture there, and points the bench at it.
inline bool prepare_bench(const std::string& name) {
    std::ifstream in(PELLOW_SOURCE_DIR "/simprobe/configs/" + name + ".json");
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded()) return false;
    const std::vector<std::uint8_t> image = flash_image();
    if (image.empty()) return false;
    const std::string flash = pellow_test::scratch_dir() + "/" + name + "-flash.bin";
    std::ofstream(flash, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(image.data()),
                                                                   static_cast<std::streamsize>(image.size()));
    config["targets"][0]["memory"][0]["backing_file"] = flash;
    const std::string path = pellow_test::scratch_dir() + "/" + name + "-run.json";
    std::ofstream(path, std::ios::trunc) << config.dump(2);
    setenv("LD_PRELOAD", PELLOW_BIN_DIR "/libsimprobe.so", 1);
    setenv("SIMPROBE_CONFIG", path.c_str(), 1);
    return true;
}

// Lines handed to the message callback, with their levels.
inline std::vector<std::pair<std::string, int>>& messages() {
    static std::vector<std::pair<std::string, int>> lines;
    return lines;
}
inline void receive(const char* text, int level) { messages().emplace_back(text, level); }

// One connected chip object per suite.
struct Bench {
    Gdb_remote config;
    Emu_if_pellow* emu = nullptr;
    std::unique_ptr<Chip_supp> chip;
    std::string error;

    bool Open(const std::string& config_name, int port, std::uint32_t stall_address = 0) {
        if (!prepare_bench(config_name)) return error = "cannot prepare bench " + config_name, false;
        config.pellow_port = port;
        config.romstall_address = stall_address;
        setenv("FMK_DEBUG_SRV_TO_MS", "20000", 0);  // a loaded machine answers slowly
        emu = new Emu_if_pellow(&config);
        for (int attempt = 0; attempt < 3 && !emu->initialised; ++attempt) {
            // A server started on a loaded machine may answer only after the library gave
            // up on it: ask again.
            delete emu;
            emu = new Emu_if_pellow(&config);
        }
        if (!emu->initialised) {
            error = emu->last_error ? emu->last_error : "probe interface not initialised";
            delete emu;
            emu = nullptr;
            return false;
        }
        chip = std::make_unique<Chip_supp>(emu, &config);
        chip->PrcSetMessageCallback(receive);
        std::uint8_t halted = 0, reset_seen = 0;
        testing::internal::CaptureStderr();
        errmsg_t e = chip->PrcConnect(false, false, &halted, &reset_seen, -1);
        const std::string log = testing::internal::GetCapturedStderr();
        probe_backend_test::note_server(*emu);
        if (e != nullptr) return error = std::string(e) + "\n" + log, false;
        return true;
    }

    void Close() {
        if (chip) {
            chip->PrcCloseDebug();
            emu->EmuTerminateServer();
            chip.reset();  // deletes the probe interface too
        }
        probe_backend_test::stop_servers();
    }

    // A system reset that stops at the reset vector, then the mode for the program.
    errmsg_t ResetTo(std::uint32_t mode) {
        char text[128];
        if (errmsg_t e = chip->PrcResetExecution(true, true, 0, 0, text)) return e;
        if (errmsg_t e = chip->MemWriteWord(kMode, mode)) return e;
        return chip->MemFlush(nullptr);
    }

    // Runs until the core stops and analyses the stop; the stop-reason text is returned.
    std::string RunToStop() {
        if (errmsg_t e = chip->PrcStartExecution(false, true, kCurrentPc, false)) return std::string("error: ") + e;
        return Analyse();
    }

    std::string Analyse() {
        std::uint8_t halted = 0;
        char text[128] = "";
        if (errmsg_t e = chip->PrcStateRead(&halted, text, false, true)) return std::string("error: ") + e;
        if (!halted) return std::string("not halted: ") + text;
        return chip->stop_reason;
    }

    std::uint32_t Pc() {
        std::uint32_t pc = 0;
        EXPECT_EQ(chip->PrcRegRead(0, 15, 15, &pc, false, nullptr, false), nullptr);
        return pc;
    }

    std::uint32_t Word(std::uint32_t address) {
        std::uint32_t value = 0;
        EXPECT_EQ(chip->MemReadWord(address, &value, true, nullptr), nullptr);
        return value;
    }
};

}  // namespace cmrun
