// Feeds arbitrary bytes, as an AI server could send them, to the stream client's frame reader:
// headers of every shape, bodies cut anywhere, replies to the open command of any content.
// Build with clang: -DVIDEOA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ (add
// -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined to guide it through the library).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <asio.hpp>

#include "stream/frame_format.h"
#include "stream/zyl_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    static asio::io_context io;
    // A client of its own per input, so that every input starts from a fresh reader. Without an
    // agent it reads and classifies every frame but passes nothing on.
    zyl_client client(io, /*deviceAgent*/ nullptr, /*engine*/ nullptr);

    // The first byte picks the size of the pieces, so that bodies and headers are cut anywhere.
    const size_t piece = (size_t) (data[0] % 61) + 1;
    for (size_t at = 1; at < size; at += piece)
        client.feed(data + at, std::min(piece, size - at));

    // The reply classification on its own, for texts that the reader's frames rarely reach.
    try
    {
        const auto reply = parseBodyJson(data + 1, size - 1);
        (void) readOpenReply(reply);
    }
    catch (const nlohmann::json::exception&)
    {
    }
    return 0;
}
