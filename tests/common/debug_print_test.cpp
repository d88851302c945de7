// The debug print and the small string helpers that nearly every part of the plug-in uses.

#include <string>

#include <gtest/gtest.h>

#include "common/debug_print.h"

using namespace nx::vms_server_plugins::analytics::stub;

TEST(StringHelpers, ToBoolTakesOnlyTheExactTexts)
{
    struct Case { const char* value; bool expected; };
    for (const Case c: {Case{"true", true}, {"1", true}, {"01", false}, {"True", false},
        {"TRUE", false}, {"yes", false}, {"on", false}, {" true", false}, {"true ", false},
        {"false", false}, {"0", false}, {"", false}})
    {
        EXPECT_EQ(toBool(c.value), c.expected) << "[" << c.value << "]";
    }
}

TEST(StringHelpers, StrFmtOfAnyLength)
{
    EXPECT_EQ(str_fmt("Server%d.Address", 3), "Server3.Address");
    EXPECT_EQ(str_fmt(""), "");
    EXPECT_EQ(str_fmt("http://%s:%d", "127.0.0.1", 8080), "http://127.0.0.1:8080");

    // Longer than the first guess (twice the format plus 50): produced whole after one growth.
    const std::string long1000(1000, 'x');
    EXPECT_EQ(str_fmt("<%s>", long1000.c_str()), "<" + long1000 + ">");
    const std::string long100k(100000, 'y');
    EXPECT_EQ(str_fmt("%s%s", long100k.c_str(), "!"), long100k + "!");
}

TEST(DebugPrint, OneLinePerMessageCutAt4094CharactersWithItsLength)
{
    struct Case { std::string message; std::string expected; };
    const std::string long5000(5000, 'a');
    const std::string mark5000 = "... (5000 bytes)";
    // A cut never ends inside a character: "é" is two bytes, the cut would fall between them.
    const std::string accents = std::string(4094 - mark5000.size() - 1, 'a') + "\xc3\xa9"
        + std::string(5000 - (4094 - mark5000.size() + 1), 'a');
    const Case cases[] = {
        {"devicedeletehttp url", "devicedeletehttp url\n"},
        {"Engine::Engine started\n", "Engine::Engine started\n\n"}, //< A format's own newline stays.
        {std::string(4094, 'a'), std::string(4094, 'a') + "\n"},
        // Longer only by the newline of its format: that newline alone is lost.
        {std::string(4094, 'a') + "\n", std::string(4094, 'a') + "\n"},
        {std::string(4095, 'a'), std::string(4094 - 16, 'a') + "... (4095 bytes)\n"},
        {long5000, long5000.substr(0, 4094 - mark5000.size()) + mark5000 + "\n"},
        {accents, accents.substr(0, 4094 - mark5000.size() - 1) + mark5000 + "\n"},
        {"", "\n"},
    };
    for (const Case& c: cases)
    {
        testing::internal::CaptureStdout();
        dprintf("%s", c.message.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.message.size();
    }

    const std::string long50000(50000, 'b');
    testing::internal::CaptureStdout();
    dprintf2("%s", long50000.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), long50000.substr(0, 40958) + "\n");
}

TEST(DebugPrint, ALongTextIsShownCutWithItsFullLength)
{
    struct Case { std::string text; std::string shown; };
    const std::string mark = "... (4100000 bytes)";
    const std::string body(4100000, 'x');
    const std::string accents = std::string(4000 - mark.size() - 1, 'a') + "\xc3\xa9"
        + std::string(4100000 - (4000 - mark.size() + 1), 'a');
    const Case cases[] = {
        {"", ""},
        {"{\"channel\":0}", "{\"channel\":0}"},
        {std::string(4000, 'x'), std::string(4000, 'x')}, //< at the bound: whole
        {std::string(4001, 'x'), std::string(4000 - 16, 'x') + "... (4001 bytes)"},
        {body, body.substr(0, 4000 - mark.size()) + mark},
        {accents, accents.substr(0, 4000 - mark.size() - 1) + mark},
    };
    for (const Case& c: cases)
    {
        const std::string shown = textForLog(c.text);
        EXPECT_EQ(shown, c.shown) << c.text.size();
        EXPECT_LE(shown.size(), kMaxLoggedTextBytes);
    }
}
