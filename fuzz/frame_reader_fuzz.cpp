// Feeds arbitrary bytes, as an AI server could send them, to the stream client's frame reader:
// headers of every shape, bodies cut anywhere, replies to the open command of any content.
// Build with clang: -DVIDEOA_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ (the build then instruments the
// whole plug-in code, so that the fuzzer sees into it). The seeds in frame_reader_corpus/ are
// real frames of the simulated AI server and frames no server should send
// (make_frame_reader_corpus.py writes them).
//
// Input: one byte that picks the size of the reads (byte % 61 + 1), then the stream.
//
// Findings: a crash, a leak, the receive buffer beyond its bound, or an outcome of the open
// command that differs from what a plain reading of the same stream gives (the reader lost its
// place in the stream).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asio.hpp>

#include "stream/frame_format.h"
#include "stream/zyl_client.h"

namespace {

/** The open status that the replies of the stream leave, read frame by frame in one piece. */
int expectedOpenStatus(const uint8_t* data, size_t size)
{
    int status = 0;
    size_t at = 0;
    while (size - at >= sizeof(FrameHeader))
    {
        FrameHeader header;
        std::memcpy(&header, data + at, sizeof(header));
        at += sizeof(header);
        const size_t length = header.length > 0 ? (size_t) header.length : 0;
        if (length > size - at)
            break; //< the body never came whole
        if (isValidFrameHeader(header) && header.type == kResultFrame)
        {
            try
            {
                const OpenReply answer = readOpenReply(parseBodyJson(data + at, length));
                // Without an agent an opened channel changes nothing of the client.
                if (answer.kind == OpenReply::Kind::refused
                    || answer.kind == OpenReply::Kind::unreadable)
                {
                    status = answer.openStatus;
                }
            }
            catch (const nlohmann::json::exception&)
            {
            }
        }
        at += length; //< an invalid header's body is dropped whole, a valid one handled
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The client logs every refusal, bad reply and its own end; keep the fuzzer's output clean
    // and its time for the reading.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    static asio::io_context io;
    // A client of its own per input, as every connection has: each input starts from a fresh
    // reader and a small receive buffer, so that a crash found reproduces from its input alone.
    // Without an agent it reads and classifies every frame but passes nothing on.
    zyl_client client(io, /*deviceAgent*/ nullptr, /*engine*/ nullptr);

    // The first byte picks the size of the pieces, so that bodies and headers are cut anywhere.
    const size_t piece = (size_t) (data[0] % 61) + 1;
    for (size_t at = 1; at < size; at += piece)
        client.feed(data + at, std::min(piece, size - at));

    if (client.rxBufferSize() > zyl_client::kMaxRxBufferSize)
        abort();
    if (client.m_open_status != expectedOpenStatus(data + 1, size - 1))
        abort();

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
