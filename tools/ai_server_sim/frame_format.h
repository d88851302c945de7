// The stream connection's framing as the AI server sees it: a 24-byte little-endian header
// (magic, type, body length, 8 reserved bytes) followed by the body.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ai_server_sim {

constexpr uint64_t kFrameMagic = 0x99AABBCC11223344ull;
constexpr size_t kFrameHeaderSize = 24;
constexpr int32_t kMaxFrameBody = 4194304; //< 4 MiB; one byte more is an invalid header
constexpr size_t kVideoHeaderSize = 56;

enum FrameType: int32_t
{
    kCommandFrame = 0,
    kResultFrame = 1,
    kVideoFrame = 2,
    kMetadataFrame = 3,
};

inline void putLe(char* out, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline uint64_t getLe(const char* in, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

struct ParsedHeader
{
    uint64_t magic = 0;
    int32_t type = 0;
    int32_t length = 0;

    bool magicOk() const { return magic == kFrameMagic; }
    bool valid() const
    {
        return magicOk() && type >= 0 && type <= 5 && length >= 0 && length <= kMaxFrameBody;
    }
};

inline ParsedHeader parseHeader(const char* h)
{
    ParsedHeader p;
    p.magic = getLe(h, 8);
    p.type = static_cast<int32_t>(static_cast<uint32_t>(getLe(h + 8, 4)));
    p.length = static_cast<int32_t>(static_cast<uint32_t>(getLe(h + 12, 4)));
    return p;
}

inline std::string encodeHeader(uint64_t magic, int32_t type, int32_t length)
{
    std::string h(kFrameHeaderSize, '\0');
    putLe(h.data(), magic, 8);
    putLe(h.data() + 8, static_cast<uint32_t>(type), 4);
    putLe(h.data() + 12, static_cast<uint32_t>(length), 4);
    return h;
}

// A whole frame with a correct header for the body.
inline std::string encodeFrame(int32_t type, std::string_view body)
{
    std::string f = encodeHeader(kFrameMagic, type, static_cast<int32_t>(body.size()));
    f.append(body.data(), body.size());
    return f;
}

// The head of a video frame body.
struct VideoHeader
{
    std::string codec;
    int32_t width = 0;
    int32_t height = 0;
    int32_t dataSize = 0;
    uint32_t flags = 0;
    int64_t timestampUs = 0;
};

inline VideoHeader parseVideoHeader(const char* b)
{
    VideoHeader v;
    size_t n = 0;
    while (n < 32 && b[n] != '\0')
        ++n;
    v.codec.assign(b, n);
    v.width = static_cast<int32_t>(static_cast<uint32_t>(getLe(b + 32, 4)));
    v.height = static_cast<int32_t>(static_cast<uint32_t>(getLe(b + 36, 4)));
    v.dataSize = static_cast<int32_t>(static_cast<uint32_t>(getLe(b + 40, 4)));
    v.flags = static_cast<uint32_t>(getLe(b + 44, 4));
    v.timestampUs = static_cast<int64_t>(getLe(b + 48, 8));
    return v;
}

} // namespace ai_server_sim
