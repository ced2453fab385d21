// Random scripts through the Mox evaluator on the sandbox state (mox_sandbox.h): every
// run ends through the interpreter's own interrupt path.
#include "fuzz/mox_sandbox.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    mox_state_t *st = mox_sandbox::new_state();
    std::string text(reinterpret_cast<const char *>(data), size);
    mox_sandbox::run(st, text.data(), text.size());
    return 0;
}
