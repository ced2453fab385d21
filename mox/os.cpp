// os.cpp - the interpreter's thin operating-system layer: files on search paths, the
// running program's own file name, folder listings, error texts and the dynamic loader.
// The `sys` commands (bi_sys.cpp) and hosts reach the system only through it.
#include "mox/os_internal.h"

#include "common/path_util.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True when the file opens for reading. Non-blocking, so that a FIFO without a writer
// on a search path does not stop the interpreter. A FIFO is not opened at all: an open,
// even one closed at once, lets a writer waiting for its reader go on and hand its text
// to it, leaving none for the open that then reads the file. Its permission is the answer.
bool opens_for_reading(const char *name)
{
    struct stat sb;
    if (stat(name, &sb) == 0 && S_ISFIFO(sb.st_mode))
        return access(name, R_OK) == 0;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool has_slash(const char *name) { return strchr(name, '/') != nullptr; }

}  // namespace

extern "C" bool mox_path_find(const char *path, const char *name, char list_sep, char dir_sep, char *buf,
                              size_t size)
{
    if (!name || !buf || size == 0)
        return false;
    size_t name_len = strlen(name);
    const char *p = path;
    for (;;) {
        const char *end = p ? strchr(p, list_sep) : nullptr;
        size_t elem_len = !p ? 0 : end ? static_cast<size_t>(end - p) : strlen(p);
        // element, separator, name and the terminating NUL must fit
        size_t need = elem_len ? elem_len + 1 + name_len + 1 : name_len + 1;
        if (need <= size) {
            if (elem_len) {
                memcpy(buf, p, elem_len);
                buf[elem_len] = dir_sep;
                memcpy(buf + elem_len + 1, name, name_len + 1);
            } else {
                memcpy(buf, name, name_len + 1);
            }
            if (opens_for_reading(buf))
                return true;
        }
        if (!end)
            break;
        p = end + 1;
    }
    buf[0] = '\0';
    return false;
}

extern "C" bool mox_path_find_file(const char *path, const char *name, char *buf, size_t size)
{
    return mox_path_find(path, name, ':', '/', buf, size);
}

extern "C" const char *mox_exe_path(char *buf, size_t size)
{
    if (!buf || size == 0) {
        errno = ERANGE;
        return nullptr;
    }
    return exe_path(buf, size) < 0 ? nullptr : buf;
}

extern "C" const char *mox_exe_dir_file(char *buf, size_t size, const char *name)
{
    if (!buf || size == 0 || !name)
        return nullptr;
    char exe[PATH_MAX];
    if (exe_path(exe, sizeof exe) < 0)
        return nullptr;
    std::string out;
    if (const char *slash = strrchr(exe, '/'))
        out.assign(exe, static_cast<size_t>(slash - exe) + 1);
    out += name;
    if (out.size() >= size) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

extern "C" bool mox_dir_list(const char *dir_name, mox_dir_visit_fn visit, void *data)
{
    if (!dir_name || !*dir_name) {
        printf("%s: bad directory name ''\n", mox_codeid());
        fflush(stdout);
        return false;
    }
    std::string dir(dir_name);
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    DIR *d = opendir(dir.c_str());
    if (!d) {
        int err = errno;
        printf("%s: can't open '%s' as a directory - %s (rc %d)\n", mox_codeid(), dir.c_str(), strerror(err), err);
        fflush(stdout);
        return false;
    }
    const std::string prefix = dir == "/" ? dir : dir + "/";
    while (struct dirent *e = readdir(d)) {
        std::string full = prefix + e->d_name;
        // A full name the system cannot take is left out rather than cut.
        if (full.size() >= PATH_MAX)
            continue;
        struct stat st;
        bool ok = lstat(full.c_str(), &st) == 0;
        if (visit && !visit(data, e->d_name, full.c_str(), ok, ok && S_ISDIR(st.st_mode)))
            break;
    }
    closedir(d);
    return true;
}

extern "C" int mox_os_errno(void) { return errno; }
extern "C" const char *mox_os_strerror(int err) { return strerror(err); }

// Every symbol is bound at the open: a library missing one fails here with the loader's
// text instead of ending the process at its first call.
extern "C" void *mox_lib_open(const char *file_name) { return file_name ? dlopen(file_name, RTLD_NOW) : nullptr; }
extern "C" int mox_lib_close(void *handle) { return handle ? dlclose(handle) : -1; }
extern "C" void *mox_lib_sym(void *handle, const char *symbol) { return handle && symbol ? dlsym(handle, symbol) : nullptr; }

extern "C" const char *mox_lib_error(void)
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}

extern "C" int mox_os_init(void) { return 1; }
extern "C" void mox_os_end(void) {}

// ---------------------------------------------------------------------------------------
// Library lookup: bare names come from named folders only, never from the loader's own
// search (LD_LIBRARY_PATH, system folders).

bool mox::lib_locate(const char *name, std::string *found, std::string *tried)
{
    if (has_slash(name)) {
        *found = name;
        return true;
    }
    std::string var;
    for (const char *c = mox_codeid(); *c; ++c)
        var += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    var += "_PATH";
    std::string folders;
    if (const char *list = getenv(var.c_str()))
        folders = list;
    char buf[PATH_MAX];
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        std::string elem = folders.substr(start, end - start);
        start = end + 1;
        // an empty element would mean the working folder: not a named folder
        if (elem.empty())
            continue;
        if (!tried->empty())
            *tried += ":";
        *tried += elem;
        if (mox_path_find(elem.c_str(), name, ':', '/', buf, sizeof buf)) {
            *found = buf;
            return true;
        }
    }
    char exe[PATH_MAX];
    if (exe_dir(exe, sizeof exe) > 0) {
        if (!tried->empty())
            *tried += ":";
        *tried += exe;
        if (mox_path_find(exe, name, ':', '/', buf, sizeof buf)) {
            *found = buf;
            return true;
        }
    }
    return false;
}

void *mox::lib_open_named(mox_state_t *st, const char *name)
{
    std::string found, tried;
    if (!lib_locate(name, &found, &tried)) {
        mox_report_count(st, "can't find library '%s' on %s\n", name, tried.c_str());
        return nullptr;
    }
    void *h = mox_lib_open(found.c_str());
    if (!h)
        mox_report_count(st, "can't open library '%s' - %s\n", name, mox_lib_error());
    return h;
}

// ---------------------------------------------------------------------------------------
// Library records

extern "C" bool mox_library_init(mox_library_t *lib, const char *path, const char *name)
{
    if (!lib)
        return false;
    lib->file[0] = '\0';
    lib->handle = nullptr;
    lib->symbols = nullptr;
    if (!name || strlen(name) > MOX_LIBRARY_NAME_MAX)
        return false;
    std::string file = std::string(name) + ".so";
    if (path)
        return mox_path_find_file(path, file.c_str(), lib->file, sizeof lib->file);
    memcpy(lib->file, file.c_str(), file.size() + 1);
    return true;
}

extern "C" bool mox_library_open(mox_library_t *lib)
{
    if (!lib || !lib->file[0])
        return false;
    if (lib->handle)
        return true;
    std::string found, tried;
    if (!mox::lib_locate(lib->file, &found, &tried))
        return false;
    lib->handle = mox_lib_open(found.c_str());
    return lib->handle != nullptr;
}

extern "C" bool mox_library_close(mox_library_t *lib)
{
    if (!lib || !lib->handle)
        return false;
    if (mox_lib_close(lib->handle) != 0)
        return false;  // still loaded: the handle stays usable
    lib->handle = nullptr;
    mox_library_forget(lib);  // the addresses died with the library
    return true;
}

extern "C" void *mox_library_sym(mox_library_t *lib, mox_library_symbol_t *node, const char *symbol)
{
    if (!lib || !node || !symbol)
        return nullptr;
    if (node->looked_up)
        return node->address;
    if (!lib->handle)
        return nullptr;
    node->name = symbol;
    node->address = mox_lib_sym(lib->handle, symbol);
    node->looked_up = 1;
    node->next = lib->symbols;
    lib->symbols = node;
    return node->address;
}

extern "C" void mox_library_forget(mox_library_t *lib)
{
    if (!lib)
        return;
    for (mox_library_symbol_t *n = lib->symbols; n;) {
        mox_library_symbol_t *next = n->next;
        n->address = nullptr;
        n->looked_up = 0;
        n->next = nullptr;
        n = next;
    }
    lib->symbols = nullptr;
}
