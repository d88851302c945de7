// A server address as the VMS user types it, and what the stream connection, REST and the debug
// output make of it.

#include <string>

#include <gtest/gtest.h>

#include "common/rest_client.h"
#include "common/server_address.h"

using namespace nx::vms_server_plugins::analytics::stub;

TEST(ServerAddress, EveryTypedFormGivesOneRestBaseAndOneStreamHost)
{
    struct Case
    {
        const char* typed;
        int webPort;
        const char* restBase;
        const char* streamHost;
    };
    const Case cases[] = {
        {"127.0.0.1", 8080, "http://127.0.0.1:8080", "127.0.0.1"},
        {"ai-box.local", 80, "http://ai-box.local:80", "ai-box.local"},
        {"::1", 8080, "http://[::1]:8080", "::1"},
        {"[::1]", 8080, "http://[::1]:8080", "::1"},
        {"fe80::1", 9000, "http://[fe80::1]:9000", "fe80::1"},
        {"[fe80::1]", 9000, "http://[fe80::1]:9000", "fe80::1"},
        {"::ffff:127.0.0.1", 8080, "http://[::ffff:127.0.0.1]:8080", "::ffff:127.0.0.1"},
        // User information stays where libcurl takes it; only the host is bracketed.
        {"admin:s3cret@127.0.0.1", 8080, "http://admin:s3cret@127.0.0.1:8080",
            "admin:s3cret@127.0.0.1"},
        {"admin:s3cret@::1", 8080, "http://admin:s3cret@[::1]:8080", "admin:s3cret@::1"},
        {"admin:s3cret@[::1]", 8080, "http://admin:s3cret@[::1]:8080", "admin:s3cret@[::1]"},
        {"u:p@w@::1", 1, "http://u:p@w@[::1]:1", "u:p@w@::1"},
        {"", 8080, "http://:8080", ""},
        {"[]", 8080, "http://[]:8080", ""},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(restBaseUrl(c.typed, c.webPort), c.restBase) << c.typed;
        EXPECT_EQ(streamHost(c.typed), c.streamHost) << c.typed;
    }
    const std::string longName(300, 'a');
    EXPECT_EQ(restBaseUrl(longName, 1), "http://" + longName + ":1");
}

TEST(ServerAddress, OutputShowsAnAddressAndItsRestBaseWithoutTheirCredentials)
{
    struct Case
    {
        const char* typed;
        const char* shown;
        const char* shownBase;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "http://127.0.0.1:8080"},
        {"[::1]", "[::1]", "http://[::1]:8080"},
        {"admin:s3cret@127.0.0.1", "***@127.0.0.1", "http://***@127.0.0.1:8080"},
        {"admin:s3cret@::1", "***@::1", "http://***@[::1]:8080"},
        {"admin:s3cret@[::1]", "***@[::1]", "http://***@[::1]:8080"},
        {"admin:p@ss@host", "***@host", "http://***@host:8080"},
    };
    for (const Case& c: cases)
    {
        EXPECT_EQ(urlForLog(c.typed), c.shown) << c.typed;
        EXPECT_EQ(urlForLog(restBaseUrl(c.typed, 8080).c_str()), c.shownBase) << c.typed;
        EXPECT_EQ(urlForLog((restBaseUrl(c.typed, 8080) + "/api.json").c_str()),
            std::string(c.shownBase) + "/api.json") << c.typed;
    }
}
