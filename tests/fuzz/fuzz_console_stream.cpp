// The console's line reader fed a byte stream cut at fuzzed segment boundaries: the lines that
// come out must not depend on where the stream was cut, and none is longer than the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "source/pellowserv/server_lines.h"

namespace {

std::vector<Server_LineReader::Event> Drain(Server_LineReader& r, std::size_t max) {
    std::vector<Server_LineReader::Event> out;
    Server_LineReader::Event e;
    while (r.Next(&e)) {
        if (e.kind == Server_LineReader::Kind::Line && e.text.size() > max)
            __builtin_trap();
        out.push_back(e);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool telnet = in.ConsumeBool();
    const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(1, 600);
    std::vector<std::size_t> cuts;
    for (int i = in.ConsumeIntegralInRange<int>(0, 16); i > 0; --i)
        cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string stream = in.ConsumeRemainingBytesAsString();

    Server_LineReader whole(max, telnet);
    whole.Feed(stream.data(), stream.size());
    const auto expected = Drain(whole, max);

    Server_LineReader pieces(max, telnet);
    std::vector<Server_LineReader::Event> got;
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
        std::size_t n = cuts.empty() ? 1 : cuts[k % cuts.size()];
        if (n == 0) {
            pieces.Feed(stream.data() + at, 0);  // an empty read changes nothing
            n = 1;
        }
        if (n > stream.size() - at) n = stream.size() - at;
        pieces.Feed(stream.data() + at, n);
        at += n;
        for (auto& e : Drain(pieces, max)) got.push_back(e);
    }
    {
        if (got.size() != expected.size())
            __builtin_trap();
        for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i].kind != expected[i].kind || got[i].text != expected[i].text)
                __builtin_trap();
    }
    return 0;
}
