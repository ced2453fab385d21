// Fuzz target of the main prolog's readers of probe-server output. An interpreter with
// pltool's directories and the main prolog loaded (no server) hands each input, as the
// text a server script returned, to the name = value reader, the section split, the
// probe status record builder and the probe count's line rule. That text comes from a
// peer: it must never run as code, nothing may crash, and the counted errors stay few.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mox/mox.h"
#include "mox_sandbox.h"
#include "pltool_exe/frame.h"
#include "pltool_exe/options.h"

extern const char pltool_prolog[];
extern const unsigned long pltool_prolog_size;

namespace {

mox_state_t* g_state = nullptr;

// Stands in for every command that would run something outside the interpreter.
mox_value_t* ran_code(mox_value_t*, mox_state_t*)
{
    std::fprintf(stderr, "server text ran a system command\n");
    std::abort();
}

const char SCRIPT[] =
    "set fz_dir eqtext_todir fuzz_text!\n"
    "set fz_sections _fns.sections \"\\n\\n\" fuzz_text!\n"
    "set fz_records _fns.statusrecords fz_sections!\n"
    "set fz_count _fns.countfromtext fuzz_text!\n"
    "if (fz_count != NULL and (typeof fz_count!) != type_int) {fz_bad!} {NULL}!\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_state = mox_sandbox::new_state();
    pltool_options_t opts{};
    int count = 0;
    const pltool_module_t* modules = pltool_modules(&count);
    for (int i = 0; i < count; ++i)
        if (modules[i].register_fn)
            modules[i].register_fn(g_state, &opts);
    if (run_prolog(g_state, "prolog", nullptr, pltool_prolog, pltool_prolog_size, nullptr) != 0) {
        std::fprintf(stderr, "the main prolog did not load\n");
        std::abort();
    }
    mox_dir_t* root = mox_state_root(g_state);
    if (auto* sys = reinterpret_cast<mox_dir_t*>(mox_dir_get(root, "sys"))) {
        mox_add_fn(sys, "run", "<line> - refused", ran_code, 1);
        mox_add_fn(sys, "runrc", "<command> - refused", ran_code, 1);
    }
    mox_add_fn(root, "fz_bad", "- a count that is not an integer", ran_code, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    mox_dir_t* root = mox_state_root(g_state);
    mox_dir_set(root, "fuzz_text", mox_string_new(data, size));
    int before = g_state->errors;
    // As the sandbox's run, but the state outlives the input: it is the collector's root.
    itimerspec its{};
    its.it_value.tv_nsec = 50 * 1000 * 1000;
    timer_settime(mox_sandbox::g_timer, 0, &its, nullptr);
    mox_run_loop(g_state, mox_source_text_copy("fuzz", SCRIPT, sizeof SCRIPT - 1), nullptr, nullptr, true, true);
    itimerspec off{};
    timer_settime(mox_sandbox::g_timer, 0, &off, nullptr);
    mox_gc(&g_state->hdr);
    if (g_state->errors - before > 8) {
        std::fprintf(stderr, "server text caused %d counted errors\n", g_state->errors - before);
        std::abort();
    }
    return 0;
}
