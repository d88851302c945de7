// The simulated AI server's stream side, driven with a bare socket client: open-command
// replies of every kind, the frame record, metadata (scripted and per frame), injected bad
// frames, the stall, and stopping and restarting the listener.
#include <thread>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "sim/raw_stream_client.h"
#include "support/sim.h"

using nlohmann::json;
using sim_test::Frame;
using sim_test::RawStreamClient;
using test_support::AiServerSim;

namespace {

// Connects, sends the open command and returns the reply.
std::optional<Frame> openChannel(RawStreamClient& c, const std::string& deviceId,
    const std::string& deviceName = "Cam A")
{
    // A failed send and a missing reply both give an empty optional, so callers check the result
    // before they look into the frame wherever a reply might not come.
    if (!c.sendAll(sim_test::openCommand(deviceId, deviceName)))
        return std::nullopt;
    return c.readFrame();
}

// Bad text gives a discarded value and no exception, which lets tests check for replies that are
// not JSON. The text of the frame is parsed rather than its body, so a reply with a trailing NUL
// can be read as well.
json replyJson(const Frame& f)
{
    return json::parse(f.text(), nullptr, /*allow_exceptions*/ false);
}

// Each test has its own sim process, so channels are handed out from 0 again and the frame record
// starts empty.
class SimStreamTest: public ::testing::Test
{
protected:
    AiServerSim sim;

    // The id of the only live connection, once the sim has it.
    uint64_t onlyConnection()
    {
        // Stays 0 if the wait runs out. EXPECT is used below because the ASSERT macros return
        // without a value and cannot stand in a function that returns one.
        uint64_t id = 0;
        EXPECT_TRUE(sim.waitFor([&] {
            const json c = sim.connections();
            // None or more than one connection counts as not ready, so the poll goes on and the id
            // is never taken from the wrong connection.
            if (c.size() != 1)
                return false;
            id = c[0]["id"].get<uint64_t>();
            return true;
        }));
        return id;
    }
};

} // namespace

//-------------------------------------------------------------------------------------------------
// Open command

TEST_F(SimStreamTest, SuccessReplyNamesAChannelPerDeviceAndTheWebPort)
{
    // The three clients live until the end of the test, since the list of connections further down
    // is expected to hold all of them.
    RawStreamClient a(sim.streamPort());
    const auto ra = openChannel(a, "1", "Cam A");
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->magic, sim_test::kMagic);
    // Replies are frames of type 1, while the open command itself goes out as type 0.
    EXPECT_EQ(ra->type, 1);
    EXPECT_EQ(replyJson(*ra), (json{{"command", "zylopen2"}, {"result", true}, {"zylch", 0},
        {"web_port", sim.webPort()}}));

    RawStreamClient b(sim.streamPort());
    EXPECT_EQ(replyJson(*openChannel(b, "2"))["zylch"], 1);
    // The same camera keeps its channel when it connects again.
    RawStreamClient a2(sim.streamPort());
    EXPECT_EQ(replyJson(*openChannel(a2, "1"))["zylch"], 0);

    // Polled because the sim keeps its list in another process. The entries are in the order of
    // connecting, so the first is client a.
    ASSERT_TRUE(sim.waitFor([&] { return sim.connections().size() == 3; }));
    const json conns = sim.connections();
    EXPECT_EQ(conns[0]["deviceId"], "1");
    EXPECT_EQ(conns[0]["deviceName"], "Cam A");
    EXPECT_EQ(conns[0]["channel"], 0);
    EXPECT_EQ(conns[0]["channelOpen"], true);
    // Two entries for three connections: channels belong to device ids and not to connections.
    EXPECT_EQ(sim.state()["stream"]["deviceChannels"], (json{{"1", 0}, {"2", 1}}));
}

TEST(SimStreamCommandLine, ReplyWebPortChannelAndRefusalFromTheCommandLine)
{
    {
        // Both options replace values that the sim would otherwise choose itself: the channel it
        // would hand out from 0 and its own web port.
        AiServerSim sim({"--reply-web-port", "9000", "--channel", "5"});
        RawStreamClient c(sim.streamPort());
        EXPECT_EQ(replyJson(*openChannel(c, "x")), (json{{"command", "zylopen2"},
            {"result", true}, {"zylch", 5}, {"web_port", 9000}}));
    }
    {
        // The argument holds the code and the message after the mode: "refuse:2:busy" gives
        // err_code 2 and msg "busy". The reply has an err_msg as well, whose text is left open
        // here.
        AiServerSim sim({"--open-reply", "refuse:2:busy"});
        RawStreamClient c(sim.streamPort());
        const json r = replyJson(*openChannel(c, "x"));
        EXPECT_EQ(r["result"], false);
        EXPECT_EQ(r["err_code"], 2);
        EXPECT_EQ(r["msg"], "busy");
        EXPECT_TRUE(r.contains("err_msg"));
    }
    {
        AiServerSim sim({"--open-reply", "none"});
        RawStreamClient c(sim.streamPort());
        // openChannel() would wait for a reply that never comes, so the command is sent alone and
        // the silence is checked.
        ASSERT_TRUE(c.sendAll(sim_test::openCommand("x", "y")));
        EXPECT_TRUE(c.quietFor(300));
    }
}

TEST_F(SimStreamTest, EachConfiguredReplyKindIsSentAsConfigured)
{
    struct Case
    {
        const char* what;
        json spec;
        // Expected reply text; empty: see checks below.
        std::string text;
    };
    // The expected texts have their members in alphabetical order because nlohmann::json keeps
    // object keys sorted. A null errCode or errMsg leaves the member out, and the case with an
    // empty text is checked member by member below.
    const Case cases[] = {
        {"refuse 1", {{"mode", "refuse"}, {"errCode", 1}, {"errMsg", "no channel"}},
            R"({"command":"zylopen2","err_code":1,"err_msg":"no channel","result":false})"},
        {"refuse 2", {{"mode", "refuse"}, {"errCode", 2}, {"errMsg", "x"}},
            R"({"command":"zylopen2","err_code":2,"err_msg":"x","result":false})"},
        {"refuse 3", {{"mode", "refuse"}, {"errCode", 3}, {"errMsg", "x"}},
            R"({"command":"zylopen2","err_code":3,"err_msg":"x","result":false})"},
        {"refuse 4", {{"mode", "refuse"}, {"errCode", 4}, {"errMsg", "x"}},
            R"({"command":"zylopen2","err_code":4,"err_msg":"x","result":false})"},
        {"refuse without code, with msg", {{"mode", "refuse"}, {"errCode", nullptr},
            {"errMsg", nullptr}, {"msg", "Unknown command"}}, ""},
        {"unknown", {{"mode", "unknown"}},
            R"({"command":"zylopen2","msg":"Unknown command","result":false})"},
        {"unreadable", {{"mode", "unreadable"}}, R"({"command":"zylopen2","result":"yes"})"},
        {"raw", {{"mode", "raw"}, {"body", "{\"command\":\"zylopen2\",\"result\":true}"}},
            "{\"command\":\"zylopen2\",\"result\":true}"},
        {"success with web port 0", {{"mode", "success"}, {"webPort", 0}, {"channel", 9}},
            R"({"command":"zylopen2","result":true,"web_port":0,"zylch":9})"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        // Without a count the spec becomes the standing reply, so each case replaces the one
        // before. A new client is needed each time because the reply is given to an open command
        // on a fresh connection.
        sim.setOpenReply(c.spec);
        RawStreamClient client(sim.streamPort());
        const auto reply = openChannel(client, "dev");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, 1);
        EXPECT_EQ(reply->body.find('\0'), std::string::npos); // no NUL unless asked
        if (!c.text.empty())
        {
            // Compares characters and not parsed JSON, so the exact form on the wire is fixed,
            // including the raw and unreadable bodies.
            EXPECT_EQ(reply->text(), c.text);
        }
        else
        {
            const json r = replyJson(*reply);
            EXPECT_EQ(r["result"], false);
            EXPECT_FALSE(r.contains("err_code"));
            EXPECT_EQ(r["msg"], "Unknown command");
        }
        // The connection stays open after the reply.
        EXPECT_TRUE(client.quietFor(50));
    }
}

TEST_F(SimStreamTest, NotJsonNoReplyNulDelayAndCloseAfter)
{
    {
        // The frame around such a reply is still a proper one of type 1; only its content cannot
        // be parsed.
        sim.setOpenReply({{"mode", "notJson"}});
        RawStreamClient c(sim.streamPort());
        const auto r = openChannel(c, "d");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, 1);
        EXPECT_TRUE(replyJson(*r).is_discarded());
    }
    {
        sim.setOpenReply({{"mode", "none"}});
        RawStreamClient c(sim.streamPort());
        ASSERT_TRUE(c.sendAll(sim_test::openCommand("d", "n")));
        EXPECT_TRUE(c.quietFor(300));
        // Frames are still read and recorded.
        ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 1, 1, 0, 5, "abc")));
        // The record also holds the open commands of this client and of the one in the block
        // before, so the last entry is checked and not a fixed position.
        ASSERT_TRUE(sim.waitFor([&] {
            const json f = sim.frames();
            return f.size() >= 2 && f.back()["type"] == 2;
        }));
    }
    {
        // The reply is due after 200 ms. A silence of 100 ms first and a frame afterwards shows
        // that the delay took place without relying on exact timing.
        sim.setOpenReply({{"mode", "success"}, {"nul", true}, {"delayMs", 200}});
        RawStreamClient c(sim.streamPort());
        ASSERT_TRUE(c.sendAll(sim_test::openCommand("d", "n")));
        EXPECT_TRUE(c.quietFor(100)); // not yet
        const auto r = c.readFrame();
        ASSERT_TRUE(r);
        // Guards the call of back() in the next line, which is undefined for an empty string.
        ASSERT_FALSE(r->body.empty());
        EXPECT_EQ(r->body.back(), '\0');
        // The NUL counts as part of the body, so the length in the header includes it.
        EXPECT_EQ(r->length, static_cast<int32_t>(r->body.size()));
        EXPECT_EQ(replyJson(*r)["result"], true);
    }
    {
        // The refusal must arrive whole before the connection ends, so the reply is read first and
        // the end is awaited after it.
        sim.setOpenReply({{"mode", "refuse"}, {"errCode", 4}, {"closeAfter", true}});
        RawStreamClient c(sim.streamPort());
        const auto r = openChannel(c, "d");
        ASSERT_TRUE(r);
        EXPECT_EQ(replyJson(*r)["err_code"], 4);
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(SimStreamTest, OneShotRepliesComeFirstThenTheStandingReplyReturns)
{
    // A spec with a count goes into a queue and does not replace the standing reply. Two refusals
    // and one unknown are used up in the order in which they were set, and then the default
    // success returns.
    sim.setOpenReply({{"mode", "refuse"}, {"errCode", 2}, {"count", 2}});
    sim.setOpenReply({{"mode", "unknown"}, {"count", 1}});
    const char* expected[] = {"refuse2", "refuse2", "unknown", "success", "success"};
    for (const char* e: expected)
    {
        RawStreamClient c(sim.streamPort());
        const json r = replyJson(*openChannel(c, "d"));
        // Reduces each reply to one word so that the sequence can be compared. Success is tested
        // first, then the presence of a code, and a failure without a code counts as unknown.
        std::string got = r["result"] == true ? "success"
            : r.contains("err_code") ? "refuse" + std::to_string(r["err_code"].get<int>())
            : "unknown";
        EXPECT_EQ(got, e);
    }
    EXPECT_EQ(sim.state()["stream"]["opens"], 5);
    // Refused are a mode that does not exist, a raw reply without its body, and a count of zero.
    EXPECT_EQ(sim.call("POST", "/_sim/open-reply", json{{"mode", "maybe"}}).status, 400);
    EXPECT_EQ(sim.call("POST", "/_sim/open-reply", json{{"mode", "raw"}}).status, 400);
    EXPECT_EQ(sim.call("POST", "/_sim/open-reply",
        json{{"mode", "success"}, {"count", 0}}).status, 400);
}

TEST_F(SimStreamTest, OtherCommandsGetUnknownCommandAndUnreadableOnesNothing)
{
    RawStreamClient c(sim.streamPort());
    // A command that can be read but is not known gets a reply that repeats its name.
    ASSERT_TRUE(c.sendAll(sim_test::frame(0, "{\"command\":\"zylclose\"}")));
    const auto r = c.readFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(replyJson(*r), (json{{"command", "zylclose"}, {"result", false},
        {"msg", "Unknown command"}}));
    // Text that cannot be parsed gets no reply, because there is no command name to repeat. The
    // connection goes on.
    ASSERT_TRUE(c.sendAll(sim_test::frame(0, "not json")));
    EXPECT_TRUE(c.quietFor(200));
    // The quiet period above gave the sim time to record the second frame, so no further wait is
    // made here.
    const json f = sim.frames();
    ASSERT_EQ(f.size(), 2u);
    // The parsed form is null for the unreadable command, while its text is kept as it came.
    EXPECT_TRUE(f[1]["command"].is_null());
    EXPECT_EQ(f[1]["text"], "not json");
}

//-------------------------------------------------------------------------------------------------
// Frame record

TEST_F(SimStreamTest, CommandAndVideoFramesAreRecordedWithTheirFields)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "1", "Cam A"));
    std::vector<std::string> data;
    for (int i = 0; i < 3; ++i)
    {
        // Each frame has its own length, 1000, 1001 and 1002 bytes, so an entry that is mixed up
        // with its neighbour shows at once.
        data.push_back(sim_test::patternData(i, 1000 + i));
        // Only the first frame has flag 1, and the times are 40000 microseconds apart, so both
        // fields differ between frames.
        ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 1920, 1080, i == 0 ? 1u : 0u,
            1000000 + i * 40000, data.back())));
    }
    // The open command is frame 0 and the three video frames follow it, which makes four.
    ASSERT_TRUE(sim.waitFor([&] { return sim.frames().size() == 4; }));
    const json f = sim.frames(0, /*withData*/ true);

    EXPECT_EQ(f[0]["type"], 0);
    EXPECT_EQ(f[0]["valid"], true);
    EXPECT_EQ(f[0]["length"], 59); // 58 characters and the NUL
    EXPECT_EQ(f[0]["text"], "{\"command\":\"zylopen2\",\"deviceid\":\"1\",\"devicename\":\"Cam A\"}");
    EXPECT_EQ(f[0]["nulTerminated"], true);
    EXPECT_EQ(f[0]["command"]["devicename"], "Cam A");

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        const json& v = f[i + 1];
        EXPECT_EQ(v["type"], 2);
        // The length covers the 56 bytes of the video header in front of the data: 1000 + i + 56.
        EXPECT_EQ(v["length"], 1056 + i);
        EXPECT_EQ(v["codec"], "H264");
        EXPECT_EQ(v["width"], 1920);
        EXPECT_EQ(v["height"], 1080);
        EXPECT_EQ(v["dataSize"], 1000 + i);
        EXPECT_EQ(v["dataLength"], 1000 + i);
        EXPECT_EQ(v["flags"], i == 0 ? 1 : 0);
        EXPECT_EQ(v["timestampUs"], 1000000 + i * 40000);
        EXPECT_EQ(v["checksum"], sim_test::fnv1a(data[i]));
        // The head is the hex form of the first 16 data bytes; the full data is there because it
        // was asked for above.
        EXPECT_EQ(v["head"], sim_test::hex(data[i].substr(0, 16)));
        EXPECT_EQ(v["dataHex"], sim_test::hex(data[i]));
        EXPECT_EQ(v["conn"], f[0]["conn"]);
        // The entry v is f[i + 1], so f[i] is the frame just before it, and for the first video
        // frame that is the open command.
        EXPECT_GT(v["seq"].get<uint64_t>(), f[i]["seq"].get<uint64_t>());
    }
    const json conn = sim.connections()[0];
    EXPECT_EQ(conn["videoFrames"], 3);
    EXPECT_EQ(conn["framesIn"], 4);
    // The open command takes 24 bytes of header and 59 of body, which is 83. Each video frame
    // takes 24 + 56 + 1000 + i, so 1080 + i, and the three values of i add up to 3. The total is
    // 3326.
    EXPECT_EQ(conn["bytesIn"], 83 + 3 * 1080 + 3);

    // since= and clear work like the request record's.
    EXPECT_EQ(sim.frames(f[1]["seq"].get<uint64_t>()).size(), 2u);
    sim.clearFrames();
    EXPECT_EQ(sim.frames().size(), 0u);
}

TEST_F(SimStreamTest, InvalidHeadersAreRecordedAndSkippedWithoutLosingSync)
{
    // The frames go out as one block of bytes on one connection. After each bad header the sim has
    // to find the start of the next frame from the claimed length alone, and one wrong skip would
    // spoil all entries that follow.
    RawStreamClient c(sim.streamPort());
    std::string bytes;
    bytes += sim_test::header(3, 8, 0x0102030405060708ull) + "12345678"; // wrong magic
    bytes += sim_test::header(6, 4) + "abcd"; // type out of range
    bytes += sim_test::header(-1, 0);
    bytes += sim_test::frame(4, "four"); // valid and dropped
    // The largest valid length is 4194304, which is 4 * 1024 * 1024. The claimed body is really
    // sent, so that it can be skipped.
    bytes += sim_test::header(3, 4194305) + std::string(4194305, 'z'); // one byte too long
    bytes += sim_test::frame(3, ""); // length 0 is valid
    bytes += sim_test::videoFrame("H265", 2, 2, 0, 77, "xy");
    // The longer time limit is for the body of more than 4 MB in the middle.
    ASSERT_TRUE(c.sendAll(bytes, 20000));
    ASSERT_TRUE(sim.waitFor([&] { return sim.frames().size() == 7; }, 10000));
    const json f = sim.frames();
    struct Expect
    {
        int type;
        bool valid;
        bool magicOk;
        int64_t skipped; //< -1: not an invalid header
    };
    // One entry for each frame in the order of sending. For invalid headers skipped equals the
    // claimed length, which is 0 for the frame without a body. A wrong magic and a wrong type or
    // length are told apart by magicOk.
    const Expect expected[] = {
        {3, false, false, 8}, {6, false, true, 4}, {-1, false, true, 0}, {4, true, true, -1},
        {3, false, true, 4194305}, {3, true, true, -1}, {2, true, true, -1}};
    for (size_t i = 0; i < 7; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i]["type"], expected[i].type);
        EXPECT_EQ(f[i]["valid"], expected[i].valid);
        EXPECT_EQ(f[i]["magicOk"], expected[i].magicOk);
        if (expected[i].skipped >= 0)
        {
            EXPECT_EQ(f[i]["skipped"], expected[i].skipped);
        }
    }
    EXPECT_EQ(f[0]["magic"], "0x0102030405060708");
    // That the last frame is read with the right codec and time is the real proof that the
    // position in the stream was never lost.
    EXPECT_EQ(f[6]["codec"], "H265");
    EXPECT_EQ(f[6]["timestampUs"], 77);
    // The wrong magic, the types 6 and -1, and the body that is too long. The frame of type 4 is
    // dropped but valid, so it does not count.
    EXPECT_EQ(sim.state()["stream"]["frameCounts"]["invalid"], 4);

    // A negative length cannot be skipped: the sim ends the connection.
    ASSERT_TRUE(c.sendAll(sim_test::header(3, -5)));
    EXPECT_TRUE(c.waitClosed());
}

//-------------------------------------------------------------------------------------------------
// Metadata

TEST_F(SimStreamTest, ScriptedMetadataGoesToTheChosenConnections)
{
    RawStreamClient a(sim.streamPort());
    RawStreamClient b(sim.streamPort());
    // Both channels are opened first, since the targets below are chosen by device id and channel.
    // A is opened before B and so has channel 0.
    ASSERT_TRUE(openChannel(a, "A"));
    ASSERT_TRUE(openChannel(b, "B"));
    const json doc{{"timestamp", "2023-01-01T00:00:00Z"}, {"objects", json::array()}};

    EXPECT_EQ(sim.sendMetadata({{"deviceId", "B"}, {"document", doc}})["sent"], 1);
    const auto fb = b.readFrame();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->type, 3);
    EXPECT_EQ(json::parse(fb->body), doc);
    // The sent count alone would not show who received the frame, so the other client is checked
    // for silence.
    EXPECT_TRUE(a.quietFor(100));

    // A text goes out as it is, without having to be JSON, and the NUL is added because it was
    // asked for.
    EXPECT_EQ(sim.sendMetadata({{"channel", 0}, {"text", "raw text"}, {"nul", true}})["sent"], 1);
    const auto fa = a.readFrame();
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa->body, std::string("raw text") + '\0');

    // Without a target the document goes to every open connection, which is two here.
    EXPECT_EQ(sim.sendMetadata({{"document", doc}})["sent"], 2);
    EXPECT_TRUE(a.readFrame());
    EXPECT_TRUE(b.readFrame());

    // The three refusals differ: a well-formed target that matches no connection gives 404, while
    // a target of the wrong type and a request without any content give 400.
    EXPECT_EQ(sim.call("POST", "/_sim/metadata", json{{"conn", 999}, {"document", doc}}).status,
        404);
    EXPECT_EQ(sim.call("POST", "/_sim/metadata", json{{"conn", "x"}, {"document", doc}}).status,
        400);
    EXPECT_EQ(sim.call("POST", "/_sim/metadata", json{{"conn", 1}}).status, 400);
}

TEST_F(SimStreamTest, PerFrameTemplateIsStampedWithEachFramesTime)
{
    // The timestamp in the template is only a placeholder that is overwritten for each frame. All
    // other members must come through unchanged.
    const json tmpl{{"timestamp", "replaced"}, {"objects", json::array({
        {{"typename", "zyl.meta.data.Object"}, {"id", 3}}})}};
    sim.setPerFrameMetadata(tmpl);
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    // Times are in microseconds since 1970 and are always written with six decimals. The value -1
    // needs care: plain integer division gives second 0 and a negative remainder, so the right
    // result has to step back to the last second of 1969 and use 999999.
    const struct
    {
        int64_t us;
        const char* text;
    } stamps[] = {
        {1686832496789123, "2023-06-15T12:34:56.789123Z"},
        {1672531200000000, "2023-01-01T00:00:00.000000Z"},
        {0, "1970-01-01T00:00:00.000000Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto& s: stamps)
    {
        ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 4, 4, 0, s.us, "data")));
        const auto f = c.readFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, 3);
        json expected = tmpl;
        expected["timestamp"] = s.text;
        EXPECT_EQ(json::parse(f->body), expected);
    }
    // Exactly one document was sent for each of the four frames, and none for the open command.
    EXPECT_EQ(sim.connections()[0]["metadataSent"], 4);

    // A null template switches the answers off again, also for a connection that is already open.
    sim.setPerFrameMetadata(nullptr);
    ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 4, 4, 0, 1, "data")));
    EXPECT_TRUE(c.quietFor(200));
}

TEST_F(SimStreamTest, GeneratedSceneHasTimestampObjectsCounterAndAnAreaEvent)
{
    // The string selects a scene built by the sim in place of a template.
    sim.setPerFrameMetadata("generated");
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    bool sawEvent = false;
    // The 60 frames cover 2.4 seconds of stream time at 40 ms each. The loop does not wait between
    // frames, so the scene is driven by the frame times and count, not by a pause here.
    for (int i = 0; i < 60; ++i)
    {
        ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 4, 4, 0,
            1672531200000000 + i * 40000, "d")));
        const auto f = c.readFrame();
        ASSERT_TRUE(f);
        const json doc = json::parse(f->body);
        ASSERT_TRUE(doc["objects"].is_array());
        ASSERT_TRUE(doc["timestamp"].is_string());
        // Frame 1 lies 40000 microseconds after the start of 2023, which must show as .040000 in
        // the text.
        if (i == 1)
        {
            EXPECT_EQ(doc["timestamp"], "2023-01-01T00:00:00.040000Z");
        }
        // Collected as a set because only the presence of each kind matters, not how many objects
        // of it there are.
        std::set<std::string> kinds;
        for (const auto& o: doc["objects"])
            kinds.insert(o["typename"].get<std::string>());
        EXPECT_TRUE(kinds.count("zyl.meta.data.Object"));
        EXPECT_TRUE(kinds.count("zyl.meta.data.count.Value"));
        // The event need not be in every document, unlike the object and the counter, so it is
        // enough that one of the frames brought it.
        sawEvent = sawEvent || kinds.count("zyl.meta.data.Event") > 0;
    }
    EXPECT_TRUE(sawEvent);
}

TEST(SimStreamCommandLine, PerFrameTemplateFromAFile)
{
    const std::string path = ::testing::TempDir() + "sim_stream_tmpl_" + std::to_string(getpid())
        + ".json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the sim starts.
    std::ofstream(path) << R"({"timestamp":"", "objects":[], "mark": 7})";
    AiServerSim sim({"--metadata-per-frame", path});
    // Removed before the first frame is sent, so the template must have been loaded at the start
    // and not for each frame.
    std::remove(path.c_str());
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    ASSERT_TRUE(c.sendAll(sim_test::videoFrame("H264", 4, 4, 0, 1000000, "x")));
    const auto f = c.readFrame();
    ASSERT_TRUE(f);
    const json doc = json::parse(f->body);
    EXPECT_EQ(doc["mark"], 7);
    EXPECT_EQ(doc["timestamp"], "1970-01-01T00:00:01.000000Z");
}

//-------------------------------------------------------------------------------------------------
// Injection

TEST_F(SimStreamTest, InjectedFramesHaveTheExactBytes)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    // Injections are aimed by connection id, and only the sim knows that id, so it is asked for
    // once the channel is open.
    const uint64_t conn = onlyConnection();
    struct Case
    {
        const char* what;
        json request;
        std::string bytes;
    };
    // Each case lists the complete bytes expected on the wire. The one with 00 ff passes its
    // length to std::string, because a NUL would otherwise end the literal at once. The frame with
    // a claimed length has 10 in its header but only the two bytes "ab" behind it.
    const Case cases[] = {
        {"bad magic", {{"kind", "badMagic"}, {"length", 4}},
            sim_test::header(3, 4, 0x1122334455667788ull) + "xxxx"},
        {"oversized header only", {{"kind", "oversized"}, {"sendBody", false}},
            sim_test::header(3, 4194305)},
        {"negative length", {{"kind", "oversized"}, {"length", -1}}, sim_test::header(3, -1)},
        {"type 4", {{"kind", "type4"}}, sim_test::frame(4, "{\"ignored\":true}")},
        {"type 5 with text", {{"kind", "type5"}, {"text", "t"}}, sim_test::frame(5, "t")},
        {"any frame", {{"kind", "frame"}, {"type", -1}, {"hex", "00ff"}},
            sim_test::header(-1, 2) + std::string("\x00\xff", 2)},
        {"frame with claimed length", {{"kind", "frame"}, {"type", 3}, {"text", "ab"},
            {"length", 10}}, sim_test::header(3, 10) + "ab"},
        {"raw", {{"kind", "raw"}, {"hex", "de ad be ef"}}, "\xde\xad\xbe\xef"},
    };
    for (const auto& k: cases)
    {
        SCOPED_TRACE(k.what);
        json request = k.request;
        request["conn"] = conn;
        const json r = sim.inject(request);
        EXPECT_EQ(r["sent"], 1);
        // The reported size counts the header and the body bytes that were really sent, not the
        // length claimed in the header.
        EXPECT_EQ(r["bytes"], k.bytes.size());
        std::string got;
        // Reads just as many bytes as the case expects. Anything extra would stay in the socket
        // and make the next case fail.
        ASSERT_TRUE(c.readExact(k.bytes.size(), &got));
        EXPECT_EQ(got, k.bytes);
    }
    // The oversized frame with its body, as a resynchronising receiver needs it.
    const json big = sim.inject({{"kind", "oversized"}});
    EXPECT_EQ(big["bytes"], 24 + 4194305);
    std::string got;
    ASSERT_TRUE(c.readExact(24 + 4194305, &got, 20000));
    EXPECT_EQ(got.substr(0, 24), sim_test::header(3, 4194305));
    // Nothing may be left after the last body, which also rules out surplus bytes from the cases
    // before.
    EXPECT_TRUE(c.quietFor(50));
}

TEST_F(SimStreamTest, TruncatedFrameIsFollowedByTheEndOfTheConnection)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    // The header promises 50 bytes, but only 7 follow before the connection is closed.
    const json r = sim.inject({{"kind", "truncated"}, {"length", 50}, {"partial", 7}});
    EXPECT_EQ(r["close"], true);
    std::string got;
    // 24 bytes of header and 7 of body, so 31 arrive in full before the end is awaited.
    ASSERT_TRUE(c.readExact(24 + 7, &got));
    EXPECT_EQ(got.substr(0, 24), sim_test::header(3, 50));
    EXPECT_TRUE(c.waitClosed());
    // The client may see the end before the sim has updated its lists, so this is polled. The
    // connection then moves to the list of closed ones.
    ASSERT_TRUE(sim.waitFor([&] { return sim.connections().empty(); }));
    EXPECT_EQ(sim.state()["stream"]["closedConnections"].size(), 1u);
}

TEST_F(SimStreamTest, MalformedInjectionsAreRefusedAndUnmatchedTargetsAre404)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    // In order: an unknown kind, no kind, raw without bytes, hex with an odd number of digits, a
    // frame without a type, a truncated frame whose 5 partial bytes would be the whole body of 5,
    // and a negative length with a bad magic.
    const json bad[] = {
        {{"kind", "sideways"}},
        json::object(),
        {{"kind", "raw"}},
        {{"kind", "raw"}, {"hex", "abc"}},
        {{"kind", "frame"}},
        {{"kind", "truncated"}, {"length", 5}, {"partial", 5}},
        {{"kind", "badMagic"}, {"length", -3}},
    };
    for (const auto& b: bad)
        EXPECT_EQ(sim.call("POST", "/_sim/inject", b).status, 400) << b.dump();
    EXPECT_EQ(sim.call("POST", "/_sim/inject", json{{"kind", "type4"}, {"conn", 12345}}).status,
        404);
    // None of the refused requests may have put a single byte on the wire.
    EXPECT_TRUE(c.quietFor(100));
}

//-------------------------------------------------------------------------------------------------
// Stall, close, stop and restart

TEST_F(SimStreamTest, StalledServerStopsReadingUntilReleased)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    sim.stall(true);
    // The stall is confirmed through the connection's own state before the flood of data begins.
    ASSERT_TRUE(sim.waitFor([&] { return sim.connections()[0]["stalled"] == true; }));

    // Write until the socket refuses more: the server's buffers are full and it reads nothing.
    c.setNonBlocking();
    // One frame is 24 + 56 + 60000 bytes, so the buffers on both sides fill after a limited number
    // of rounds.
    const std::string frame = sim_test::videoFrame("H264", 4, 4, 0, 1, std::string(60000, 'v'));
    size_t written = 0;
    bool blocked = false;
    for (int i = 0; i < 4000 && !blocked; ++i) // at most about 240 MB
    {
        size_t off = 0;
        while (off < frame.size())
        {
            // MSG_NOSIGNAL turns a write to a closed connection into an error code. Without it the
            // SIGPIPE signal would end the whole test process.
            const ssize_t n = ::send(c.fd(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n > 0)
            {
                off += static_cast<size_t>(n);
                continue;
            }
            // The socket is non-blocking, so a full send buffer shows as this error and is the
            // result the test is waiting for. Any other error is a failure.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                // Finish this frame later so that the stream stays well formed.
                blocked = true;
                break;
            }
            FAIL() << "send failed: " << strerror(errno);
        }
        written += off;
        if (blocked)
        {
            // A read that was already under way when the stall began may still complete; after
            // it the server takes nothing more.
            const auto bytesIn = [&] { return sim.connections()[0]["bytesIn"].get<uint64_t>(); };
            uint64_t before = bytesIn();
            // Waits until two readings 100 ms apart are equal, for at most 50 rounds or about five
            // seconds.
            for (int settle = 0; settle < 50; ++settle)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const uint64_t now = bytesIn();
                if (now == before)
                    break;
                before = now;
            }
            EXPECT_TRUE(c.quietFor(100));
            EXPECT_EQ(sim.connections()[0]["bytesIn"].get<uint64_t>(), before);
            // The release has to come before the rest of the frame is sent, since the full buffers
            // drain only when the server reads again.
            sim.stall(false);
            ASSERT_TRUE(c.sendAll(frame.substr(off), 20000));
            // Together with the part already sent this counts the whole frame, so that written
            // stays a sum of complete frames.
            written += frame.size() - off;
        }
    }
    ASSERT_TRUE(blocked);
    // The 83 bytes are the open command: 24 of header and 59 of body. The device id has one
    // character, so the size is the same as in the frame record test.
    const uint64_t total = 83 + written;
    // Equality and not just growth: every byte that was held back during the stall has to arrive,
    // and none twice.
    ASSERT_TRUE(sim.waitFor(
        [&] { return sim.connections()[0]["bytesIn"].get<uint64_t>() == total; }, 20000));
    EXPECT_EQ(sim.connections()[0]["stalled"], false);
}

TEST_F(SimStreamTest, ClosingAConnectionEndsItForTheClient)
{
    RawStreamClient a(sim.streamPort());
    RawStreamClient b(sim.streamPort());
    ASSERT_TRUE(openChannel(a, "A"));
    ASSERT_TRUE(openChannel(b, "B"));
    EXPECT_EQ(sim.control("POST", "/_sim/close", json{{"deviceId", "A"}})["closed"], 1);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.quietFor(100));
    // The device has no live connection any more, so the same request now matches nothing.
    EXPECT_EQ(sim.call("POST", "/_sim/close", json{{"deviceId", "A"}}).status, 404);
}

TEST_F(SimStreamTest, StoppedListenerClosesConnectionsAndRestartsOnTheSamePort)
{
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(openChannel(c, "d"));
    sim.stopStream();
    EXPECT_TRUE(c.waitClosed());
    // Closing the connections is not enough for a stopped server: new ones must be refused too.
    EXPECT_FALSE(RawStreamClient::canConnect(sim.streamPort()));
    EXPECT_EQ(sim.state()["stream"]["listening"], false);
    sim.stopStream(); // stopping twice is harmless

    sim.startStream();
    EXPECT_EQ(sim.state()["stream"]["listening"], true);
    RawStreamClient again(sim.streamPort());
    const auto r = openChannel(again, "d");
    ASSERT_TRUE(r);
    EXPECT_EQ(replyJson(*r)["zylch"], 0);
    // Starting a running listener is no error and is reported by this member.
    EXPECT_EQ(sim.control("POST", "/_sim/stream/start", json::object())["already"], true);
}

TEST(SimStreamProcess, SimStopsCleanlyWithLiveAndStalledConnections)
{
    AiServerSim sim({"--metadata-per-frame", "generated"});
    RawStreamClient a(sim.streamPort());
    RawStreamClient b(sim.streamPort());
    ASSERT_TRUE(openChannel(a, "A"));
    ASSERT_TRUE(openChannel(b, "B"));
    // Only B is stalled, so A still gets its answer below.
    sim.stall(true, {{"deviceId", "B"}});
    ASSERT_TRUE(a.sendAll(sim_test::videoFrame("H264", 4, 4, 0, 1, "x")));
    // Reading the generated document makes sure that A's connection is in full use before the sim
    // is stopped.
    ASSERT_TRUE(a.readFrame());
    // The reply to C is an hour away, so the stop has to break off a waiting reply as well as a
    // stalled reader.
    sim.setOpenReply({{"mode", "success"}, {"delayMs", 3600000}});
    RawStreamClient c(sim.streamPort());
    ASSERT_TRUE(c.sendAll(sim_test::openCommand("C", "c")));
    // An exit status of 0 without a kill means that the sim ended by itself within five seconds,
    // with all three kinds of connection open.
    EXPECT_EQ(sim.stop(5000), 0);
    EXPECT_FALSE(sim.wasKilled());
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
    EXPECT_TRUE(c.waitClosed());
}
