// The reader of a peer's JSON: what nlohmann::json::parse reads, read alike, and nothing nested
// deeper than a peer's document may be.

#include "common/peer_json.h"

#include <atomic>
#include <chrono>
#include <memory>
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

// A document is counted against its server's budget as it is built, at what builtCost says it
// costs, and stays counted until its reader lets it go; the reservation's steps take at most a
// few dozen locks however large the document.
TEST(PeerJson, ADocumentIsCountedAsItIsBuiltUntilItsReservationIsLetGo)
{
    const auto budget = std::make_shared<PeerBudget>();
    const std::string cases[] = {
        documentOfValues(100, "zeros"),
        documentOfValues(kPeerJsonMaxValues - 1, "members"),
        R"({"a":"a text of some length","b":[1,2.5,null,true,{"c":"d"}]})",
        "[" + std::string(100000, ' ') + "\"" + std::string(3 * 1024 * 1024, 'x') + "\"]",
    };
    for (const std::string& text: cases)
    {
        SCOPED_TRACE(text.substr(0, 60));
        BudgetReservation reservation(budget);
        const json document = parsePeerJson(text, &reservation);
        EXPECT_EQ(reservation.counted(), builtCost(document));
        EXPECT_EQ(budget->used(), reservation.taken());
        EXPECT_GE(reservation.taken(), reservation.counted());
        EXPECT_LE(reservation.taken(), reservation.counted() + budget->capacity() / 8);
        reservation.reset();
        EXPECT_EQ(budget->used(), 0u);
    }
}

// A document that finds no room is refused with PeerBudgetSpent: at once when it never waits (the
// stream), by its deadline when it may wait (a REST read). Its reservation keeps only what it
// counted before, and a document that fits still reads.
TEST(PeerJson, ADocumentWithoutRoomIsRefusedByItsDeadlineAndKeepsNothingCounted)
{
    const auto budget = std::make_shared<PeerBudget>(1024 * 1024);
    const std::string large = documentOfValues(20000, "objects"); //< about 2 MB once built
    const std::string small = documentOfValues(1000, "zeros");

    BudgetReservation stream(budget);
    EXPECT_THROW(parsePeerFrameJson(large.data(), large.data() + large.size(), &stream),
        PeerBudgetSpent);
    EXPECT_EQ(stream.counted(), 0u);
    EXPECT_EQ(budget->used(), 0u);

    const json kept = parsePeerJson(small, &stream);
    const std::size_t keptCost = stream.counted();
    EXPECT_EQ(keptCost, builtCost(kept));

    const auto start = PeerBudget::Clock::now();
    BudgetReservation rest(budget, start + std::chrono::milliseconds(300));
    EXPECT_THROW(parsePeerJson(large, &rest), PeerBudgetSpent);
    EXPECT_GE(PeerBudget::Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(rest.counted(), 0u);
    EXPECT_EQ(stream.counted(), keptCost);
    EXPECT_EQ(budget->used(), stream.taken());
    EXPECT_GE(budget->refusals(), 2u);
}

// A reader that waits for room goes on as soon as another reader of the same server lets its
// document go, well before its deadline; a reader of another server's budget never waits.
TEST(PeerJson, AWaitingReaderGoesOnWhenRoomIsGivenBack)
{
    const auto budget = std::make_shared<PeerBudget>(4 * 1024 * 1024);
    const auto otherBudget = std::make_shared<PeerBudget>(4 * 1024 * 1024);
    const std::string text = documentOfValues(30000, "zeros"); //< about 2.9 MB once built

    std::optional<BudgetReservation> first(std::in_place, budget);
    const json kept = parsePeerJson(text, &*first);

    BudgetReservation elsewhere(otherBudget);
    EXPECT_NO_THROW(parsePeerJson(text, &elsewhere)) << "another server's budget";

    std::atomic<bool> read{false};
    std::thread second([&]
        {
            BudgetReservation reservation(
                budget, PeerBudget::Clock::now() + std::chrono::seconds(60));
            read = parsePeerJson(text, &reservation).size() == 29999;
        });
    // The second reader comes to wait for room (bounded, should it never wait).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (budget->waiting() == 0 && !read && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_EQ(budget->waiting(), 1u) << "the second reader did not wait for room";
    EXPECT_FALSE(read.load());
    first.reset(); //< the first document's room is given back
    second.join();
    EXPECT_TRUE(read.load());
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
