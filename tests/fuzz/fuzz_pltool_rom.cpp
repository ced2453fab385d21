// Fuzz target of pltool's ROM commands: random target memory behind `rom_read_words`, served
// by a stand-in probe server that answers the DAP layer's TAR writes and repeated DRW reads
// from the input (addresses wrap onto it, so tables point back into themselves, CIDs are a
// bit off, and tables run to their 960-entry limit), walked with the printing and the
// collecting callbacks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/rom_walk.h"
#include "mox/mox.h"
#include "pltool_exe/dap.h"
#include "pltool_exe/rom_dir.h"
#include "pltool_fake_server.h"

namespace {

dap_state_t* g_state = nullptr;
std::vector<std::uint32_t> g_mem;
std::uint32_t g_tar = 0;

std::vector<std::uint8_t> answer(const pltool_fake::request_t& req)
{
    if (req.op == RPC_WRITEDPAP && req.w[2] == DAP_TAR_W)
        g_tar = req.w[3];
    if (req.op != RPC_REPEATREADDPAP || g_mem.empty())
        return pltool_fake::ok_frame();
    std::uint32_t count = req.w[2] > 4096 ? 4096 : req.w[2];
    std::vector<std::uint32_t> words(count);
    for (std::uint32_t i = 0; i < count; ++i)
        words[i] = g_mem[((g_tar >> 2) + i) % g_mem.size()];
    const std::uint32_t r[5] = {};
    return pltool_fake::frame(0, r, words.data(), words.size() * 4, static_cast<std::uint32_t>(28 + count * 4));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    mox_types_init();
    pltool_fake::start(answer);
    dap_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 || size > 64 * 1024)
        return 0;
    if (!pltool_fake::connected())
        return 0;
    if (!g_state && dap_state_get(&g_state, 1, 0) != 0)
        return 0;
    std::uint32_t base;
    std::memcpy(&base, data, 4);
    base &= ~0xFFFu;
    {
        std::lock_guard<std::mutex> g(pltool_fake::g_mutex);
        g_mem.assign((size - 4) / 4, 0);
        std::memcpy(g_mem.data(), data + 4, g_mem.size() * 4);
    }
    if (g_mem.empty())
        return 0;
    rom_read_ctx_t ctx{g_state, 0};

    rom_walk_t show;
    rom_walk_init(&show, rom_print_device, rom_print_end, rom_print_powered_down, rom_print_seen);
    rom_device_show(rom_read_words, &ctx, 0, base, ~0ull, nullptr, &show);

    rom_collect_t records{mox_vector_new(), 0};
    rom_walk_t collect;
    rom_walk_init(&collect, rom_collect_device, nullptr, rom_collect_failure, nullptr);
    collect.user = &records;
    rom_device_show(rom_read_words, &ctx, 0, base, ~0ull, nullptr, &collect);
    mox_gc(nullptr);
    return 0;
}
