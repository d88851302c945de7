// The simulated AI server's hostile side, checked from outside as a real process: answers
// without end, nesting bombs in REST answers, open replies and metadata documents, counter-id
// floods, wide unknown events, and the bound on what it queues per frame for a slow reader.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/raw_stream_client.h"
#include "support/sim.h"

using nlohmann::json;
using sim_test::Frame;
using sim_test::RawStreamClient;
using test_support::AiServerSim;

namespace {

constexpr int32_t kMaxFrameBody = 4194304;

/** How deep the brackets of a JSON text go, read without building a value. */
int bracketDepth(const std::string& text)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
    }
    return deepest;
}

/** Whether the text is JSON; checked without building a value, whatever its nesting. */
bool isJson(const std::string& text) { return json::accept(text); }

std::optional<Frame> openChannel(RawStreamClient& c, const std::string& deviceId)
{
    if (!c.sendAll(sim_test::openCommand(deviceId, "Cam")))
        return std::nullopt;
    return c.readFrame();
}

/** Opens a channel on a raw connection and returns the connection's id at the sim. */
uint64_t openedConnection(AiServerSim& sim, RawStreamClient& c, const std::string& deviceId)
{
    const auto reply = openChannel(c, deviceId);
    EXPECT_TRUE(reply && reply->type == 1);
    uint64_t id = 0;
    EXPECT_TRUE(sim.waitFor([&]
        {
            for (const auto& conn: sim.connections())
            {
                if (conn.value("deviceId", "") == deviceId)
                {
                    id = conn["id"].get<uint64_t>();
                    return true;
                }
            }
            return false;
        }));
    return id;
}

} // namespace

//-------------------------------------------------------------------------------------------------
// REST

TEST(SimHostileRest, AnswerWithoutEndGoesOnWhileTheClientReadsAndEndsWhenItStops)
{
    AiServerSim sim({"--fault", R"({"path":"/api.json","endless":true})"});
    constexpr size_t kRead = 20 * 1024 * 1024;
    std::string head;
    size_t received = 0;
    {
        auto client = sim.client(10000);
        const auto r = client->Get("/api.json",
            [&](const char* data, size_t length)
            {
                if (head.size() < 64)
                    head.append(data, std::min<size_t>(length, 64 - head.size()));
                received += length;
                return received < kRead; //< then the client goes away
            });
        EXPECT_FALSE(r) << "an answer without end cannot complete";
    }
    EXPECT_GE(received, kRead);
    EXPECT_EQ(head.substr(0, 12), "{\"endless\":\"");
    EXPECT_EQ(head.substr(12), std::string(head.size() - 12, 'x'));

    // The answer ends at the sim once the client is gone, and the record says how far it got.
    json record;
    ASSERT_TRUE(sim.waitFor([&]
        {
            record = sim.requests()[0];
            return record["outcome"] == "cut";
        })) << record;
    EXPECT_EQ(record["status"], 200);
    EXPECT_GE(record["sentBytes"].get<uint64_t>(), kRead);

    // Clearing the fault ends an answer that is still being read; other paths answer meanwhile.
    // (No ASSERT until the reader is joined: only the clearing ends its read.)
    sim.clearRequests();
    std::thread reader([&]
        {
            // A reader that gives up by itself after a while, should the clearing not end it.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            auto client = sim.client(10000);
            client->Get("/api.json",
                [&](const char*, size_t) { return std::chrono::steady_clock::now() < deadline; });
        });
    EXPECT_TRUE(sim.waitFor([&]
        {
            const json rec = sim.requests();
            return !rec.empty() && rec[0]["outcome"] == "endless";
        }));
    EXPECT_EQ(sim.call("GET", "/api/zones.json").status, 200);
    sim.clearFaults();
    reader.join();
    ASSERT_TRUE(sim.waitFor([&] { return sim.requests()[0]["outcome"] == "released"; }))
        << sim.requests();
    EXPECT_EQ(sim.call("GET", "/api.json").body["channels"].size(), 4u);
}

TEST(SimHostileRest, NestingBombIsAnObjectOfTheGivenDepth)
{
    AiServerSim sim;
    struct Case
    {
        json fault;
        int status;
        int depth;
    };
    const Case cases[] = {
        {{{"path", "/api.json"}, {"nestingDepth", 100000}}, 200, 100000},
        {{{"path", "/api.json"}, {"nestingDepth", 1}}, 200, 1},
        {{{"path", "/api/zones/*"}, {"nestingDepth", 300}, {"status", 404}}, 404, 300},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.fault.dump());
        const int id = sim.addFault(c.fault);
        const std::string path = c.fault["path"] == "/api.json" ? "/api.json" : "/api/zones/7";
        const auto r = sim.call(path == "/api.json" ? "GET" : "PUT", path, json::object());
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(isJson(r.text));
        EXPECT_EQ(bracketDepth(r.text), c.depth);
        EXPECT_EQ(r.text.size(), c.depth == 1 ? 2u : 11u + 2u * (c.depth - 1));
        sim.control("DELETE", "/_sim/faults/" + std::to_string(id));
    }
}

TEST(SimHostileRest, HostileFaultsThatContradictThemselvesAreRefused)
{
    AiServerSim sim;
    const json cases[] = {
        {{"path", "/api.json"}, {"endless", true}, {"hang", true}},
        {{"path", "/api.json"}, {"endless", true}, {"apply", true}},
        {{"path", "/api.json"}, {"endless", "yes"}},
        {{"path", "/api.json"}, {"nestingDepth", 0}},
        {{"path", "/api.json"}, {"nestingDepth", 10}, {"body", "{}"}},
        {{"path", "/api.json"}, {"nestingDepth", 10}, {"endless", true}},
    };
    for (const auto& fault: cases)
        EXPECT_EQ(sim.call("POST", "/_sim/faults", fault).status, 400) << fault;
    EXPECT_TRUE(sim.control("GET", "/_sim/faults")["faults"].empty());

    for (const std::vector<std::string>& args: std::vector<std::vector<std::string>>{
        {"--fault", "not json"}, {"--fault", R"({"path":"/api.json","nestingDepth":-1})"},
        {"--open-reply", R"({"mode":"refuse","errMsgDepth":0})"},
        {"--open-reply", R"({"mode":"success","repeat":2,"count":1})"},
        {"--hostile-per-frame", R"({"kind":"sometimes"})"}})
    {
        try
        {
            AiServerSim bad(args);
            ADD_FAILURE() << "started with " << args[1];
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find("exit status 2"), std::string::npos)
                << args[1] << ": " << e.what();
        }
    }
}

//-------------------------------------------------------------------------------------------------
// Open replies

TEST(SimHostileStream, NestedRefusalAndRepeatedAnswersFromTheCommandLineAndTheControlApi)
{
    AiServerSim sim({"--open-reply", R"({"mode":"refuse","errCode":3,"errMsgDepth":150000})"});
    {
        RawStreamClient c(sim.streamPort());
        const auto reply = openChannel(c, "a");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, 1);
        const std::string text = reply->text();
        EXPECT_TRUE(isJson(text));
        EXPECT_EQ(bracketDepth(text), 150001) << "the reply and its err_msg";
        EXPECT_EQ(text.substr(0, text.find("\"err_msg\":")),
            R"({"command":"zylopen2","err_code":3,"result":false,)");
        EXPECT_EQ(text.substr(text.size() - 3), "]]}");
    }

    // Repeated: that many answers in a row, before anything else; the last one closes.
    sim.setOpenReply({{"mode", "success"}, {"channel", 4}, {"repeat", 2000}, {"closeAfter", true},
        {"count", 1}});
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(c.sendAll(sim_test::openCommand("b", "Cam")));
    const std::string opened = R"({"command":"zylopen2","result":true,"web_port":)"
        + std::to_string(sim.webPort()) + R"(,"zylch":4})";
    for (int i = 0; i < 2000; ++i)
    {
        const auto f = c.readFrame();
        ASSERT_TRUE(f) << "answer " << i;
        ASSERT_EQ(f->text(), opened) << "answer " << i;
    }
    EXPECT_TRUE(c.waitClosed());
    EXPECT_EQ(sim.state()["stream"]["opens"], 2);
}

TEST(SimHostileStream, OpenedAgainAtAnIntervalAndMetadataRepeatedPerVideoFrame)
{
    AiServerSim sim({"--channel", "5", "--open-reply", R"({"mode":"success","intervalMs":2})"});
    sim.control("POST", "/_sim/metadata",
        {{"perFrame", {{"objects", json::array()}, {"timestamp", ""}}}, {"repeat", 3}});
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(c.sendAll(sim_test::openCommand("again", "Cam")));
    const std::string opened = R"({"command":"zylopen2","result":true,"web_port":)"
        + std::to_string(sim.webPort()) + R"(,"zylch":5})";
    // The answer, and then the same again and again while the connection lives.
    for (int i = 0; i < 50; ++i)
    {
        const auto f = c.readFrame();
        ASSERT_TRUE(f) << "answer " << i;
        ASSERT_EQ(f->text(), opened) << "answer " << i;
    }
    EXPECT_EQ(sim.state()["stream"]["opens"], 1);

    // One video frame, three metadata documents (among the answers that go on).
    ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 8, 8, 0, 1000000, "data")));
    int documents = 0;
    for (int i = 0; i < 1000 && documents < 3; ++i)
    {
        const auto f = c.readFrame();
        ASSERT_TRUE(f);
        if (f->type == 3)
            ++documents;
    }
    EXPECT_EQ(documents, 3);
    json stream;
    ASSERT_TRUE(sim.waitFor([&]
        {
            stream = sim.state()["stream"];
            return stream["connections"][0]["metadataSent"] == 3;
        })) << stream;
    EXPECT_EQ(stream["perFrameRepeat"], 3);

    for (const json& reply: {json{{"mode", "success"}, {"intervalMs", 0}},
        json{{"mode", "success"}, {"intervalMs", 5}, {"closeAfter", true}}})
    {
        EXPECT_EQ(sim.call("POST", "/_sim/open-reply", reply).status, 400) << reply;
    }
    EXPECT_EQ(sim.call("POST", "/_sim/metadata", {{"perFrame", "generated"}, {"repeat", 0}})
        .status, 400);
}

//-------------------------------------------------------------------------------------------------
// Metadata documents

TEST(SimHostileStream, HostileDocumentsAreWhatTheirParametersSay)
{
    AiServerSim sim;
    RawStreamClient c(sim.streamPort());
    const uint64_t conn = openedConnection(sim, c, "cam");
    const auto send = [&](json request)
    {
        request["conn"] = conn;
        return sim.control("POST", "/_sim/hostile", request);
    };

    // A nesting bomb in a metadata document, deep in "objects".
    {
        const json answer = send({{"kind", "nestedDocument"}, {"depth", 100000}});
        EXPECT_EQ(answer["sent"], 1);
        const auto f = c.readFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, 3);
        EXPECT_EQ(f->text().rfind("{\"objects\":[[[", 0), 0u);
        EXPECT_TRUE(isJson(f->text()));
        EXPECT_EQ(bracketDepth(f->text()), 100000);
        EXPECT_EQ(answer["bytes"], 24 + f->body.size());
    }

    // Counter floods: frames just under the frame limit, every id new across frames and
    // requests; "dropFrame" ends the list with an element that has no text "typename".
    {
        std::set<int64_t> ids;
        int64_t next = -1;
        for (const bool dropFrame: {false, true})
        {
            const json answer = send({{"kind", "counterFlood"}, {"frames", 2},
                {"dropFrame", dropFrame}});
            EXPECT_EQ(answer["sent"], 2);
            if (next >= 0)
            {
                EXPECT_EQ(answer["firstCounterId"], next);
            }
            next = answer["nextCounterId"].get<int64_t>();
            for (int i = 0; i < 2; ++i)
            {
                const auto f = c.readFrame(10000);
                ASSERT_TRUE(f);
                EXPECT_LE(f->body.size(), 4000000u);
                EXPECT_GE(f->body.size(), 4000000u - 64);
                const json doc = json::parse(f->text());
                ASSERT_TRUE(doc.contains("timestamp"));
                json elements = doc["objects"];
                if (dropFrame)
                {
                    EXPECT_EQ(elements.back(), (json{{"typename", false}}));
                    elements.erase(elements.size() - 1);
                }
                EXPECT_GT(elements.size(), 60000u);
                for (const auto& e: elements)
                {
                    ASSERT_EQ(e["typename"], "zyl.meta.data.count.Value");
                    EXPECT_TRUE(ids.insert(e["id"].get<int64_t>()).second) << e;
                }
            }
        }
        EXPECT_EQ(static_cast<int64_t>(ids.size()), next - *ids.begin());
    }

    // A wide event of an unknown type: an array that deep, filled up to the size asked for.
    {
        const json answer = send({{"kind", "wideUnknownEvent"}, {"depth", 78},
            {"bytes", 3000000}});
        const auto f = c.readFrame(10000);
        ASSERT_TRUE(f);
        EXPECT_LE(f->body.size(), 3000000u);
        EXPECT_GE(f->body.size(), 3000000u - 1);
        const json doc = json::parse(f->text());
        ASSERT_EQ(doc["objects"].size(), 1u);
        const json& event = doc["objects"][0];
        EXPECT_EQ(event["typename"], "zyl.meta.data.Event");
        EXPECT_EQ(event["type"], "shouting");
        const json* level = &event["wide"];
        for (int d = 1; d < 78; ++d)
        {
            ASSERT_TRUE(level->is_array() && level->size() == 1) << "level " << d;
            level = &(*level)[0];
        }
        EXPECT_GT(level->size(), 1400000u);
        EXPECT_EQ((*level)[0], 0);
        EXPECT_EQ(bracketDepth(f->text()), 78 + 3);
    }

    // What cannot be sent as one frame, or would queue too much at once, is refused.
    for (const json& request: {
        json{{"kind", "nestedDocument"}, {"depth", kMaxFrameBody}},
        json{{"kind", "wideUnknownEvent"}, {"depth", 100}, {"bytes", kMaxFrameBody + 1}},
        json{{"kind", "counterFlood"}, {"frames", 200}},
        json{{"kind", "counterFlood"}, {"frames", 0}},
        json{{"kind", "floods"}}})
    {
        json r = request;
        r["conn"] = conn;
        EXPECT_EQ(sim.call("POST", "/_sim/hostile", r).status, 400) << request;
    }
    EXPECT_EQ(sim.call("POST", "/_sim/hostile", {{"kind", "nestedDocument"}, {"conn", 999}})
        .status, 404);
    EXPECT_TRUE(c.quietFor(200));
}

TEST(SimHostileStream, PerFrameDocumentsWaitForNoMoreThanTheBacklogOfASlowReader)
{
    AiServerSim sim({"--hostile-per-frame", R"({"kind":"counterFlood","bytes":1000000})"});
    RawStreamClient c(sim.streamPort());
    openedConnection(sim, c, "slow");
    EXPECT_EQ(sim.state()["stream"]["perFrame"], "hostile");

    // 200 video frames, each answered with 1 MB, while nothing is read: the answers fill the
    // socket's buffers and then 16 MiB of the sim's queue; the rest is skipped.
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i)
        ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 8, 8, 0, i, "data")));
    json stream;
    ASSERT_TRUE(sim.waitFor([&]
        {
            stream = sim.state()["stream"];
            return stream["connections"][0]["videoFrames"] == kFrames;
        }, 10000)) << stream;
    const auto sent = stream["connections"][0]["metadataSent"].get<uint64_t>();
    const auto skipped = stream["perFrameSkipped"].get<uint64_t>();
    EXPECT_EQ(sent + skipped, static_cast<uint64_t>(kFrames));
    EXPECT_GT(skipped, 0u);
    // At most 16 MiB queued, one more document behind it, and what the sockets hold.
    const auto bytesOut = stream["connections"][0]["bytesOut"].get<int64_t>();
    EXPECT_LE(static_cast<int64_t>(sent - 1) * 1000024 - bytesOut, 16 * 1024 * 1024) << stream;

    // What does arrive is the flood, in order.
    const auto f = c.readFrame(10000);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 3);
    const json doc = json::parse(f->text());
    EXPECT_EQ(doc["objects"][0]["typename"], "zyl.meta.data.count.Value");
}
