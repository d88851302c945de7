// The reader of a peer's JSON: what nlohmann::json::parse reads, read alike, and nothing nested
// deeper than a peer's document may be.

#include "common/peer_json.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using nlohmann::json;

/** Arrays nested `depth` levels deep around a 1, objects at every second level when mixed. */
std::string nested(int depth, bool mixed = false)
{
    std::string open;
    std::string close;
    for (int level = 0; level < depth; ++level)
    {
        const bool object = mixed && level % 2 == 1;
        open += object ? "{\"k\":" : "[";
        close = (object ? "}" : "]") + close;
    }
    return open + "1" + close;
}

/** The text read by both readers: the same value, or the same exception type and text. */
void expectReadAlike(const std::string& text)
{
    SCOPED_TRACE(text.substr(0, 80));
    json expected;
    std::string expectedError;
    const char* expectedType = nullptr;
    try
    {
        expected = json::parse(text.data(), text.data() + text.size());
    }
    catch (const json::exception& e)
    {
        expectedError = e.what();
        expectedType = typeid(e).name();
    }

    try
    {
        const json read = parsePeerJson(text.data(), text.data() + text.size());
        EXPECT_EQ(expectedType, nullptr) << "read although json::parse refuses: " << expectedError;
        EXPECT_EQ(read, expected);
    }
    catch (const json::exception& e)
    {
        ASSERT_NE(expectedType, nullptr) << "refused although json::parse reads it: " << e.what();
        EXPECT_STREQ(typeid(e).name(), expectedType);
        EXPECT_EQ(std::string(e.what()), expectedError);
    }
}

TEST(PeerJson, ReadsWhatTheLibraryReadsAndRefusesAlike)
{
    const std::string texts[] = {
        // Documents as the AI server sends them.
        R"({"command":"zylopen2","result":true,"zylch":3,"web_port":8080})",
        R"({"timestamp":"2023-01-01T00:00:00Z","objects":[{"typename":"zyl.meta.data.Object",)"
            R"("id":7,"outline":[{"x":1,"y":2}],"meta":[{"typename":"zyl.meta.data.ColourSignature",)"
            R"("colours":[{"colour_name":"red","proportion":0.5}]}]}]})",
        R"({"index": 12})",
        " [1, -2, 3.5e2, 18446744073709551615, true, false, null, \"\\u00e9\xc3\xa9\"] ",
        "{}", "[]", "0", "\"text\"",
        // Text that is not JSON, each refusal with the library's own type and message.
        "", " ", "{", "not json", "{\"a\": 1,}", "[1 2]", "{} trailing", "{\"a\":1}\x01",
        "\xff\xfe", "\"unterminated", "1e999", "-1e400", "{\"a\": nul}", "// comment\n{}",
        std::string("{\"a\":1}\0{}", 10),
    };
    for (const std::string& text: texts)
        expectReadAlike(text);
}

TEST(PeerJson, NestingUpToTheLimitIsReadOnePastItIsRefusedAsInvalidJson)
{
    struct Case
    {
        int depth;
        bool mixed;
        bool read;
    };
    const Case cases[] = {
        {1, false, true},
        {kPeerJsonMaxDepth, false, true},
        {kPeerJsonMaxDepth, true, true},
        {kPeerJsonMaxDepth + 1, false, false},
        {kPeerJsonMaxDepth + 1, true, false},
        // The sizes that took the VMS process down before the limit.
        {100000, false, false},
        {150000, true, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(std::to_string(c.depth) + (c.mixed ? " mixed" : " arrays"));
        const std::string text = nested(c.depth, c.mixed);
        if (c.read)
        {
            const json document = parsePeerJson(text);
            EXPECT_EQ(document.dump(), text) << "read whole";
            continue;
        }
        try
        {
            parsePeerJson(text);
            ADD_FAILURE() << "read";
        }
        catch (const json::parse_error& e)
        {
            // The type that every caller already catches for text that is not JSON.
            EXPECT_EQ(e.id, 101);
            EXPECT_NE(std::string(e.what()).find(
                "nesting deeper than " + std::to_string(kPeerJsonMaxDepth) + " levels"),
                std::string::npos) << e.what();
        }
    }
}

TEST(PeerJson, TheLimitCountsNestingNotContainers)
{
    // Wide documents are fine however many containers they hold side by side.
    std::string manySiblings = "[";
    for (int i = 0; i < 100000; ++i)
        manySiblings += i == 0 ? "[[]]" : ",[[]]";
    manySiblings += "]";
    EXPECT_EQ(parsePeerJson(manySiblings).size(), 100000u);

    std::string manyMembers = "{";
    for (int i = 0; i < 50000; ++i)
        manyMembers += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{\"points\":[[0.1,0.2]]}";
    manyMembers += "}";
    EXPECT_EQ(parsePeerJson(manyMembers).size(), 50000u);

    // Containers that close return their levels: a run of deep siblings stays within the limit.
    const std::string deep = nested(kPeerJsonMaxDepth - 1);
    EXPECT_EQ(parsePeerJson("[" + deep + "," + deep + "," + deep + "]").size(), 3u);
}

/** A document of exactly `values` values of the given shape (member names count as values). */
std::string documentOfValues(std::size_t values, const std::string& shape)
{
    std::string text;
    if (shape == "members") //< {"0":0,"1":0,...}: the object, a name and a value per member
    {
        text = "{";
        for (std::size_t i = 0; 2 * i + 1 < values; ++i)
            text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
        return text + "}";
    }
    // [{},{},...], [[],[],...] or [0,0,...]
    const std::string element = shape == "objects" ? "{}" : shape == "arrays" ? "[]" : "0";
    text = "[";
    for (std::size_t i = 1; i < values; ++i)
        text += (i == 1 ? "" : ",") + element;
    return text + "]";
}

TEST(PeerJson, ValuesUpToTheBoundAreReadOnePastItIsRefusedAsInvalidJson)
{
    const std::string shapes[] = {"zeros", "objects", "arrays", "members"};
    for (const std::string& shape: shapes)
    {
        SCOPED_TRACE(shape);
        // An object of members holds an odd number of values: it is read one short of the bound.
        const std::size_t atBound =
            shape == "members" ? kPeerJsonMaxValues - 1 : kPeerJsonMaxValues;
        EXPECT_NO_THROW(parsePeerJson(documentOfValues(atBound, shape)));
        try
        {
            parsePeerJson(documentOfValues(atBound + 2, shape));
            ADD_FAILURE() << "read";
        }
        catch (const json::parse_error& e)
        {
            // The type that every caller already catches for text that is not JSON.
            EXPECT_EQ(e.id, 101);
            EXPECT_NE(std::string(e.what()).find(
                "more than " + std::to_string(kPeerJsonMaxValues) + " values"), std::string::npos)
                << e.what();
        }
    }
}

// A stream frame holds fewer values than a REST answer: its bound is passed from below and above,
// in every shape, and a frame that a REST answer's bound would still take is refused.
TEST(PeerJson, FrameValuesUpToTheFrameBoundAreReadOnePastItIsRefusedAsInvalidJson)
{
    static_assert(kPeerFrameMaxValues < kPeerJsonMaxValues);
    const std::string shapes[] = {"zeros", "objects", "arrays", "members"};
    for (const std::string& shape: shapes)
    {
        SCOPED_TRACE(shape);
        // An object of members holds an odd number of values: it is read one short of the bound.
        const std::size_t atBound =
            shape == "members" ? kPeerFrameMaxValues - 1 : kPeerFrameMaxValues;
        const std::string within = documentOfValues(atBound, shape);
        EXPECT_EQ(parsePeerFrameJson(within.data(), within.data() + within.size()),
            json::parse(within));
        const std::string past = documentOfValues(kPeerFrameMaxValues + 1, shape);
        try
        {
            parsePeerFrameJson(past.data(), past.data() + past.size());
            ADD_FAILURE() << "read";
        }
        catch (const json::parse_error& e)
        {
            EXPECT_EQ(e.id, 101);
            EXPECT_NE(std::string(e.what()).find(
                "more than " + std::to_string(kPeerFrameMaxValues) + " values"), std::string::npos)
                << e.what();
        }
        EXPECT_NO_THROW(parsePeerJson(past)) << "within a REST answer's bound";
    }
}

// One large document at a time in the process: a second thread's large parse waits until the
// first one's hold is given back; small documents, and the holder's own thread, never wait.
TEST(PeerJson, ALargeDocumentWaitsWhileAnotherOneIsHeld)
{
    const std::string large = documentOfValues(kLargeDocumentValues + 10, "zeros");
    const std::string small = documentOfValues(kLargeDocumentValues, "zeros");

    std::optional<LargeDocumentHold> first(std::in_place);
    const json kept = parsePeerJson(large, &*first);
    ASSERT_TRUE(first->held());
    EXPECT_EQ(parsePeerJson(large).size(), kLargeDocumentValues + 9) << "the holder's own thread";

    std::atomic<bool> smallRead{false};
    std::atomic<bool> largeRead{false};
    std::thread other([&]
        {
            parsePeerJson(small);
            smallRead = true;
            LargeDocumentHold second;
            parsePeerJson(large, &second);
            largeRead = second.held();
        });
    for (int i = 0; i < 1000 && !smallRead; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(smallRead.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(largeRead.load()) << "read while another large document was held";

    first.reset(); //< the turn is given back: the waiting parse goes on
    other.join();
    EXPECT_TRUE(largeRead.load());
}

TEST(PeerJson, TextFormsReadTheSameBytes)
{
    // The NUL-terminated form ends at the NUL, as json::parse of a char pointer does; the library
    // also takes a NUL between tokens for the end of the text.
    const std::string withNul("{\"a\":[1]}\0{", 11);
    EXPECT_EQ(parsePeerJson(withNul.c_str()), json({{"a", {1}}}));
    EXPECT_EQ(parsePeerJson(withNul), json({{"a", {1}}}));
    EXPECT_THROW(parsePeerJson(std::string("[\"a\0\"]", 6)), json::parse_error);
    EXPECT_THROW(parsePeerJson(static_cast<const char*>(nullptr)), json::parse_error);
    EXPECT_EQ(parsePeerJson(std::string("[true]")), json::array({true}));
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
