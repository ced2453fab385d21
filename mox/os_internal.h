// os_internal.h - the library lookup that `sys.lib.load`, `sys.lib.extend` and the
// library records share (os.cpp): bare names come only from named folders.
#pragma once

#include "mox/mox_internal.h"

#include <string>

namespace mox {

// A name holding "/" stands as given; a bare name is looked for in the folders of
// <CODEID>_PATH in order, then in the running program's folder. `tried` lists the folders
// looked in (":"-separated).
bool lib_locate(const char *name, std::string *found, std::string *tried);

// Opens the library lib_locate finds with every symbol bound; null after the counted
// report "can't find library ..." or "can't open library ...".
void *lib_open_named(mox_state_t *st, const char *name);

}  // namespace mox
