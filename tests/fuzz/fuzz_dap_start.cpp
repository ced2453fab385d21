// Fuzz target of the DAP layer's queue start: a random queue of reads (how many the list
// holds, how many the server is said to hold, which carry a callback) meets a random
// STARTTRANSFERS reply (status, r5, length word, payload). Whatever arrives, every read
// must complete exactly once: with a word from the payload, or with a failure status, or,
// after a failed start, by the cancel that follows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pltool_exe/dap.h"
#include "pltool_fake_server.h"

namespace {

dap_state_t* g_state = nullptr;
std::vector<std::uint8_t> g_start_reply;
int g_completions[DAP_READS_MAX];
int g_slots[DAP_READS_MAX];

std::vector<std::uint8_t> answer(const pltool_fake::request_t& req)
{
    if (req.op == RPC_STARTTRANSFERS && !g_start_reply.empty())
        return g_start_reply;
    return pltool_fake::ok_frame();
}

void done(void* user, const std::uint32_t* words, int count, int status)
{
    int i = *static_cast<int*>(user);
    ++g_completions[i];
    if ((status == 0) != (words != nullptr && count == 1))
        std::abort();  // words exactly with success
}

std::uint32_t take32(const std::uint8_t*& p, std::size_t& n)
{
    std::uint32_t v = 0;
    std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    pltool_fake::start(answer);
    dap_init();
    dap_set_verbose(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4 || size > 4 * 1024 + 64)
        return 0;
    if (!pltool_fake::connected())
        return 0;
    if (!g_state && dap_state_get(&g_state, 1, 0) != 0)
        return 0;
    const std::uint8_t* p = data;
    std::size_t n = size;
    int reads = (p[0] | (p[1] << 8)) % (DAP_READS_MAX + 1);
    std::uint8_t flags = p[2];
    std::uint8_t callbacks = p[3];
    p += 4;
    n -= 4;
    std::uint32_t status = (flags & 0x80) ? take32(p, n) & 0x1FF : 0;
    std::uint32_t r5 = take32(p, n);
    std::uint32_t length = (flags & 1) ? take32(p, n) : static_cast<std::uint32_t>(28 + n);
    const std::uint32_t results[5] = {0, 0, 0, 0, r5};
    {
        std::lock_guard<std::mutex> g(pltool_fake::g_mutex);
        g_start_reply = pltool_fake::frame(status, results, p, n, length);
    }

    // The list as queueing leaves it; the server may be said to hold fewer or more.
    std::memset(g_completions, 0, sizeof g_completions);
    dap_state_t* st = g_state;
    st->read_count = 0;
    st->read_base = 0;
    st->delivering = 0;
    for (int i = 0; i < reads; ++i) {
        g_slots[i] = i;
        bool with_cb = (callbacks >> (i % 8)) & 1;
        st->reads[i] = dap_read_t{"mem", 0x20000000u + 4u * i, 1, with_cb ? done : nullptr, &g_slots[i], 0, false};
        if (!with_cb)
            g_completions[i] = 1;  // nothing to hand out
    }
    st->read_count = reads;
    st->queued_reads = (flags & 2) ? static_cast<std::uint32_t>(reads) : static_cast<std::uint32_t>(flags >> 2) % 8;
    st->queued_writes = (flags & 4) ? 1 : 0;
    int rc = dap_start(st, 0);
    if (rc != 0 || st->read_count != 0) {
        {
            std::lock_guard<std::mutex> g(pltool_fake::g_mutex);
            g_start_reply.clear();
        }
        if (dap_cancel(st, 0, 7) != 0) {
            // No connection left to cancel through: nothing more can complete.
            st->read_count = 0;
            st->read_base = 0;
            return 0;
        }
    }
    for (int i = 0; i < reads; ++i)
        if (g_completions[i] != 1)
            std::abort();
    if (st->read_count != 0 || st->delivering != 0)
        std::abort();
    return 0;
}
