// Fuzz target of pltool's option scan: the input is split at NUL bytes into an argument
// vector (at most 200 words; a leading byte picks words from the option vocabulary so
// that options, "--" and missing values come up often). The scan must keep within argv
// and the 64 slots of the option record, and leave a consistent record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pltool_exe/options.h"

namespace {

const char* const VOCABULARY[] = {"-h", "--help", "--version", "-q", "--quiet", "-v", "--verbose",
                                  "-e", "--echo", "-ne", "--ne", "--noecho", "-np", "--np",
                                  "--noprolog", "-c", "--commandline", "-f", "--file", "--cmd",
                                  "--", "-x", ",", "word"};
constexpr std::size_t VOCABULARY_SIZE = sizeof VOCABULARY / sizeof VOCABULARY[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"pltool"};
    std::string current;
    for (std::size_t i = 0; i < size && words.size() < 200; ++i) {
        std::uint8_t b = data[i];
        if (b == 0) {
            words.push_back(current);
            current.clear();
        } else if (b >= 0xE0) {
            words.push_back(VOCABULARY[(b - 0xE0) % VOCABULARY_SIZE]);
        } else {
            current.push_back(static_cast<char>(b));
        }
    }
    if (!current.empty())
        words.push_back(current);
    // Exactly as many pointers as words: a read past the end is caught.
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    auto* heap = static_cast<const char**>(std::malloc(argv.size() * sizeof(const char*)));
    std::memcpy(heap, argv.data(), argv.size() * sizeof(const char*));

    pltool_options_t opts;
    pltool_options_scan(static_cast<int>(argv.size()), heap, &opts);
    if (opts.remaining_count < 1 || opts.remaining_count > PLTOOL_MAX_REMAINING)
        std::abort();
    for (int i = 0; i < opts.remaining_count; ++i)
        if (!opts.remaining[i])
            std::abort();
    std::free(heap);
    return 0;
}
