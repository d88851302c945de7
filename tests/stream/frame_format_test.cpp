// The stream's byte layout: header validity, the open command, the open reply's outcome, the
// video frame item.

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "stream/frame_format.h"

using nlohmann::json;

namespace {

using ItemPtr = std::unique_ptr<CTransferItem, TransferItemDeleter>;

// One row of the validity table: the three header fields that are checked, the verdict expected
// for them, and in `what` a label that is printed when the row fails.
struct HeaderCase
{
    const char* what;
    uint64_t magic;
    int32_t type;
    int32_t length;
    bool valid;
};

// Adds nothing to the base; it exists so that TEST_P can run its body once for each row of the
// table below.
class HeaderValidity: public ::testing::TestWithParam<HeaderCase> {};

} // namespace

// Magic and reserved bytes are never set here, so this also pins what a default-constructed header
// holds. The struct's own memory is compared, which ties the wire layout to the in-memory layout:
// a reordered field, added padding or a big-endian host would fail.
TEST(FrameFormat, HeaderIsLittleEndianOnTheWire)
{
    FrameHeader header;
    header.type = kVideoFrame;
    // Four different bytes make the order visible: 0x01020304 must be stored as 04 03 02 01.
    header.length = 0x01020304;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    // 24 bytes: magic in 8, type in 4, length in 4, then 8 reserved zeros.
    const unsigned char expected[24] = {0x44, 0x33, 0x22, 0x11, 0xCC, 0xBB, 0xAA, 0x99,
        2, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(expected)));
}

// Each invalid row breaks exactly one of the three conditions, so dropping any single check from
// isValidFrameHeader makes some row fail.
TEST_P(HeaderValidity, AllThreeTestsMustHold)
{
    const HeaderCase& c = GetParam();
    FrameHeader header;
    header.magic = c.magic;
    header.type = c.type;
    header.length = c.length;
    EXPECT_EQ(isValidFrameHeader(header), c.valid) << c.what;
}

// The rows sit on both sides of each bound: types 0 to 5 pass while -1 and 6 fail, and lengths 0
// to 4194304 (4 MiB) pass while -1 and 4194305 fail. The magic is altered once in its top byte and
// once in its lowest bit, which catches a comparison that looks at only part of the 8 bytes.
INSTANTIATE_TEST_SUITE_P(Table, HeaderValidity, ::testing::Values(
    HeaderCase{"empty command", kFrameMagic, 0, 0, true},
    HeaderCase{"result", kFrameMagic, 1, 100, true},
    HeaderCase{"metadata at the limit", kFrameMagic, 3, 4194304, true},
    HeaderCase{"one byte beyond the limit", kFrameMagic, 3, 4194305, false},
    HeaderCase{"type 4", kFrameMagic, 4, 10, true},
    HeaderCase{"type 5", kFrameMagic, 5, 10, true},
    HeaderCase{"type 6", kFrameMagic, 6, 10, false},
    HeaderCase{"type -1", kFrameMagic, -1, 10, false},
    HeaderCase{"negative length", kFrameMagic, 1, -1, false},
    HeaderCase{"largest length", kFrameMagic, 1, std::numeric_limits<int32_t>::max(), false},
    HeaderCase{"magic differs in its top byte", kFrameMagic ^ (0xFFULL << 56), 1, 10, false},
    HeaderCase{"magic differs in its lowest bit", kFrameMagic ^ 1, 1, 10, false},
    HeaderCase{"zero magic", 0, 1, 10, false}));

TEST(FrameFormat, OpenCommandIsCompactSortedAndEndsInNul)
{
    const ItemPtr item(makeOpenCommand("1", "Cam A"));
    ASSERT_TRUE(item);
    const std::string text = R"({"command":"zylopen2","deviceid":"1","devicename":"Cam A"})";
    // Guards the literal itself, because the sizes below are derived from it: 58 characters plus
    // the NUL give length 59, and the 24-byte header brings the wire size to 83.
    ASSERT_EQ(text.size(), 58u);
    EXPECT_EQ(item->header.magic, kFrameMagic);
    EXPECT_EQ(item->header.type, kCommandFrame);
    EXPECT_EQ(item->header.length, 59);
    EXPECT_EQ(item->wireSize(), 83u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->body()), 58), text);
    // The terminator is counted in header.length, so a receiver can read the body as a C string.
    EXPECT_EQ(item->body()[58], '\0');
    for (const uint8_t byte: item->header.reserved)
        EXPECT_EQ(byte, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item.get()) % 16, 0u);
}

TEST(FrameFormat, OpenCommandKeepsUtf8AndEscapesOnlyWhatJsonRequires)
{
    EXPECT_EQ(openCommandText("id\"1\\", "Kamera Süd \xE2\x80\x94 \t"),
        "{\"command\":\"zylopen2\",\"deviceid\":\"id\\\"1\\\\\","
        "\"devicename\":\"Kamera Süd \xE2\x80\x94 \\t\"}");
}

TEST(FrameFormat, OpenCommandReplacesBytesThatAreNotUtf8)
{
    // JSON cannot carry them; the camera still gets its channel, with U+FFFD in their place.
    std::string text;
    // The literal is split before the 7 because a hex escape takes every hex digit that follows,
    // so "\xFF7" would be read as one oversized escape. The other argument ends in a lead byte
    // with no continuation byte, and that too becomes a single U+FFFD.
    ASSERT_NO_THROW(text = openCommandText("cam\xFF" "7", "n\xC3"));
    EXPECT_EQ(text,
        "{\"command\":\"zylopen2\",\"deviceid\":\"cam\xEF\xBF\xBD" "7\","
        "\"devicename\":\"n\xEF\xBF\xBD\"}");
    const ItemPtr item(makeOpenCommand("cam\xFF", "\x80"));
    ASSERT_TRUE(item);
    // Parsing from a bare pointer works only because the body ends in NUL.
    EXPECT_NO_THROW(json::parse(reinterpret_cast<const char*>(item->body())));
}

TEST(FrameFormat, BodyTextEndsAtTheFirstNul)
{
    // The explicit length 15 (7 characters, the NUL, 7 of garbage) is needed; without it the
    // string would stop at the NUL and the garbage would never reach the parser.
    const std::string withNul("{\"a\":1}\0garbage", 15);
    EXPECT_EQ(parseBodyJson(reinterpret_cast<const unsigned char*>(withNul.data()), withNul.size()),
        json({{"a", 1}}));
    // With no NUL among the given bytes, the size alone ends the text.
    const std::string withoutNul = "{\"a\":2}";
    EXPECT_EQ(parseBodyJson(
        reinterpret_cast<const unsigned char*>(withoutNul.data()), withoutNul.size()),
        json({{"a", 2}}));
    const unsigned char empty[1] = {0};
    // An empty body throws; it does not come back as a null value. The array has one element only
    // because C++ has no zero-length arrays.
    EXPECT_THROW(parseBodyJson(empty, 0), json::exception);
}

TEST(FrameFormat, ABodyNestedDeeperThanAPeerMayIsRefusedAsTextThatIsNotJson)
{
    // A refusal whose "err_msg" nests `depth` levels below the reply object.
    const auto refusal = [](int depth)
    {
        return R"({"command":"zylopen2","result":false,"err_msg":)" + std::string(depth, '[')
            + std::string(depth, ']') + "}";
    };
    const auto parse = [](const std::string& text)
    {
        return parseBodyJson(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };

    // At the limit the reply is read, and its refusal line holds the whole "err_msg".
    const int deepest = nx::vms_server_plugins::analytics::stub::kPeerJsonMaxDepth - 1;
    const OpenReply reply = readOpenReply(parse(refusal(deepest)));
    EXPECT_EQ(reply.kind, OpenReply::Kind::refused);
    EXPECT_EQ(reply.errMsg, std::string(deepest, '[') + std::string(deepest, ']'));

    // One level more, or the 150 000 levels that once ended the VMS process while the refusal
    // was logged: refused as a body that is not JSON, which the client logs and drops.
    EXPECT_THROW(parse(refusal(deepest + 1)), json::parse_error);
    EXPECT_THROW(parse(refusal(150000)), json::parse_error);
}

//-------------------------------------------------------------------------------------------------
// Open reply

namespace {

// Channel and port have defaults because they are compared only in rows that expect `opened`; the
// other rows leave them out.
struct ReplyCase
{
    const char* text;
    OpenReply::Kind kind;
    int openStatus;
    int channel = 0;
    int webPort = 0;
};

class OpenReplyTable: public ::testing::TestWithParam<ReplyCase> {};

using Kind = OpenReply::Kind;

} // namespace

TEST_P(OpenReplyTable, ClassifiesTheAnswer)
{
    const ReplyCase& c = GetParam();
    const OpenReply reply = readOpenReply(json::parse(c.text));
    EXPECT_EQ(reply.kind, c.kind) << c.text;
    EXPECT_EQ(reply.openStatus, c.openStatus) << c.text;
    if (c.kind == Kind::opened)
    {
        EXPECT_EQ(reply.channel, c.channel) << c.text;
        EXPECT_EQ(reply.webPort, c.webPort) << c.text;
    }
}

// Numbers are cut toward zero (3.9 gives 3, -2.7 gives -2), `true` counts as 1, and 1e300 is
// clamped to the largest int. For refusals, err_code 1 and 3 map to status 2, code 2 to 3, and
// code 4 to 4. Any other or missing code falls back to "msg", where the exact, case-sensitive
// "Unknown command" gives 5 and other or absent text gives 0. A wrong type or a missing needed
// field is `unreadable` with status 6. A "command" other than the string "zylopen2" is
// `notAnswer`.
INSTANTIATE_TEST_SUITE_P(Table, OpenReplyTable, ::testing::Values(
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":3,"web_port":9000})", Kind::opened, 0, 3, 9000},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":3.9,"web_port":-2.7})", Kind::opened, 0, 3, -2},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":true,"web_port":0})", Kind::opened, 0, 1, 0},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":1e300,"web_port":80})", Kind::opened, 0,
        std::numeric_limits<int>::max(), 80},
    ReplyCase{R"({"command":"zylopen2","result":false})", Kind::refused, 0},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":1})", Kind::refused, 2},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":3})", Kind::refused, 2},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":2})", Kind::refused, 3},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":4})", Kind::refused, 4},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":7,"msg":"Unknown command"})", Kind::refused, 5},
    ReplyCase{R"({"command":"zylopen2","result":false,"msg":"Unknown command"})", Kind::refused, 5},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":7,"msg":"unknown command"})", Kind::refused, 0},
    // The message is read only when the code says nothing.
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":1,"msg":5})", Kind::refused, 2},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":9,"msg":5})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":false,"err_code":"1"})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":"true","zylch":1,"web_port":1})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":1,"zylch":1,"web_port":1})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2"})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":true,"web_port":1})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":1})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":"1","web_port":1})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen2","result":true,"zylch":1,"web_port":null})", Kind::unreadable, 6},
    ReplyCase{R"({"command":"zylopen","result":true,"zylch":1,"web_port":1})", Kind::notAnswer, 0},
    ReplyCase{R"({"result":true,"zylch":1,"web_port":1})", Kind::notAnswer, 0},
    ReplyCase{R"({"command":["zylopen2"],"result":true})", Kind::notAnswer, 0},
    ReplyCase{R"(["zylopen2"])", Kind::notAnswer, 0},
    ReplyCase{R"("zylopen2")", Kind::notAnswer, 0}));

TEST(FrameFormat, RefusalCarriesErrMsgAsCompactJson)
{
    EXPECT_EQ(readOpenReply(json::parse(
        R"({"command":"zylopen2","result":false,"err_msg":{"why": [1, "no"]}})")).errMsg,
        R"({"why":[1,"no"]})");
    // A missing "err_msg" yields the text "null", not an empty string.
    EXPECT_EQ(readOpenReply(json::parse(R"({"command":"zylopen2","result":false})")).errMsg, "null");
    // Refused and then unreadable: the refusal line comes first.
    const OpenReply bad = readOpenReply(json::parse(
        R"({"command":"zylopen2","result":false,"err_code":{}})"));
    // resultFalse is kept apart from `kind`, so a caller can still tell that the camera refused
    // although the err_code object made the reply unreadable.
    EXPECT_TRUE(bad.resultFalse);
    EXPECT_EQ(bad.kind, Kind::unreadable);
    EXPECT_FALSE(bad.error.empty());
}

//-------------------------------------------------------------------------------------------------
// Video frame item

TEST(FrameFormat, VideoFrameLayout)
{
    std::string data(1000, '\0');
    // 7 is odd, so the byte values repeat only after 256 positions and a copy shifted by a few
    // bytes would not compare equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char) (i * 7);
    const ItemPtr item(makeVideoFrameItem(
        "H264", 1920, 1080, 1000, 1u, 1234567890123LL, data.data()));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->header.type, kVideoFrame);
    // 56 bytes of video header plus 1000 of data; the 24-byte frame header then makes 1080 on the
    // wire.
    EXPECT_EQ(item->header.length, 1056);
    EXPECT_EQ(item->wireSize(), 1080u);
    EXPECT_EQ(videoFrameBlockSize(1000), 1080u);
    // The block size is rounded up to a multiple of 8: 24 + 56 + 1 = 81 becomes 88, while 1080
    // already is a multiple and stays.
    EXPECT_EQ(videoFrameBlockSize(1), 88u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item.get()) % 16, 0u);

    VideoFrameHeader video;
    // Copied out rather than cast, so the test needs no particular alignment of the body.
    std::memcpy(&video, item->body(), sizeof(video));
    EXPECT_STREQ(video.codec, "H264");
    // The unused tail of the name must be zeroed, or leftover memory would go out with the frame.
    for (size_t i = 4; i < sizeof(video.codec); ++i)
        EXPECT_EQ(video.codec[i], '\0') << i;
    EXPECT_EQ(video.width, 1920);
    EXPECT_EQ(video.height, 1080);
    EXPECT_EQ(video.dataSize, 1000);
    EXPECT_EQ(video.flags, 1u);
    EXPECT_EQ(video.timestampUs, 1234567890123LL);
    EXPECT_EQ(0, std::memcmp(item->body() + 56, data.data(), data.size()));
    // The data starts at offset 80 of the block.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(item.get()) + 80, item->body() + 56);
}

// The name field has 32 bytes and one is kept for the terminator, so 31 characters are the most
// that fit.
TEST(FrameFormat, CodecNameFitsUpTo31Characters)
{
    const std::string name31(31, 'c');
    const ItemPtr fits(makeVideoFrameItem(name31.c_str(), 1, 1, 0, 0, 0, nullptr));
    ASSERT_TRUE(fits);
    VideoFrameHeader video;
    std::memcpy(&video, fits->body(), sizeof(video));
    EXPECT_EQ(std::string(video.codec, 31), name31);
    EXPECT_EQ(video.codec[31], '\0');

    // 32 and more characters cannot be carried: the frame is not built (a cut name would
    // name another codec).
    const std::string name32(32, 'c');
    EXPECT_EQ(makeVideoFrameItem(name32.c_str(), 1, 1, 0, 0, 0, nullptr), nullptr);
    const std::string name200(200, 'c');
    EXPECT_EQ(makeVideoFrameItem(name200.c_str(), 1, 1, 0, 0, 0, nullptr), nullptr);

    // A null codec is accepted and gives an empty name, unlike one that is too long.
    const ItemPtr noCodec(makeVideoFrameItem(nullptr, 1, 1, 0, 0, 0, nullptr));
    ASSERT_TRUE(noCodec);
    std::memcpy(&video, noCodec->body(), sizeof(video));
    EXPECT_EQ(video.codec[0], '\0');
}

TEST(FrameFormat, VideoFramesThatCannotBeDescribedAreNotBuilt)
{
    const char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(makeVideoFrameItem("H264", 1, 1, -1, 0, 0, data), nullptr);
    // Null data is refused only when the size is above zero; the empty frame below passes null and
    // is built.
    EXPECT_EQ(makeVideoFrameItem("H264", 1, 1, 4, 0, 0, nullptr), nullptr);
    // Adding the 56-byte video header would give one more than the largest int32_t, which
    // header.length cannot hold. The refusal must come before any copying, as `data` has only 4
    // bytes.
    EXPECT_EQ(makeVideoFrameItem("H264", 1, 1, std::numeric_limits<int32_t>::max() - 55, 0, 0, data),
        nullptr);
    const ItemPtr empty(makeVideoFrameItem("H264", 1, 1, 0, 0, 0, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->header.length, 56);
}

TEST(FrameFormat, TransferItemAllocation)
{
    // A negative body length gives null instead of being converted to a huge unsigned size.
    EXPECT_EQ(allocTransferItem(kCommandFrame, -1), nullptr);
    const ItemPtr item(allocTransferItem(kMetadataFrame, 5));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->header.magic, kFrameMagic);
    EXPECT_EQ(item->header.type, kMetadataFrame);
    EXPECT_EQ(item->header.length, 5);
    // Freeing null must do nothing, as with free() and delete.
    freeTransferItem(nullptr);
}
