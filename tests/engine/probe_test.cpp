// The plug-in-side settings: every usable server probed at once over real HTTP on loopback.

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "engine/probe.h"
#include "support/engine_fixture.h"

using test_support::EngineFixture;
using namespace std::chrono;

namespace {

/**
 * Holds the requests of one or more servers until a number of them are held at once, or until
 * the test lets them go, or until the hold time is over; it tells which of these ended each hold.
 */
class RequestHold
{
public:
    RequestHold(int together, milliseconds holdTime): m_together(together), m_holdTime(holdTime) {}

    /** Called by a server's handler; returns when the hold ends. */
    void hold()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_cv.notify_all();
        if (m_cv.wait_for(lock, m_holdTime, [this]() { return m_arrived >= m_together || m_open; }))
            ++m_releasedInTime;
    }

    /** Lets every request go at once, now and later. */
    void open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

    bool waitForArrivals(int count, milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&]() { return m_arrived >= count; });
    }

    /** Holds that ended by the requests held together or by open(), not by the hold time. */
    int releasedInTime()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_releasedInTime;
    }

private:
    const int m_together;
    const milliseconds m_holdTime;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived = 0;
    int m_releasedInTime = 0;
    bool m_open = false;
};

/** A REST server on loopback that answers "/api.json" with a fixed document. */
class ApiServer
{
public:
    explicit ApiServer(
        std::string body, int delayMs = 0, bool challenge = false, RequestHold* hold = nullptr)
    {
        m_server.Get("/api.json",
            [this, body, delayMs, challenge, hold](
                const httplib::Request& request, httplib::Response& response)
            {
                ++m_requests;
                if (hold)
                    hold->hold();
                if (challenge && !request.has_header("Authorization"))
                {
                    response.status = 401;
                    response.set_header("WWW-Authenticate", "Basic realm=\"ai\"");
                    return;
                }
                m_authorization = request.get_header_value("Authorization");
                for (int i = 0; i < delayMs / 10 && !m_stopping; ++i)
                    std::this_thread::sleep_for(milliseconds(10));
                response.set_content(body, "application/json");
            });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this]() { m_server.listen_after_bind(); });
    }

    ~ApiServer()
    {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    int requests() const { return m_requests; }
    std::string authorization() const { return m_authorization; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stopping{false};
    std::string m_authorization;
};

std::map<std::string, std::string> probe(EngineFixture& f, long long* elapsedMs = nullptr)
{
    const auto start = steady_clock::now();
    const auto result = f.iengine()->pluginSideSettings();
    if (elapsedMs)
        *elapsedMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
    EXPECT_TRUE(result.isOk());
    if (!result.isOk() || !result.value())
        return {};
    const nx::sdk::Ptr<const nx::sdk::ISettingsResponse> response(result.value());
    const nx::sdk::Ptr<nx::sdk::IStringMap> values(response->values());
    return nx::sdk::toStdMap(values.get());
}

void pointSlotAt(EngineFixture& f, int slot, int webPort)
{
    const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
    f.engine()->m_web_port[slot] = webPort; //< As the server's open-channel reply would.
}

const std::string kDocument = R"({"user_data": ["{\"plugin_server\": {\"package_version\": \"2.7.1\"}}"],
    "channels": {"0": {"name": "a"}, "3": {"name": "b"}}, "zones": {}, "software": "zyl é"})";

} // namespace

TEST(Probe, NoUsableSlotMeansNoRequestAndEmptyValues)
{
    EngineFixture f;
    testing::internal::CaptureStdout();
    f.setSettings(EngineFixture::slots({"0.0.0.0", "", "0.0.0.0", ""}));
    const auto values = probe(f);
    testing::internal::GetCapturedStdout();
    for (int n = 1; n <= 4; ++n)
    {
        const std::string N = std::to_string(n);
        EXPECT_EQ(values.at("Server" + N + ".AssignedChannels"), "0");
        EXPECT_EQ(values.at("Server" + N + ".ServerState"), R"({"channels":0})");
        EXPECT_EQ(values.at("Engine.ServeApiResult" + N), "");
        EXPECT_EQ(values.count("Server" + N + ".PackageVersion"), 0u);
    }
}

TEST(Probe, AnsweringServerGivesVersionChannelsAndTheCompactDocument)
{
    ApiServer server(kDocument);
    EngineFixture f;
    f.setSettings(EngineFixture::slots({"0.0.0.0", "127.0.0.1"}));
    pointSlotAt(f, 1, server.port());
    f.engine()->CheckoutServerUsage(1, true);
    f.engine()->CheckoutServerUsage(1, true);

    const auto values = probe(f);
    EXPECT_EQ(values.at("Server2.PackageVersion"), "2.7.1");
    EXPECT_EQ(values.at("Server2.ServerState"), R"({"channels":2})");
    EXPECT_EQ(values.at("Server2.AssignedChannels"), "2");
    // Compact, members sorted by name, the UTF-8 text kept as it came.
    EXPECT_EQ(values.at("Engine.ServeApiResult2"),
        R"({"channels":{"0":{"name":"a"},"3":{"name":"b"}},"software":"zyl é",)"
        R"("user_data":["{\"plugin_server\": {\"package_version\": \"2.7.1\"}}"],"zones":{}})");
    EXPECT_EQ(values.at("Server1.ServerState"), R"({"channels":0})");
    EXPECT_EQ(server.requests(), 1);
}

TEST(Probe, PackageVersionCandidates)
{
    struct Case { const char* userData; const char* version; };
    const Case cases[] = {
        {R"([5, "{\"plugin_server\": {\"package_version\": \"1\"}}"])", nullptr}, //< First not a text.
        {R"(["{\"other\": 1}", "{\"plugin_server\": {\"package_version\": \"9.9\"}}"])", "9.9"},
        {R"(["{\"plugin_server\": {\"package_version\": 3}}"])", nullptr},
        {R"(["{\"plugin_server\": 7}", "{\"plugin_server\": {\"package_version\": \"2\"}}"])", nullptr},
        {R"(["not json"])", nullptr},
        {R"({"b": "{\"plugin_server\": {\"package_version\": \"b\"}}", "a": "{\"plugin_server\": {\"package_version\": \"a\"}}"})", "a"},
        {R"("{\"plugin_server\": {\"package_version\": \"single\"}}")", "single"},
        {"null", nullptr},
    };
    for (const Case& c: cases)
    {
        const std::string document = std::string(R"({"channels": [1, 2, 3], "user_data": )")
            + c.userData + "}";
        ApiServer server(document);
        EngineFixture f;
        f.setSettings(EngineFixture::slots({"127.0.0.1"}));
        pointSlotAt(f, 0, server.port());
        testing::internal::CaptureStdout();
        const auto values = probe(f);
        testing::internal::GetCapturedStdout();
        if (c.version)
            EXPECT_EQ(values.count("Server1.PackageVersion") ? values.at("Server1.PackageVersion") : "-", c.version) << c.userData;
        else
            EXPECT_EQ(values.count("Server1.PackageVersion"), 0u) << c.userData;
        EXPECT_EQ(values.at("Server1.ServerState"), R"({"channels":3})") << c.userData;
        EXPECT_FALSE(values.at("Engine.ServeApiResult1").empty());
    }
}

TEST(Probe, ChannelCountOfEveryShape)
{
    struct Case { const char* document; int channels; bool hasResult; };
    const Case cases[] = {
        {R"({"channels": null})", 0, true},
        {R"({})", 0, true},
        {R"({"channels": "x"})", 1, true},
        {R"({"channels": []})", 0, true},
        {R"([{"channels": [1, 2]}])", 0, true}, //< Not an object: nothing more comes of it.
        {"not json", 0, false},
    };
    for (const Case& c: cases)
    {
        ApiServer server(c.document);
        EngineFixture f;
        f.setSettings(EngineFixture::slots({"127.0.0.1"}));
        pointSlotAt(f, 0, server.port());
        testing::internal::CaptureStdout();
        const auto values = probe(f);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(values.at("Server1.ServerState"),
            "{\"channels\":" + std::to_string(c.channels) + "}") << c.document;
        EXPECT_EQ(!values.at("Engine.ServeApiResult1").empty(), c.hasResult) << c.document;
    }
}

TEST(Probe, SilentServerCostsAboutTwoSecondsAndCountsAsUnprobed)
{
    ApiServer slow(kDocument, /*delayMs*/ 4000);
    ApiServer fast(kDocument);
    EngineFixture f;
    f.setSettings(EngineFixture::slots({"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    pointSlotAt(f, 0, slow.port());
    pointSlotAt(f, 1, fast.port());
    pointSlotAt(f, 2, 1); //< Nothing listens there: refused at once.

    long long elapsedMs = 0;
    testing::internal::CaptureStdout();
    const auto values = probe(f, &elapsedMs);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(elapsedMs, 3500) << "each probe ends within its time-outs";
    EXPECT_EQ(values.at("Engine.ServeApiResult1"), "");
    EXPECT_EQ(values.count("Server1.PackageVersion"), 0u);
    EXPECT_EQ(values.at("Server1.ServerState"), R"({"channels":0})");
    EXPECT_EQ(values.at("Server2.PackageVersion"), "2.7.1");
    EXPECT_EQ(values.at("Engine.ServeApiResult3"), "");
    EXPECT_NE(out.find("failed to get api json url:http://127.0.0.1:1 \n"), std::string::npos);
}

TEST(Probe, CredentialsAreSentAndNeverPrinted)
{
    ApiServer server(kDocument, 0, /*challenge*/ true);
    EngineFixture f;
    f.setSettings(EngineFixture::slots({"127.0.0.1"}));
    pointSlotAt(f, 0, server.port());
    f.engine()->m_rest_credentials = "operator:s3cret-pw";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto values = probe(f);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.authorization(), "Basic b3BlcmF0b3I6czNjcmV0LXB3"); //< operator:s3cret-pw
    EXPECT_EQ(values.at("Server1.PackageVersion"), "2.7.1");
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(out.find("operator"), std::string::npos);
}

TEST(Probe, TheSlotsAreProbedAtOnce)
{
    // Each server holds its request until all three are held together. Probed one after
    // another, each request would wait out the hold time alone instead.
    RequestHold hold(/*together*/ 3, /*holdTime*/ milliseconds(1500));
    ApiServer first(kDocument, 0, false, &hold);
    ApiServer second(kDocument, 0, false, &hold);
    ApiServer third(kDocument, 0, false, &hold);
    EngineFixture f;
    f.setSettings(EngineFixture::slots({"127.0.0.1", "0.0.0.0", "127.0.0.1", "127.0.0.1"}));
    pointSlotAt(f, 0, first.port());
    pointSlotAt(f, 2, second.port());
    pointSlotAt(f, 3, third.port());

    testing::internal::CaptureStdout();
    const auto values = probe(f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hold.releasedInTime(), 3) << "the three requests were not held at the same time";
    for (const char* slot: {"1", "3", "4"})
    {
        const std::string key = std::string("Server") + slot + ".PackageVersion";
        EXPECT_EQ(values.count(key) ? values.at(key) : "<none>", "2.7.1") << slot;
    }
}

TEST(Probe, SettingsAndCheckoutDoNotWaitForAProbe)
{
    // The server holds the probe's request until the test lets it go. Had the engine's settings
    // or its checkout waited for the probe, the request would have run into its 2 s time-out by
    // the time they returned, and the probe would come back empty.
    RequestHold hold(/*together*/ 2, /*holdTime*/ milliseconds(10000)); //< one request only
    ApiServer server(kDocument, 0, false, &hold);
    EngineFixture f;
    const auto settings = EngineFixture::slots({"127.0.0.1", "127.0.0.2"});
    f.setSettings(settings);
    pointSlotAt(f, 0, server.port());

    testing::internal::CaptureStdout();
    auto pending = std::async(std::launch::async, [&]() { return probe(f); });
    const bool held = hold.waitForArrivals(1, milliseconds(5000));

    auto changed = settings;
    changed["Server2.Address"] = "127.0.0.3";
    f.setSettings(changed);
    std::set<int> candidates{0, 1};
    const int chosen = f.engine()->CheckoutLowUsageServer(candidates);
    f.engine()->CheckoutServerUsage(chosen, false);

    hold.open();
    const auto values = pending.get();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(held) << "the probe's request never came";
    EXPECT_EQ(hold.releasedInTime(), 1);
    ASSERT_EQ(values.count("Server1.PackageVersion"), 1u)
        << "the probe's request ended before the settings and the checkout returned";
    EXPECT_EQ(values.at("Server1.PackageVersion"), "2.7.1");
}

TEST(Probe, ADocumentNestedDeeperThanAPeerMayIsAFailedProbe)
{
    // The document and its "channels" arrays; 100 000 levels once ended the VMS process while
    // the probe re-serialised the document for the settings page.
    const auto nested = [](int depth)
    {
        return "{\"channels\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    struct Case { int depth; bool read; };
    const Case cases[] = {
        {nx::vms_server_plugins::analytics::stub::kPeerJsonMaxDepth, true},
        {nx::vms_server_plugins::analytics::stub::kPeerJsonMaxDepth + 1, false},
        {100000, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.depth);
        ApiServer server(nested(c.depth));
        EngineFixture f;
        f.setSettings(EngineFixture::slots({"127.0.0.1"}));
        pointSlotAt(f, 0, server.port());
        testing::internal::CaptureStdout();
        const auto values = probe(f);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(values.at("Engine.ServeApiResult1"), c.read ? nested(c.depth) : "");
        EXPECT_EQ(values.at("Server1.ServerState"), c.read ? R"({"channels":1})" : R"({"channels":0})");
        EXPECT_EQ(out.find("failed to get api json url:") != std::string::npos, !c.read) << out;
    }
}

TEST(Probe, AUserDataEntryNestedDeeperThanAPeerMayEndsTheSearchAsTextThatIsNotJson)
{
    // An entry with the plug-in's record and a member nested `depth` levels below the entry.
    const auto entry = [](const char* version, int depth)
    {
        return nlohmann::json(std::string(R"({"plugin_server": {"package_version": ")") + version
            + R"("}, "x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}");
    };
    const int limit = nx::vms_server_plugins::analytics::stub::kPeerJsonMaxDepth;
    struct Case { nlohmann::json userData; const char* version; };
    const Case cases[] = {
        {nlohmann::json::array({entry("at-limit", limit)}), "at-limit"},
        {nlohmann::json::array({entry("past", limit + 1)}), nullptr},
        // A deep entry without the record ends the search as "not json" does.
        {nlohmann::json::array({"{\"x\":" + std::string(limit, '[') + std::string(limit, ']') + "}",
            entry("later", 2)}), nullptr},
        {nlohmann::json::array({entry("huge", 200000)}), nullptr},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.version ? c.version : "none");
        const nlohmann::json document = {{"channels", {1, 2}}, {"user_data", c.userData}};
        ApiServer server(document.dump());
        EngineFixture f;
        f.setSettings(EngineFixture::slots({"127.0.0.1"}));
        pointSlotAt(f, 0, server.port());
        testing::internal::CaptureStdout();
        const auto values = probe(f);
        testing::internal::GetCapturedStdout();
        if (c.version)
            EXPECT_EQ(values.count("Server1.PackageVersion") ? values.at("Server1.PackageVersion") : "-", c.version);
        else
            EXPECT_EQ(values.count("Server1.PackageVersion"), 0u);
        // The document itself was read: its text and channel count are shown.
        EXPECT_EQ(values.at("Server1.ServerState"), R"({"channels":2})");
        EXPECT_EQ(values.at("Engine.ServeApiResult1"), document.dump());
    }
}

TEST(Probe, ADocumentLongerThanThePageShowsShowsNoneOfItButItsChannelsAndVersion)
{
    // A server of many channels whose compact document is exactly the page's bound long, and one
    // byte longer: the channels come near it, the text of a member "padding" makes up the rest.
    const size_t bound = nx::vms_server_plugins::analytics::stub::kProbeMaxDocumentBytes;
    const size_t channels = 50000;
    const auto document = [&](size_t bytes)
    {
        const std::string user = R"({"plugin_server": {"package_version": "9.8.7"}})";
        nlohmann::json d = {{"channels", nlohmann::json::array()}, {"padding", ""},
            {"user_data", {user}}};
        for (size_t i = 0; i < channels; ++i)
            d["channels"].push_back({{"name", "channel of a large server"}});
        const size_t bare = d.dump().size();
        EXPECT_LT(bare, bytes);
        d["padding"] = std::string(bytes - bare, 'p');
        return d;
    };
    struct Case { size_t bytes; bool shown; };
    for (const Case& c: {Case{bound, true}, Case{bound + 1, false}})
    {
        SCOPED_TRACE(c.bytes);
        const std::string text = document(c.bytes).dump();
        ASSERT_EQ(text.size(), c.bytes);
        ApiServer server(text);
        EngineFixture f;
        f.setSettings(EngineFixture::slots({"127.0.0.1"}));
        pointSlotAt(f, 0, server.port());
        testing::internal::CaptureStdout();
        const auto values = probe(f);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(values.at("Engine.ServeApiResult1"), c.shown ? text : "");
        EXPECT_EQ(values.at("Server1.ServerState"),
            nlohmann::json({{"channels", channels}}).dump());
        EXPECT_EQ(values.at("Server1.PackageVersion"), "9.8.7");
        EXPECT_EQ(out.find("the settings page shows none of it") == std::string::npos, c.shown);
    }
}
