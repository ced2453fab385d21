// Fuzz target of the `pl` request commands' reply decoders. The input is one reply as the
// decoder sees it: a byte picking the decoder, the status (0, a trace status or any
// other), the five result words, the decoder's parameter (the byte count asked for, the
// expected DAP_Info length) and the payload that arrived. Whatever the words claim, the
// decoders read only the payload; the values they make are freed after each input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mox/mox.h"
#include "pltool_exe/pl_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t HEAD = 1 + 1 + 20 + 4;
    if (size < HEAD || size > HEAD + RPC_PAYLOAD_MAX)
        return 0;
    const int kinds = PL_REPLY_TRANSFERS + 1;
    auto kind = static_cast<pl_reply_kind>(data[0] % kinds);
    static const int STATUSES[] = {0, 0, 0, 208, 209, 210, 5, 255};
    int status = STATUSES[data[1] % 8];
    rpc_results_t results;
    std::memcpy(results.r, data + 2, 20);
    std::int32_t param;
    std::memcpy(&param, data + 22, 4);
    const std::uint8_t* payload = data + HEAD;
    std::size_t len = size - HEAD;

    mox_types_init();
    mox_value_t* v = pl_decode_reply(kind, param, status, &results, len ? payload : nullptr, len);
    (void)v;
    mox_free_all();
    return 0;
}
