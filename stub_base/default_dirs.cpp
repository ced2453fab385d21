// The default entries of the two directory lists held by the configuration record: the
// flash-driver directory (*_FLASHDIR or <exe dir>/Flash) and the part-description
// directory (the executable's own directory), and the --flash-dir / -x rules. Also the
// build constants that tell qorstub and dbgtool apart.
#include <cstdlib>
#include <cstring>

#include "stub_base/options.h"

stub_build_t stub_build = {OP_GDB_SERVER, "QORSTUB_OPTS", "QORSTUB_FLASHDIR"};

Gdb_remote::~Gdb_remote() {
    delete flash_dirs;
    delete part_dirs;
    std::free(default_part_dir);
}

void Gdb_remote::CreateDirLists() {
    delete flash_dirs;
    delete part_dirs;
    flash_dirs = new_dir_path('/', ':', 16);
    part_dirs = new_dir_path('/', ':', 16);
}

void Gdb_remote::AddDefaultFlashDir() {
    if (flash_dirs == nullptr) return;
    const char* env = stub_build.flashdir_env != nullptr ? std::getenv(stub_build.flashdir_env)
                                                         : nullptr;
    if (env != nullptr && env[0] != '\0') {
        flash_dirs->AddDir(env);
        return;
    }
    exe_flash_dir(flash_dirs);
}

bool Gdb_remote::AddFlashDir(const char* text) {
    if (text == nullptr || flash_dirs == nullptr) return false;
    if (text[0] == '\0') {
        AddDefaultFlashDir();
        return true;
    }
    flash_dirs->AddDir(text);
    return false;
}

void Gdb_remote::AddDefaultPartDir() {
    if (part_dirs == nullptr) return;
    if (default_part_dir == nullptr) default_part_dir = env_or_exe_dir(nullptr, nullptr, true);
    if (default_part_dir != nullptr && default_part_dir[0] != '\0')
        part_dirs->AddDir(default_part_dir);
}

bool Gdb_remote::AddPartDir(const char* text) {
    if (text == nullptr || part_dirs == nullptr) return false;
    if (text[0] == '\0') {
        AddDefaultPartDir();
        return true;
    }
    part_dirs->AddDir(text);
    return false;
}
