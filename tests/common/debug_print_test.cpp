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

TEST(DebugPrint, OneLinePerMessageCutAt4094Characters)
{
    struct Case { std::string message; std::string expected; };
    const std::string long5000(5000, 'a');
    const Case cases[] = {
        {"devicedeletehttp url", "devicedeletehttp url\n"},
        {"Engine::Engine started\n", "Engine::Engine started\n\n"}, //< A format's own newline stays.
        {long5000, long5000.substr(0, 4094) + "\n"},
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
