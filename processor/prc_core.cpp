// The registration of the core family the processor chain forwards to (see prc_core.h).
#include "processor/prc_core.h"

namespace {
const Prc_core* g_core = nullptr;
}  // namespace

Prc_reg_file::~Prc_reg_file() = default;
Prc_core::~Prc_core() = default;

void prc_core_register(const Prc_core* core) { g_core = core; }

const Prc_core* prc_core_registered() { return g_core; }
