#include "stream/frame_format.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/peer_json.h"

using nlohmann::json;

namespace {

constexpr size_t kItemAlignment = 16;

size_t roundUp(size_t size, size_t multiple)
{
    return (size + multiple - 1) / multiple * multiple;
}

/**
 * A JSON number (or boolean) as int, as the JSON library converts: integers are taken (wrapping
 * into 32 bits), fractions cut toward zero, booleans 0 or 1. A fraction beyond the int range,
 * which the library would leave undefined, saturates. Anything else throws the library's
 * type_error.
 */
int jsonToInt(const json& value)
{
    if (value.is_number_float())
    {
        const double d = value.get<double>();
        if (std::isnan(d))
            return 0;
        if (d >= (double) std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
        if (d <= (double) std::numeric_limits<int>::min())
            return std::numeric_limits<int>::min();
        return (int) d;
    }
    if (value.is_number_unsigned())
        return (int) (uint32_t) value.get<uint64_t>();
    if (value.is_number_integer())
        return (int) value.get<int64_t>();
    return value.get<int>(); //< booleans; every other type throws type_error
}

} // namespace

namespace {

/** An item in a block of size bytes (at least the header), its header filled. */
CTransferItem* newItem(int32_t type, int32_t length, size_t size)
{
    void* block = std::aligned_alloc(kItemAlignment, roundUp(size, kItemAlignment));
    if (!block)
        return nullptr;
    auto* item = new (block) CTransferItem();
    item->header.magic = kFrameMagic;
    item->header.type = type;
    item->header.length = length;
    std::memset(item->header.reserved, 0, sizeof(item->header.reserved));
    return item;
}

} // namespace

CTransferItem* allocTransferItem(int32_t type, int32_t length, size_t blockSize)
{
    if (length < 0)
        return nullptr;
    const size_t needed = sizeof(FrameHeader) + (size_t) length;
    return newItem(type, length, blockSize > needed ? blockSize : needed);
}

void freeTransferItem(CTransferItem* item)
{
    std::free(item);
}

bool isValidFrameHeader(const FrameHeader& header)
{
    return header.magic == kFrameMagic
        && header.type >= 0 && header.type <= kLastFrameType
        && header.length >= 0 && header.length <= kMaxFrameLength;
}

std::string openCommandText(const std::string& deviceId, const std::string& deviceName)
{
    json command = json::object();
    command["command"] = "zylopen2";
    command["deviceid"] = deviceId;
    command["devicename"] = deviceName;
    // The default object type keeps the keys sorted, which is the order the server expects.
    return command.dump(/*indent*/ -1, ' ', /*ensure_ascii*/ false, json::error_handler_t::replace);
}

CTransferItem* makeOpenCommand(const std::string& deviceId, const std::string& deviceName)
{
    const std::string text = openCommandText(deviceId, deviceName);
    if (text.size() + 1 > (size_t) std::numeric_limits<int32_t>::max())
        return nullptr;
    CTransferItem* item = allocTransferItem(kCommandFrame, (int32_t) (text.size() + 1));
    if (!item)
        return nullptr;
    std::memcpy(item->body(), text.data(), text.size());
    item->body()[text.size()] = '\0';
    return item;
}

size_t videoFrameBlockSize(int32_t dataSize)
{
    return ((size_t) dataSize + 87) & ~(size_t) 7;
}

namespace {

/**
 * A video frame's item with its frame and video headers filled, in a block of blockSize bytes
 * (at least the two headers); null when the frame cannot be described on the wire
 * (makeVideoFrameItem).
 */
CTransferItem* videoFrameWithHeads(const char* codec, int32_t width, int32_t height,
    int32_t dataSize, uint32_t flags, int64_t timestampUs, const void* data, size_t blockSize)
{
    if (dataSize < 0 || (dataSize > 0 && !data))
        return nullptr;
    if (dataSize > std::numeric_limits<int32_t>::max() - (int32_t) sizeof(VideoFrameHeader))
        return nullptr;
    const size_t codecLength = codec ? strnlen(codec, kMaxCodecNameLength + 1) : 0;
    if (codecLength > kMaxCodecNameLength)
        return nullptr;

    const int32_t length = dataSize + (int32_t) sizeof(VideoFrameHeader);
    CTransferItem* item = newItem(kVideoFrame, length, blockSize);
    if (!item)
        return nullptr;

    VideoFrameHeader video; //< zero-filled, so the codec field is zero behind its NUL
    if (codecLength > 0)
        std::memcpy(video.codec, codec, codecLength);
    video.width = width;
    video.height = height;
    video.dataSize = dataSize;
    video.flags = flags;
    video.timestampUs = timestampUs;
    std::memcpy(item->body(), &video, sizeof(video));
    return item;
}

} // namespace

CTransferItem* makeVideoFrameItem(const char* codec, int32_t width, int32_t height,
    int32_t dataSize, uint32_t flags, int64_t timestampUs, const void* data)
{
    CTransferItem* const item = videoFrameWithHeads(codec, width, height, dataSize, flags,
        timestampUs, data, videoFrameBlockSize(dataSize));
    if (item && dataSize > 0)
        std::memcpy(item->body() + sizeof(VideoFrameHeader), data, (size_t) dataSize);
    return item;
}

CTransferItem* makeVideoFrameHead(const char* codec, int32_t width, int32_t height,
    int32_t dataSize, uint32_t flags, int64_t timestampUs, const void* data)
{
    // The block ends where the data would begin.
    return videoFrameWithHeads(codec, width, height, dataSize, flags, timestampUs, data,
        kVideoFrameHeadSize);
}

json parseBodyJson(const unsigned char* body, size_t length,
    nx::vms_server_plugins::analytics::stub::BudgetReservation* reservation)
{
    const auto* text = reinterpret_cast<const char*>(body);
    const void* nul = std::memchr(text, '\0', length);
    const size_t textLength = nul ? (size_t) (static_cast<const char*>(nul) - text) : length;
    return nx::vms_server_plugins::analytics::stub::parsePeerFrameJson(
        text, text + textLength, reservation);
}

int refusalStatus(int errCode, const std::string& msg)
{
    switch (errCode)
    {
        case 1:
        case 3:
            return 2;
        case 2:
            return 3;
        case 4:
            return 4;
        default:
            return msg == "Unknown command" ? 5 : 0;
    }
}

OpenReply readOpenReply(const json& reply)
{
    OpenReply result;
    if (!reply.is_object())
        return result;
    const auto command = reply.find("command");
    if (command == reply.end() || !command->is_string() || command->get<std::string>() != "zylopen2")
        return result;

    try
    {
        const bool opened = reply.at("result").get<bool>();
        if (opened)
        {
            // Both are read before anything changes, so a bad port leaves the channel untouched.
            const int channel = jsonToInt(reply.at("zylch"));
            const int webPort = jsonToInt(reply.at("web_port"));
            result.kind = OpenReply::Kind::opened;
            result.channel = channel;
            result.webPort = webPort;
            return result;
        }

        result.resultFalse = true;
        const auto errMsg = reply.find("err_msg");
        result.errMsg = errMsg == reply.end()
            ? std::string("null")
            : errMsg->dump(-1, ' ', false, json::error_handler_t::replace);

        const auto errCodeIt = reply.find("err_code");
        const int errCode = errCodeIt == reply.end() ? 0 : jsonToInt(*errCodeIt);
        std::string msg;
        if (refusalStatus(errCode, "") == 0)
        {
            const auto msgIt = reply.find("msg");
            if (msgIt != reply.end())
                msg = msgIt->get<std::string>();
        }
        result.kind = OpenReply::Kind::refused;
        result.openStatus = refusalStatus(errCode, msg);
        return result;
    }
    catch (const json::exception& e)
    {
        result.kind = OpenReply::Kind::unreadable;
        result.openStatus = 6;
        result.error = e.what();
        return result;
    }
}
