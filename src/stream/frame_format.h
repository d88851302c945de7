#pragma once

// The byte layout of the stream connection to an AI server: the 24-byte frame header, the frame
// types, the receiver's validity limits, the outgoing frame block (CTransferItem), the open
// command "zylopen2" with its reply, and the head of a video frame. Stateless; callable from any
// thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/peer_budget.h"

/** Always the first 8 bytes of a frame; on the wire 44 33 22 11 CC BB AA 99. */
constexpr uint64_t kFrameMagic = 0x99AABBCC11223344ULL;

constexpr int32_t kCommandFrame = 0; //< plug-in -> server: JSON command text and a NUL
constexpr int32_t kResultFrame = 1; //< server -> plug-in: JSON reply to a command
constexpr int32_t kVideoFrame = 2; //< plug-in -> server: VideoFrameHeader and compressed data
constexpr int32_t kMetadataFrame = 3; //< server -> plug-in: JSON metadata of one analysed frame
constexpr int32_t kLastFrameType = 5; //< 4 and 5 are valid in a header and carry nothing we use

/** Largest body a receiver accepts: 4 MiB. */
constexpr int32_t kMaxFrameLength = 4194304;

/** Every integer of the wire format is little-endian, as on the hosts we run on. */
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream format is little-endian");

struct FrameHeader
{
    uint64_t magic = kFrameMagic;
    int32_t type = -1;
    /** Body bytes that follow the header; the header itself is not counted. */
    int32_t length = 0;
    uint8_t reserved[8] = {};
};
static_assert(sizeof(FrameHeader) == 24);

/** The head of a kVideoFrame body. */
struct VideoFrameHeader
{
    /** NUL-terminated, every byte after the NUL zero; at most 31 characters. */
    char codec[32] = {};
    int32_t width = 0;
    int32_t height = 0;
    int32_t dataSize = 0;
    uint32_t flags = 0;
    int64_t timestampUs = 0;
};
static_assert(sizeof(VideoFrameHeader) == 56);

/** Longest codec name that the video header can carry (31 characters and the NUL). */
constexpr size_t kMaxCodecNameLength = sizeof(VideoFrameHeader::codec) - 1;

/**
 * One outgoing frame: a single block from aligned_alloc (16-byte alignment) holding the header
 * at offset 0 and the body right behind it; released with free (freeTransferItem). The block is
 * sent as it is: 24 + header.length bytes from its start.
 */
struct CTransferItem
{
    FrameHeader header;

    unsigned char* body() { return reinterpret_cast<unsigned char*>(this) + sizeof(FrameHeader); }
    const unsigned char* body() const
    {
        return reinterpret_cast<const unsigned char*>(this) + sizeof(FrameHeader);
    }
    /** Bytes on the wire. */
    size_t wireSize() const { return sizeof(FrameHeader) + (size_t) header.length; }
};
static_assert(sizeof(CTransferItem) == sizeof(FrameHeader));

/**
 * A new item with its header filled (magic, type, length, reserved zero) and room for the body,
 * whose bytes are left for the caller to fill; null when the length is negative or the memory
 * cannot be had. The block is blockSize bytes long when that is given and large enough, else
 * 24 + length; either way rounded up to a multiple of 16, as aligned_alloc requires.
 */
CTransferItem* allocTransferItem(int32_t type, int32_t length, size_t blockSize = 0);

/** Releases an item's block; null is fine. */
void freeTransferItem(CTransferItem* item);

/** Deleter for holding an item in a std::unique_ptr until it is handed over. */
struct TransferItemDeleter
{
    void operator()(CTransferItem* item) const { freeTransferItem(item); }
};

/**
 * The receiver's test of a header: the magic in all 64 bits, a type from 0 to 5 and a length from
 * 0 to 4 MiB inclusive.
 */
bool isValidFrameHeader(const FrameHeader& header);

/** The open command's compact JSON text, without the NUL that the frame adds behind it. */
std::string openCommandText(const std::string& deviceId, const std::string& deviceName);

/**
 * The open command as a kCommandFrame item (the text of openCommandText and one NUL). Device ids
 * and names that are not valid UTF-8 cannot travel in JSON text: their invalid bytes are sent as
 * U+FFFD, so that the camera still gets its channel. Null only when memory is short.
 */
CTransferItem* makeOpenCommand(const std::string& deviceId, const std::string& deviceName);

/** Block size of a video frame item of dataSize bytes: 80 + dataSize up to a multiple of 8. */
size_t videoFrameBlockSize(int32_t dataSize);

/**
 * A kVideoFrame item: the frame header, the video header and a copy of the data.
 * Null, and nothing is sent, when the frame cannot be described on the wire: a codec name longer
 * than the 31 characters of its field (a cut name would name another codec, or none, and the
 * server would misread the frame), a negative size, a null data pointer with data to copy, a
 * size whose frame length does not fit the header's 32 bits, or memory that cannot be had. A null
 * codec is sent as an empty name.
 */
CTransferItem* makeVideoFrameItem(const char* codec, int32_t width, int32_t height,
    int32_t dataSize, uint32_t flags, int64_t timestampUs, const void* data);

/** Bytes of a video frame before its data: the frame header and the video header. */
constexpr size_t kVideoFrameHeadSize = sizeof(FrameHeader) + sizeof(VideoFrameHeader);

/**
 * The head of a kVideoFrame: an item whose header announces the whole frame (length 56 +
 * dataSize) but whose block holds only the 80 bytes before the data, which the sender takes from
 * the packet itself (zyl_client::writeVideoFrame). Null in the cases of makeVideoFrameItem.
 */
CTransferItem* makeVideoFrameHead(const char* codec, int32_t width, int32_t height,
    int32_t dataSize, uint32_t flags, int64_t timestampUs, const void* data);

/**
 * The JSON text of a received body: up to its first NUL, or the whole body when it holds none.
 * Throws nlohmann::json::exception when the text does not parse or nests deeper than a peer's
 * JSON may (kPeerJsonMaxDepth). With a reservation, the document is counted in it as it is built
 * (nx::vms_server_plugins::analytics::stub::PeerBudgetSpent when it finds no room).
 */
nlohmann::json parseBodyJson(const unsigned char* body, size_t length,
    nx::vms_server_plugins::analytics::stub::BudgetReservation* reservation = nullptr);

/** What a kResultFrame says about the open command. */
struct OpenReply
{
    enum class Kind
    {
        notAnswer, //< not an object, or "command" is not "zylopen2": dropped without effect
        opened, //< "result" true: channel and webPort are set
        refused, //< "result" false: openStatus is set (0, 2, 3, 4 or 5)
        unreadable, //< a member absent where required or of a wrong type: openStatus 6
    };

    Kind kind = Kind::notAnswer;
    int channel = 0;
    int webPort = 0;
    int openStatus = 0;
    /** "result" was read as false; a refusal line is logged before anything else. */
    bool resultFalse = false;
    /** Compact JSON of "err_msg" ("null" when absent), for the refusal line. */
    std::string errMsg;
    /** Why the answer was unreadable. */
    std::string error;
};

/**
 * Classifies a reply to the open command. "result" must be a boolean; "zylch" and "web_port"
 * (read when it is true) and "err_code" (when false, 0 when absent) are numbers or booleans,
 * converted to int as the JSON library converts (fractions cut toward zero); "msg", read only
 * when the code says nothing, must be a string when present. Never throws.
 */
OpenReply readOpenReply(const nlohmann::json& reply);

/** The open status of a refusal: 2 for codes 1 and 3, 3 for 2, 4 for 4, 5 for an unknown command. */
int refusalStatus(int errCode, const std::string& msg);
