// Ordered search-directory lists: the flash-driver and part-description directories that
// options and start-up fill, and the file search over them that the flash programmer and
// the part-description reader use.
#pragma once
#include <cstddef>
#include <cstdio>

#include "stub_base/stub_log.h"

class DirPath {
public:
    typedef bool (*dir_fn_t)(const char* dir, std::size_t length, void* context);

    virtual ~DirPath() {}
    // Trace of every search: plain fprintf on the stream when set, else the print hook on
    // stderr; only while a prefix is set.
    virtual void SetTrace(FILE* trace, const char* prefix) = 0;
    // Drops every entry; a cleared list accepts no further entries.
    virtual void Clear() = 0;
    virtual bool IsEmpty() = 0;
    // Appends one entry referring to the caller's text (not copied); false when full.
    virtual bool AddDir(const char* text, std::size_t length) = 0;
    virtual bool AddDir(const char* text) = 0;
    // Splits at the list separator and adds each piece; stops at the first refused one.
    virtual bool AddList(const char* text) = 0;
    virtual bool ForEach(dir_fn_t fn, void* context) = 0;
    // prefix, directory, suffix ("\n" when null) per entry, separator between entries.
    virtual bool Print(print_fn_t print, FILE* stream, const char* prefix, const char* suffix,
                       const char* separator) = 0;
    // Appends the same text to buf (which holds a terminated text); the whole text stays
    // within size bytes: a text that does not fit is cut there and the result is false.
    virtual bool Format(char* buf, std::size_t size, const char* prefix, const char* suffix,
                        const char* separator) = 0;
    virtual FILE* OpenFile(const char* name, const char* mode) = 0;
    // Opens name (plus ext) in the first directory that has it; path receives the path.
    // *needed: the largest length any tried path needed (name length + 1 for a name with
    // a directory part). ENOMEM in errno when nothing opened and a path did not fit.
    virtual FILE* FindOpen(char* path, std::size_t size, std::size_t* needed, const char* name,
                           const char* ext, const char* mode) = 0;
    // As FindOpen, closing the file: the path length, 0 when not found, or the needed
    // length when a directory tried did not fit the buffer.
    virtual std::size_t FindPath(char* path, std::size_t size, const char* name,
                                 const char* mode) = 0;
};

class DirPath_Impl : public DirPath {
public:
    struct Entry {
        const char* text;
        std::size_t length;
    };

    DirPath_Impl(char dir_sep, char list_sep, int capacity);
    ~DirPath_Impl() override;

    void SetTrace(FILE* trace, const char* prefix) override;
    void Clear() override;
    bool IsEmpty() override;
    bool AddDir(const char* text, std::size_t length) override;
    bool AddDir(const char* text) override;
    bool AddList(const char* text) override;
    bool ForEach(dir_fn_t fn, void* context) override;
    bool Print(print_fn_t print, FILE* stream, const char* prefix, const char* suffix,
               const char* separator) override;
    bool Format(char* buf, std::size_t size, const char* prefix, const char* suffix,
                const char* separator) override;
    FILE* OpenFile(const char* name, const char* mode) override;
    FILE* FindOpen(char* path, std::size_t size, std::size_t* needed, const char* name,
                   const char* ext, const char* mode) override;
    std::size_t FindPath(char* path, std::size_t size, const char* name,
                         const char* mode) override;

    Entry* entries;
    int count;
    int capacity;
    char dir_sep;
    char list_sep;
    FILE* trace_stream;
    const char* trace_prefix;
};

DirPath* new_dir_path(char dir_sep, char list_sep, int capacity);

// A canonical directory as a new heap text (free with free()): the value of the first
// variable that is set, else (with use_exe) the running executable's directory, else ".";
// made absolute with realpath and '\\' turned into '/'.
char* env_or_exe_dir(const char* var1, const char* var2, bool use_exe);

// <directory of the executable>/Flash, built in a process-wide 1024-byte buffer; null
// when the executable's path cannot be read or does not fit.
const char* exe_flash_dir_text();
// Adds that directory to the flash-driver list; nothing when it cannot be built.
bool exe_flash_dir(DirPath* flash_dirs);
