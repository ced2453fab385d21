// Random input through the Mox command reader. An input starting with 0x01 is instead
// split at its first NUL into an access text and a connect address, parsed without
// making a socket. One starting with 0x02 is a file search: a list separator, a buffer
// size, then a search path and a name (split at the first NUL), searched from an empty
// temporary folder into a buffer of exactly that size.
#include "mox/mox.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void path_search(const uint8_t *data, size_t size)
{
    static std::string folder;
    static bool in_empty_folder = [] {
        const char *base = getenv("TMPDIR");
        folder = std::string(base && *base ? base : "/tmp") + "/fuzz_mox_path_XXXXXX";
        if (!mkdtemp(folder.data()))
            return false;
        atexit([] { rmdir(folder.c_str()); });
        return chdir(folder.c_str()) == 0;
    }();
    if (!in_empty_folder || size < 3)
        return;
    char list_sep = static_cast<char>(data[1]);
    std::vector<char> buf(data[2]);
    std::string rest(reinterpret_cast<const char *>(data + 3), size - 3);
    size_t nul = rest.find('\0');
    std::string path = rest.substr(0, nul);
    std::string name = nul == std::string::npos ? "" : rest.substr(nul + 1);
    name = name.substr(0, name.find('\0'));
    // Every name tried stays inside the empty folder: no other folders, no way up.
    if (list_sep == '/' || list_sep == '\0')
        list_sep = ':';
    for (const std::string &s : {path, name})
        if (s.find('/') != std::string::npos || s.find("..") != std::string::npos)
            return;
    bool found = mox_path_find(path.c_str(), name.c_str(), list_sep, '/', buf.data(), buf.size());
    if (found && strnlen(buf.data(), buf.size()) >= buf.size())
        abort();  // a found name always fits with its NUL
    if (!found && !buf.empty() && buf[0] != '\0')
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = [] {
        mox_types_init();
        return true;
    }();
    (void)init;
    if (size && data[0] == 0x01) {
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        size_t nul = rest.find('\0');
        std::string access = rest.substr(0, nul);
        std::string address = nul == std::string::npos ? "" : rest.substr(nul + 1);
        const char *c = access.c_str();
        uint8_t r, w;
        mox_parse_access(&c, &r, &w);
        uint32_t a4;
        uint8_t a6[16];
        int64_t port;
        // Names would be host lookups: only numeric forms go through.
        if (address.find_first_not_of("0123456789.:[]abcdefABCDEF-+ x") == std::string::npos) {
            mox_socket_destination(address.c_str(), AF_INET, &a4, a6, &port);
            mox_socket_destination(address.c_str(), AF_INET6, &a4, a6, &port);
        }
        c = access.c_str();
        int fam, type, proto;
        mox_socket_protocol(&c, &fam, &type, &proto);
        return 0;
    }
    if (size && data[0] == 0x02) {
        path_search(data, size);
        return 0;
    }
    mox_reader_t r;
    mox_reader_init(&r);
    mox_input_push(&r.input, mox_source_text_copy("fuzz", reinterpret_cast<const char *>(data), size));
    mox_sink_t sink;
    mox_sink_buffer_init(&sink);
    size_t total = 0;
    while (!r.ended) {
        mox_read_command(&r, &sink);
        const char *t;
        size_t n;
        mox_sink_buffer_text(&sink, &t, &n);
        total += n;
        if (total > size)
            abort();  // the reader never makes text out of nothing
        mox_sink_buffer_release(&sink);
    }
    mox_input_drop_all(&r);
    return 0;
}
