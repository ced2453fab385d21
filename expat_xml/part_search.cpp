// The search for a chip's directory entry and the chunked file reader every part file
// goes through. Part files come from users and vendors: every length is bounded here and
// every failure ends as a reader error with its line, never as a cut path or a crash.
#include "expat_xml/part_search.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>

#include "common/path_util.h"
#include "expat_xml/xml_base.h"
#include "expat_xml/xml_lookup.h"
#include "expat_xml/xme_chunk.h"
#include "stub_base/dir_path.h"
#include "stub_base/stub_log.h"

// Finds the description file that belongs to a chip and feeds XML files to a reader.
// find_directory_xml tries a few file names on the part directories. find_part_xml looks the part
// up in one given file or, without a path, walks the directories through scan_part_dir,
// scan_dir_part_files and lookup_part_in_file, which share one part_scan_t for the result and the
// stop flag. Both lookups read through parse_xml_file, which splices included files into the byte
// stream. The file names they return belong to the reader's records, so they are usable only while
// the reader keeps those.
void part_report(chip_part_data_t* chip, const char* text, int level, const char* fallback) {
    if (chip != nullptr && chip->report != nullptr)
        chip->report(text, level);
    else
        msg_print(stderr, fallback, text);
}

// ---- directory-file search --------------------------------------------------------------

bool find_directory_xml(chip_part_data_t* chip, char* buf, std::size_t size, const char* vendor) {
    if (buf == nullptr || size == 0) return false;
    buf[0] = 0;
    DirPath* dirs = chip->part_dirs;
    if (dirs == nullptr) return false;
    // The current directory is added to the chip's own list, so later searches over the same list
    // see it too.
    if (dirs->IsEmpty()) dirs->AddDir(".");
    struct candidate_t {
        const char* name;
        const char* ext;
        const char* found;
    };
    // The order is the priority: the chip's own file, then the vendor's directory file, then the
    // generic one. The first that opens ends the search.
    const candidate_t candidates[] = {
        {chip->part, ".xml", "Found chip XML file in %s"},
        {vendor != nullptr ? vendor : "", "_directory.xml", "Found vendor directory XML file in %s"},
        {"fmk_directory.xml", nullptr, "Found generic directory XML file in %s"},
    };
    for (const candidate_t& c : candidates) {
        if (c.name == nullptr || (c.name == chip->part && c.name[0] == 0)) continue;  // no part name
        std::size_t needed = 0;
        FILE* f = dirs->FindOpen(buf, size, &needed, c.name, c.ext, "r");
        if (f == nullptr) {
            // One that is there but unreadable is said so, with the system's reason, before
            // the search goes on to the next kind of file.
            const int why = errno;
            if (why != ENOENT && why != ENOMEM) {
                char msg[PART_MSG_SIZE];
                std::snprintf(msg, sizeof msg, "XML Error - can't open part file '%s%s': %s", c.name,
                              c.ext != nullptr ? c.ext : "", std::strerror(why));
                part_report(chip, msg, 0, "Nc: %s\n");
            }
            continue;
        }
        // Opening only proves that the file can be read; the caller gets its path in buf.
        std::fclose(f);
        char msg[PART_MSG_SIZE];
        std::snprintf(msg, sizeof msg, c.found, buf);
        part_report(chip, msg, 1, "Nc: %s\n");
        return true;
    }
    // A failed attempt may have left text in buf, and the caller must not take it for a path.
    buf[0] = 0;
    return false;
}

// ---- lookup -----------------------------------------------------------------------------

static void report_read_failure(chip_part_data_t* chip, XML_BaseParse* reader, const char* path) {
    char msg[PART_MSG_SIZE];
    int n = std::snprintf(msg, sizeof msg, "XML Error in lookup file %s on line %d: ", path,
                          reader->error_line);
    if (n < 0) n = 0;
    if (static_cast<std::size_t>(n) < sizeof msg) reader->FormatError(msg + n, sizeof msg - n);
    part_report(chip, msg, 0, "Nc: %s\n");
}

static void report_warning(chip_part_data_t* chip, XML_BaseParse* reader, const char* path) {
    if (!reader->warned) return;
    char msg[PART_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "XML Warning in %s: %s", path, reader->warning);
    part_report(chip, msg, 0, "Nc: %s\n");
}

// Board entries first, then chips, by name without regard to case; newest first.
static const char* lookup_by_name(XML_LookupParse* reader, const char* part) {
    // A board hides a chip of the same name. A matching entry without a file name returns null,
    // just as no match does.
    for (dir_board_t* b = reader->boards; b != nullptr; b = b->next)
        if (b->name != nullptr && strcasecmp(b->name, part) == 0) return b->xml_file;
    for (dir_chip_t* c = reader->chips; c != nullptr; c = c->next)
        if (c->name != nullptr && strcasecmp(c->name, part) == 0) return c->xml_file;
    return nullptr;
}

// True means stop the scan, not success: the answer may be a hit, an unreadable file or a missing
// part name. Only a hit sets scan->result.
bool lookup_part_in_file(part_scan_t* scan, const char* path) {
    chip_part_data_t* chip = scan->chip;
    XML_LookupParse* reader = scan->reader;
    if (!parse_xml_file(reader, path)) {
        report_read_failure(chip, reader, path);
        report_warning(chip, reader, path);
        scan->answered = true;
        return true;
    }
    if (chip->part != nullptr) {
        const char* hit = lookup_by_name(reader, chip->part);
        // No entry here, so the scan goes on; parsing the next file resets the reader first.
        if (hit == nullptr) return false;
        scan->result = hit;
        scan->answered = true;
        return true;
    }
    char msg[PART_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "XML parsing - no platform (-p) to lookup in %s", path);
    part_report(chip, msg, 0, "Nc: %s\n");
    // Without a part name no other file could give a match either, so the whole scan ends after
    // one message.
    scan->answered = true;
    return true;
}

// dir holds the directory with its separator, dir_len characters long, followed by space for room
// characters and a zero. Each file name is written into that space, so one buffer serves the whole
// directory. Entries come in readdir order, which is not sorted, and the first file that answers
// wins.
bool scan_dir_part_files(part_scan_t* scan, char* dir, std::size_t dir_len, std::size_t room) {
    DIR* d = opendir(dir);
    if (d == nullptr) return false;
    bool answered = false;
    while (!answered) {
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        // Both texts may stand anywhere in the name, so my_dir_part2.xml matches as well.
        if (std::strstr(e->d_name, "dir_part") == nullptr || std::strstr(e->d_name, ".xml") == nullptr)
            continue;
        std::size_t len = std::strlen(e->d_name);
        if (len > room) continue;  // does not fit the room for a file name
        std::memcpy(dir + dir_len, e->d_name, len + 1);
        answered = lookup_part_in_file(scan, dir);
        // Cuts the name off again so that dir is the bare directory for the next entry.
        if (!answered) dir[dir_len] = 0;
    }
    closedir(d);
    return answered;
}

bool scan_part_dir(const char* dir, std::size_t length, void* context) {
    auto* scan = static_cast<part_scan_t*>(context);
    constexpr std::size_t kNameRoom = 255;
    // The directory is given by pointer and length, so it is copied by length and not as a
    // zero-ended text.
    std::string buf(dir, length);
    char sep = '/';
    // A path with backslashes and no slash gets a backslash as its separator; all others get a
    // slash.
    if (buf.find('/') == std::string::npos && buf.find('\\') != std::string::npos) sep = '\\';
    if (buf.empty() || (buf.back() != '/' && buf.back() != '\\')) buf.push_back(sep);
    std::size_t dir_len = buf.size();
    // For /opt/parts, dir_len is 11 with the added slash and the buffer becomes 11 + 255 + 1 = 267
    // bytes. The zero fill ends the text at dir_len, so opendir sees only the directory.
    buf.resize(dir_len + kNameRoom + 1, '\0');
    scan_dir_part_files(scan, &buf[0], dir_len, kNameRoom);
    return !scan->answered;  // go on with the next directory until one answers
}

const char* find_part_xml(chip_part_data_t* chip, XML_LookupParse* reader, const char* path,
                          const char* vendor, bool auto_detect) {
    (void)vendor;  // the reader was made for the vendor
    if (path == nullptr) {
        part_scan_t scan{chip, reader, nullptr, false};
        if (chip->part_dirs != nullptr) chip->part_dirs->ForEach(scan_part_dir, &scan);
        if (scan.result != nullptr) {
            char msg[PART_MSG_SIZE];
            std::snprintf(msg, sizeof msg, "Found part description in XML file %s", scan.result);
            part_report(chip, msg, 1, "Nc: %s\n");
        }
        return scan.result;
    }
    const char* file = ExtractNameFromPath(path);
    // Only the file name is tested, so an .xml in a directory's name does not count.
    if (file == nullptr || (std::strstr(file, ".xme") == nullptr && std::strstr(file, ".xml") == nullptr))
        return nullptr;
    if (!path_is_regular_file(path)) return nullptr;
    // A trial open lets an unreadable file return null without a message, while one that opens but
    // does not parse is reported below.
    FILE* probe = std::fopen(path, "r");
    if (probe == nullptr) return nullptr;
    std::fclose(probe);

    if (!parse_xml_file(reader, path)) {
        report_read_failure(chip, reader, path);
        return nullptr;
    }
    report_warning(chip, reader, path);
    if (chip->part != nullptr) return lookup_by_name(reader, chip->part);

    // Without a part name, the first chip in the list marked as default supplies both the file and
    // the part name. The name is copied into the chip, so it does not depend on the reader.
    for (dir_chip_t* c = reader->chips; c != nullptr; c = c->next) {
        if (c->dflt != nullptr && strcasecmp(c->dflt, "true") == 0) {
            chip_part_data_set_part(chip, c->name);
            return c->xml_file;
        }
    }
    char msg[PART_MSG_SIZE];
    std::snprintf(msg, sizeof msg, "Cannot find '%s' in %s", "default chip", path);
    const char* next = auto_detect ? "Will try to auto-detect chip."
                                   : "Using minimal processor - cannot detect chip.";
    int level = auto_detect ? 0 : 1;
    // With auto-detection on and no reporter, both texts are dropped; without auto-detection they
    // go to stderr.
    for (const char* text : {static_cast<const char*>(msg), next}) {
        if (chip->report != nullptr)
            chip->report(text, level);
        else if (!auto_detect)
            msg_print(stderr, "Nc: %s\n", text);
    }
    return nullptr;
}

// ---- the file reader --------------------------------------------------------------------

namespace {

// The closing blank is part of the match, which makes 12 bytes; the size less one leaves out the
// terminating zero.
const char kInclude[] = "<xi:include ";
constexpr std::size_t kIncludeLen = sizeof kInclude - 1;

// Searches by length, so a zero byte in the chunk does not end the search early as it would with
// strstr.
const char* find_bytes(const char* hay, std::size_t n, const char* needle, std::size_t m) {
    return static_cast<const char*>(memmem(hay, n, needle, m));
}

const char* find_ci(const char* hay, std::size_t n, const char* needle) {
    std::size_t m = std::strlen(needle);
    // The bound keeps each comparison inside the n bytes; a needle longer than hay gives null.
    for (std::size_t i = 0; i + m <= n; i++)
        if (strncasecmp(hay + i, needle, m) == 0) return hay + i;
    return nullptr;
}

// Position of a "<" in the chunk's last bytes that starts a cut include tag, or n.
std::size_t partial_tag_at(const char* buf, std::size_t n) {
    // Only the last 11 bytes can hold a cut tag, since a full 12-byte start would already have
    // been found. A lone opening bracket as the last byte counts as well.
    std::size_t from = n > kIncludeLen ? n - (kIncludeLen - 1) : 0;
    for (std::size_t q = from; q < n; q++)
        if (buf[q] == '<' && std::memcmp(buf + q, kInclude, n - q) == 0) return q;
    return n;
}

struct reader_files_t {
    FILE* main = nullptr;
    FILE* inc = nullptr;
    // Closes whatever is still open on every return of parse_xml_file, so its error paths need no
    // closing of their own.
    ~reader_files_t() {
        if (inc != nullptr) std::fclose(inc);
        if (main != nullptr) std::fclose(main);
    }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Runs one whole document through expat in chunks, replacing each include element with the bytes
// of the named file. The parser therefore sees a single stream and the reader's handlers know
// nothing of includes. With a null path the parser is created and its handlers installed, but
// nothing is read.
bool parse_xml_file(XML_BaseParse* r, const char* path) {
    r->Reset();
    bool xme = false;
    if (path != nullptr) {
        std::size_t len = std::strlen(path);
        xme = len >= 4 && strcasecmp(path + len - 4, ".xme") == 0;
    }
    reader_files_t files;
    if (path != nullptr) {
        files.main = path_is_regular_file(path) ? std::fopen(path, "rb") : nullptr;
        if (files.main == nullptr) {
            r->SetErrorAt(-1, xme ? "Cannot open XME file for reading." : "Cannot open XML file for reading.",
                          nullptr);
            return false;
        }
    }
    // Enciphered files (and whatever they include) are deciphered chunk by chunk with
    // the part-file key; without a usable key the file is not read at all.
    xme_cipher_t cipher;
    if (xme && !cipher.Setup()) {
        r->SetErrorAt(-1, XME_KEY_ERROR, nullptr);
        return false;
    }
    // Points into the local cipher, which must live as long as the two sources that use it; null
    // stands for a plain file.
    const blowfish_ctx_t* ctx = xme ? &cipher.ctx : nullptr;
    r->xml = xml_expat.ParserCreate(nullptr);
    if (r->xml == nullptr) {
        r->SetErrorAt(0, "Cannot create parser - not enough memory.", nullptr);
        return false;
    }
    xml_expat.SetUserData(r->xml, r);
    if (!r->InstallHandlers()) {
        r->SetErrorAt(0, xme ? "No handlers to install for XME parsing." : "No handlers to install for XML parsing.",
                      nullptr);
        return false;
    }
    if (path == nullptr) return true;

    // The extra byte takes the zero written at buf[n] when a chunk is full.
    std::unique_ptr<char[]> chunk(new char[XML_CHUNK_SIZE + 1]);
    char* buf = chunk.get();
    char inc_path[PART_PATH_SIZE];
    inc_path[0] = 0;
    bool inc_prolog = false;  // still skipping the include file's leading blanks and <?...?>
    bool in_pi = false;       // inside a skipped <?...> that a chunk boundary cut
    // Each file has its own source state, so the main file resumes exactly where it stopped once
    // an include ends.
    xme_source_t main_src{files.main, ctx, 0};
    xme_source_t inc_src{nullptr, ctx, 0};

    // Each pass reads one chunk, from the include while one is open and otherwise from the main
    // file. An empty read ends the loop for the main file only; for an include it leads to the
    // close further down.
    for (;;) {
        FILE* cur = files.inc != nullptr ? files.inc : files.main;
        xme_source_t* src = cur == files.inc ? &inc_src : &main_src;
        bool full = false;
        std::size_t n = xme_read(src, buf, XML_CHUNK_SIZE, &full);
        if (cur == files.main && n == 0) break;
        buf[n] = 0;
        std::size_t start = 0;
        if (cur == files.inc) {
            // An XML declaration is allowed only at the very start of a document, so the include's
            // own must not reach the parser. Both flags live outside the loop because the prolog
            // can run over several chunks.
            while (inc_prolog && start < n) {
                if (in_pi) {
                    const char* gt = static_cast<const char*>(std::memchr(buf + start, '>', n - start));
                    if (gt == nullptr) {
                        start = n;
                    } else {
                        start = static_cast<std::size_t>(gt - buf) + 1;
                        in_pi = false;
                    }
                } else if (is_blank(buf[start])) {
                    start++;
                } else if (buf[start] == '<' && start + 1 < n && buf[start + 1] == '?') {
                    // Steps over the two opening bytes; the next turn then looks for the closing
                    // bracket.
                    in_pi = true;
                    start += 2;
                } else {
                    inc_prolog = false;
                }
            }
        }

        const char* hit = find_bytes(buf + start, n - start, kInclude, kIncludeLen);
        std::size_t p = hit != nullptr ? static_cast<std::size_t>(hit - buf) : n;
        const char* gt = nullptr;
        if (hit != nullptr)
            gt = static_cast<const char*>(std::memchr(buf + p + kIncludeLen, '>', n - p - kIncludeLen));
        // An include tag cut by the chunk's end: read again from its "<" in the next chunk.
        std::size_t give_back_at = n;
        // Bytes are given back only from a full chunk, as after a short one there is nothing more
        // to complete the tag. Were a chunk 1000 bytes and its last 8 the start of a tag,
        // give_back_at would be 992: 992 bytes are fed and 8 are read again. At 0 the next read
        // would bring the same bytes for ever, so the chunk is then used as it is.
        if (full) {
            if (hit == nullptr)
                give_back_at = partial_tag_at(buf + start, n - start) + start;
            else if (gt == nullptr && p > 0)
                give_back_at = p;
            if (give_back_at == 0) give_back_at = n;  // no progress possible
        }
        if (give_back_at < n) {
            if (give_back_at > start && !r->Feed(buf + start, static_cast<int>(give_back_at - start)))
                return false;
            if (!xme_give_back(src, n - give_back_at)) {
                r->SetError(cur == files.inc ? "Cannot open Xinclude file %s" : "Cannot open XML file for reading.",
                            cur == files.inc ? inc_path : nullptr);
                return false;
            }
            continue;
        }

        // The text before the element goes to the parser first, so that the included bytes land in
        // the element's place.
        if (p > start && !r->Feed(buf + start, static_cast<int>(p - start))) return false;

        if (hit == nullptr) {
            // A chunk that is not full marks the include's end. Setting the pointer to null
            // switches the next pass back to the main file and keeps the destructor from closing
            // it twice.
            if (cur == files.inc && !full) {
                std::fclose(files.inc);
                files.inc = nullptr;
            }
            continue;
        }
        // Includes go one level deep; an element inside an included file is an error even if its
        // own href is optional.
        if (cur == files.inc) {
            r->SetError("Attempt to Xinclude within Xinclude %s.", inc_path);
            return false;
        }

        // Examine the include element: from after its name to its first ">".
        const char* a = buf + p + kIncludeLen;
        const char* e = gt != nullptr ? gt : buf + n;
        std::string value;
        if (const char* h = find_ci(a, static_cast<std::size_t>(e - a), "href=")) {
            const char* v = h + 5;
            while (v < e && is_blank(*v)) v++;
            const char* end = e;
            // A quoted value runs to the matching quote, or to the element's end if there is none.
            // An unquoted one stops at a blank or slash, so href=a.xml/ gives a.xml.
            if (v < e && (*v == '"' || *v == '\'')) {
                char q = *v++;
                const char* close = static_cast<const char*>(std::memchr(v, q, static_cast<std::size_t>(e - v)));
                if (close != nullptr) end = close;
            } else {
                end = v;
                while (end < e && !is_blank(*end) && *end != '/') end++;
            }
            value.assign(v, static_cast<std::size_t>(end - v));
        }
        bool optional = false, from_url = false;
        // A leading question mark makes the include optional: ?extra.xml is looked for as
        // extra.xml and passed over if it cannot be opened. Once opened, errors in its content
        // still fail the read.
        if (!value.empty() && value[0] == '?') {
            optional = true;
            value.erase(0, 1);
        } else if (value.size() >= 5 && strncasecmp(value.c_str(), "file:", 5) == 0) {
            // Removes the 5 characters of the prefix, so file:/parts/a.xml becomes /parts/a.xml,
            // and the rest is used without the main file's directory.
            from_url = true;
            value.erase(0, 5);
        }

        // The rest of the chunk is read again after the include.
        std::size_t after = gt != nullptr ? static_cast<std::size_t>(gt - buf) + 1 : n;
        // This must happen before the include is read, because its chunks overwrite buf.
        if (after < n && !xme_give_back(&main_src, n - after)) {
            r->SetError("Cannot open XML file for reading.", nullptr);
            return false;
        }

        if (value.empty()) {
            if (optional) continue;
            r->SetError("Missing href in Xinclude", nullptr);
            return false;
        }
        std::string full_path;
        // A leading slash or backslash, or a colon in second place as in C:, marks a full path.
        if (from_url || value[0] == '/' || value[0] == '\\' || (value.size() > 1 && value[1] == ':')) {
            full_path = value;
        } else {
            // Other names are taken relative to the main file: /parts/cpu.xml with ram.xml gives
            // /parts/ram.xml. If path has no separator, the name is used as it stands.
            const char* sep = std::strrchr(path, '/');
            if (sep == nullptr) sep = std::strrchr(path, '\\');
            if (sep != nullptr) full_path.assign(path, static_cast<std::size_t>(sep - path) + 1);
            full_path += value;
        }
        // A path that does not fit (or holds a zero byte) would open another file.
        if (full_path.size() >= sizeof inc_path || full_path.find('\0') != std::string::npos) {
            if (optional) continue;
            r->SetError("Cannot open Xinclude file %s", value.c_str());
            return false;
        }
        std::memcpy(inc_path, full_path.c_str(), full_path.size() + 1);
        files.inc = path_is_regular_file(inc_path) ? std::fopen(inc_path, "rb") : nullptr;
        if (files.inc == nullptr) {
            if (optional) continue;
            r->SetError("Cannot open Xinclude file %s", inc_path);
            return false;
        }
        // The source and both prolog flags start afresh, so nothing carries over from an earlier
        // include.
        inc_src = xme_source_t{files.inc, ctx, 0};
        inc_prolog = true;
        in_pi = false;
    }
    // The end-of-document mark: a truncated or empty file fails here.
    if (!r->Feed(buf, 0)) return false;
    // Only the expat parser is released; the records gathered by the handlers stay in r, where the
    // lookups read them after success.
    xml_expat.ParserFree(r->xml);
    r->xml = nullptr;
    return true;
}
