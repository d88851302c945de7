// The main road, end to end: the built vms_host loads the built plug-in and drives cameras whose
// stream connections go to the built ai_server_sim on loopback. What the sim records of every
// connection and frame is compared with what the host pushed: the open command byte for byte,
// the layout of every forwarded video frame, frames that must not be forwarded, the failover
// from a dead server to a live one, the incompatible-server diagnostic, reconnection after the
// sim's stream side restarts, and the release of an agent while it streams.
//
// Every host run is bounded by a time limit; each test uses device ids of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jsonl.h"
#include "support/markers.h"
#include "support/process.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::ofKind;
using test_support::RunResult;
using test_support::sendMarker;
using test_support::TempDir;
using test_support::waitForMarkerStep;

constexpr int kHostTimeoutMs = 40000;
constexpr int kFps = 25;
constexpr int64_t kFrameStepUs = 1000000 / kFps;

// The communication thread pauses this long between connection attempts; the engine monitor
// wakes on the same period.
constexpr int kPassPauseMs = 5000;

constexpr const char* kUnreachableCaption = "One or more server cannot be connected";
constexpr const char* kUnreachablePrefix =
    "Following server address are cannot be connected, check the address or server status. ";
constexpr const char* kIncompatibleCaption = "Orvo Ai incompatible Ai server";

//-------------------------------------------------------------------------------------------------
// The host's frame pattern and the sim's digests of it.

/** The data the host pushes as frame i: byte j is (i + j) mod 256. */
std::string patternData(int frameIndex, int size)
{
    std::string data(static_cast<size_t>(size), '\0');
    for (int j = 0; j < size; ++j)
        data[static_cast<size_t>(j)] = static_cast<char>((frameIndex + j) % 256);
    return data;
}

uint32_t fnv1a(const std::string& bytes)
{
    uint32_t h = 2166136261u;
    for (const unsigned char c: bytes)
    {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string hex(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c: bytes)
    {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

//-------------------------------------------------------------------------------------------------
// Scenarios.

/** Engine values that point slot 1 (and optionally slot 2) at loopback ports. */
json serverValues(uint16_t port1, std::optional<uint16_t> port2 = std::nullopt,
    bool showErrors = false)
{
    json values = {
        {"Server1.Address", "127.0.0.1"},
        {"Server1.Port", std::to_string(port1)},
        {"Engine.Showerrormessage", showErrors ? "true" : "false"},
    };
    if (port2)
    {
        values["Server2.Address"] = "127.0.0.1";
        values["Server2.Port"] = std::to_string(*port2);
    }
    return values;
}

/** One engine with these settings (over the defaults), and one started agent per device. */
json setupSteps(const json& engineValues,
    const std::vector<std::pair<std::string, std::string>>& devices)
{
    json steps = json::array();
    steps.push_back({{"op", "engine"}});
    steps.push_back({{"op", "engineSettings"}, {"engine", 0}, {"values", engineValues}});
    for (const auto& [id, name]: devices)
    {
        steps.push_back({{"op", "agent"}, {"engine", 0},
            {"device", {{"id", id}, {"name", name}, {"vendor", "Acme"}, {"model", "M1"},
                {"firmware", "1.0"}, {"url", "rtsp://127.0.0.1/" + id}}}});
    }
    // The agents' first settings start their communication threads.
    for (const auto& [id, name]: devices)
        steps.push_back({{"op", "agentSettings"}, {"deviceId", id}, {"values", json::object()}});
    return steps;
}

json sleepStep(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

json framesStep(const json& deviceIds, int count, int64_t startUs, json extra = json::object())
{
    json step = {{"op", "frames"}, {"count", count}, {"fps", kFps}, {"startUs", startUs}};
    if (deviceIds.is_array())
        step["deviceIds"] = deviceIds;
    else
        step["deviceId"] = deviceIds;
    for (const auto& [key, value]: extra.items())
        step[key] = value;
    return step;
}

json scenarioOf(const json& steps) { return json{{"steps", steps}}; }

//-------------------------------------------------------------------------------------------------
// Running the host.

struct HostRun
{
    RunResult result;
    std::vector<json> lines;
};

std::vector<std::string> hostArgv(const TempDir& dir, const json& scenario)
{
    const std::string scenarioPath = dir.write("scenario.json", scenario.dump(2));
    return {VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenarioPath, "--out",
        dir.file("out.jsonl")};
}

/** The plug-in looks for its ini file in the run's own folder, where there is none. */
std::map<std::string, std::string> hostEnv(const TempDir& dir)
{
    return {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}};
}

std::vector<json> readLines(const TempDir& dir)
{
    const std::string path = dir.file("out.jsonl");
    if (access(path.c_str(), F_OK) != 0)
        return {};
    return test_support::readJsonLines(path);
}

HostRun runHost(const TempDir& dir, const json& scenario, int timeoutMs = kHostTimeoutMs)
{
    HostRun run;
    run.result = test_support::runProcess(
        hostArgv(dir, scenario), timeoutMs, dir.path(), hostEnv(dir));
    run.lines = readLines(dir);
    return run;
}

/**
 * The host run beside the test: `during` watches the simulator and lets the scenario go on with
 * markers (see sendMarker) while the host runs.
 */
HostRun runHostWhile(const TempDir& dir, const json& scenario, const std::function<void()>& during)
{
    HostRun run;
    {
        ChildProcess host(hostArgv(dir, scenario), dir.path(), hostEnv(dir));
        EXPECT_TRUE(host.started()) << host.error();
        if (host.started())
            during();
        run.result = host.wait(kHostTimeoutMs);
    }
    run.lines = readLines(dir);
    return run;
}

std::string describe(const HostRun& run)
{
    std::string text = "exit " + std::to_string(run.result.exitCode) + " signal "
        + std::to_string(run.result.termSignal) + (run.result.timedOut ? " (timed out)" : "")
        + "\n--- out:\n";
    for (const auto& line: run.lines)
        text += line.dump() + "\n";
    const std::string& err = run.result.stderrText;
    // A sanitizer's report says more than the plug-in's last debug lines.
    const size_t report = err.find("ERROR: AddressSanitizer");
    if (report != std::string::npos)
        return text + "--- stderr (sanitizer report):\n" + err.substr(report, 12000);
    text += "--- stderr (tail):\n" + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    return text;
}

/** Exit 0, no time-out of a waitFor step, and the end line as the last line. */
void expectCleanEnd(const HostRun& run)
{
    EXPECT_FALSE(run.result.timedOut) << describe(run);
    EXPECT_EQ(run.result.exitCode, 0) << describe(run);
    EXPECT_TRUE(ofKind(run.lines, "timeout").empty()) << describe(run);
    ASSERT_FALSE(run.lines.empty()) << describe(run);
    EXPECT_EQ(test_support::kindOf(run.lines.back()), "end") << describe(run);
}

std::vector<json> diagnosticsWithCaption(const std::vector<json>& lines, const std::string& caption)
{
    std::vector<json> found;
    for (const auto& line: ofKind(lines, "diagnostic"))
    {
        if (line.value("caption", "") == caption)
            found.push_back(line);
    }
    return found;
}

//-------------------------------------------------------------------------------------------------
// What the sim saw.

/** Every connection (live and closed) whose open command named the device, oldest first. */
std::vector<json> connectionsOf(const AiServerSim& sim, const std::string& deviceId)
{
    const json stream = sim.state()["stream"];
    std::vector<json> result;
    for (const char* list: {"closedConnections", "connections"})
    {
        for (const auto& conn: stream[list])
        {
            if (conn["deviceId"].is_string() && conn["deviceId"] == deviceId)
                result.push_back(conn);
        }
    }
    std::sort(result.begin(), result.end(),
        [](const json& a, const json& b) { return a["id"].get<int>() < b["id"].get<int>(); });
    return result;
}

/** The frame record of one connection, in arrival order. */
json framesOfConnection(const AiServerSim& sim, int connId, bool withData = false)
{
    std::string path = "/_sim/frames?conn=" + std::to_string(connId);
    if (withData)
        path += "&data=1";
    return sim.control("GET", path)["frames"];
}

std::vector<json> videoFramesOf(const json& frames)
{
    std::vector<json> video;
    for (const auto& f: frames)
    {
        if (f["type"] == 2)
            video.push_back(f);
    }
    return video;
}

int64_t videoFrameCount(const AiServerSim& sim, const std::string& deviceId)
{
    int64_t n = 0;
    for (const auto& conn: connectionsOf(sim, deviceId))
        n += conn["videoFrames"].get<int64_t>();
    return n;
}

/** Whether the server has answered the device's open command (its channel is open). */
bool channelOpened(const AiServerSim& sim, const std::string& deviceId)
{
    for (const auto& conn: connectionsOf(sim, deviceId))
    {
        // The server marks the channel open when it takes the command; its answer, the first
        // bytes it writes, may come later (a delayed reply): a marker sent before it would reach
        // the camera before the opening.
        if (conn.value("channelOpen", false) && conn.value("bytesOut", 0) > 0)
            return true;
    }
    return false;
}

/** A loopback port on which nothing listens: bound, never listening, so connects are refused. */
class ClosedPort
{
public:
    ClosedPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        {
            throw std::runtime_error("cannot bind a loopback port");
        }
        m_port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { close(m_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

//-------------------------------------------------------------------------------------------------
// The open command.

struct OpenCommandCase
{
    const char* name;
    const char* deviceId;
    const char* deviceName;
    const char* expectedText; //< the command's JSON text, without its NUL
};

class StreamE2eOpenCommandTest: public ::testing::TestWithParam<OpenCommandCase>
{
};

TEST_P(StreamE2eOpenCommandTest, IsTheFirstFrameWithTheExactBytes)
{
    const OpenCommandCase& c = GetParam();
    AiServerSim sim;
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort()), {{c.deviceId, c.deviceName}});
    // The host ends on a marker that the test sends once the open command has been answered.
    steps.push_back(waitForMarkerStep(c.deviceId, 1));
    const HostRun run = runHostWhile(dir, scenarioOf(steps), [&]
        {
            EXPECT_TRUE(sim.waitFor([&] { return channelOpened(sim, c.deviceId); }, 15000))
                << sim.state().dump(2);
            sendMarker(sim, c.deviceId, 1);
        });
    expectCleanEnd(run);

    const std::vector<json> conns = connectionsOf(sim, c.deviceId);
    ASSERT_EQ(conns.size(), 1u) << sim.state().dump(2);
    EXPECT_EQ(conns[0]["deviceName"], c.deviceName);

    const json frames = framesOfConnection(sim, conns[0]["id"].get<int>(), /*withData*/ true);
    ASSERT_EQ(frames.size(), 1u) << "only the open command is sent without video: "
        << frames.dump(2);
    const json& f = frames[0];
    const std::string text = c.expectedText;
    EXPECT_EQ(f["magicOk"], true);
    EXPECT_EQ(f["valid"], true);
    EXPECT_EQ(f["type"], 0);
    EXPECT_EQ(f["length"], text.size() + 1) << "the length counts the text and its NUL";
    EXPECT_EQ(f["text"], text);
    EXPECT_EQ(f["nulTerminated"], true);
    EXPECT_EQ(f["bodyHex"], hex(text + std::string(1, '\0')));
    EXPECT_EQ(f["command"], (json{{"command", "zylopen2"}, {"deviceid", c.deviceId},
        {"devicename", c.deviceName}}));
    EXPECT_EQ(conns[0]["bytesIn"], 24 + text.size() + 1);
}

const OpenCommandCase kOpenCommandCases[] = {
    {"plainName", "e2e-open-1", "Cam A",
        R"({"command":"zylopen2","deviceid":"e2e-open-1","devicename":"Cam A"})"},
    // UTF-8 stays as it is; only the quote and the backslash are escaped.
    {"escapedAndUtf8Name", "{7b0c1d2e-open-2}", "Tor \"Süd\" \\ 東",
        "{\"command\":\"zylopen2\",\"deviceid\":\"{7b0c1d2e-open-2}\","
        "\"devicename\":\"Tor \\\"S\xC3\xBC" "d\\\" \\\\ \xE6\x9D\xB1\"}"},
    {"emptyName", "e2e-open-3", "",
        R"({"command":"zylopen2","deviceid":"e2e-open-3","devicename":""})"},
};

INSTANTIATE_TEST_SUITE_P(StreamE2e, StreamE2eOpenCommandTest,
    ::testing::ValuesIn(kOpenCommandCases),
    [](const auto& info) { return std::string(info.param.name); });

//-------------------------------------------------------------------------------------------------
// Video frames.

struct VideoLayoutCase
{
    const char* name;
    const char* codec;
    int width;
    int height;
    int size;
};

class StreamE2eVideoLayoutTest: public ::testing::TestWithParam<VideoLayoutCase>
{
};

TEST_P(StreamE2eVideoLayoutTest, ForwardedFramesCarryTheHostsPacketsUnchanged)
{
    const VideoLayoutCase& c = GetParam();
    const std::string device = std::string("e2e-layout-") + c.name;
    constexpr int kCount = 20;
    constexpr int64_t kStartUs = 1700000000000000;
    AiServerSim sim;
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort()), {{device, "Layout"}});
    // Frames before the channel opens are dropped by design: the host pushes them on a marker
    // that the test sends once the channel is open, and ends on a second one that the test sends
    // once the server holds every frame.
    steps.push_back(waitForMarkerStep(device, 1));
    steps.push_back(framesStep(device, kCount, kStartUs,
        {{"codec", c.codec}, {"width", c.width}, {"height", c.height}, {"size", c.size}}));
    steps.push_back(waitForMarkerStep(device, 2));
    const HostRun run = runHostWhile(dir, scenarioOf(steps), [&]
        {
            EXPECT_TRUE(sim.waitFor([&] { return channelOpened(sim, device); }, 15000))
                << sim.state().dump(2);
            sendMarker(sim, device, 1);
            EXPECT_TRUE(sim.waitFor([&] { return videoFrameCount(sim, device) >= kCount; }, 15000))
                << sim.state().dump(2);
            sendMarker(sim, device, 2);
        });
    expectCleanEnd(run);

    const std::vector<json> conns = connectionsOf(sim, device);
    ASSERT_EQ(conns.size(), 1u) << sim.state().dump(2);
    const json frames = framesOfConnection(sim, conns[0]["id"].get<int>(), /*withData*/ true);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0]["type"], 0) << "the open command comes first";
    const std::vector<json> video = videoFramesOf(frames);
    ASSERT_EQ(video.size(), static_cast<size_t>(kCount)) << frames.dump(1).substr(0, 4000);
    EXPECT_EQ(frames.size(), static_cast<size_t>(kCount) + 1) << "nothing else is sent";

    int withData = 0;
    for (int i = 0; i < kCount; ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        const json& v = video[static_cast<size_t>(i)];
        const std::string data = patternData(i, c.size);
        EXPECT_EQ(v["valid"], true);
        EXPECT_EQ(v["length"], c.size + 56);
        EXPECT_EQ(v["codec"], c.codec);
        EXPECT_EQ(v["width"], c.width);
        EXPECT_EQ(v["height"], c.height);
        EXPECT_EQ(v["dataSize"], c.size);
        EXPECT_EQ(v["dataLength"], c.size);
        EXPECT_EQ(v["flags"], i == 0 ? 1 : 0) << "frame 0 is the key frame";
        EXPECT_EQ(v["timestampUs"], kStartUs + i * kFrameStepUs);
        EXPECT_EQ(v["checksum"], fnv1a(data));
        EXPECT_EQ(v["head"], hex(data.substr(0, 16)));
        if (v.contains("dataHex"))
        {
            ++withData;
            EXPECT_EQ(v["dataHex"], hex(data));
        }
    }
    EXPECT_GT(withData, 0) << "the sim keeps the data of its last frames";
    EXPECT_EQ(conns[0]["bytesIn"].get<int64_t>(),
        frames[0]["length"].get<int64_t>() + 24 + kCount * (24 + 56 + c.size));
}

const VideoLayoutCase kVideoLayoutCases[] = {
    {"h264FullHd", "H264", 1920, 1080, 4000},
    // An odd size: the padding of the frame's memory block never reaches the wire.
    {"h265OddSize", "H265", 640, 480, 1001},
    {"mjpegSmall", "MJPEG", 320, 240, 17},
};

INSTANTIATE_TEST_SUITE_P(StreamE2e, StreamE2eVideoLayoutTest,
    ::testing::ValuesIn(kVideoLayoutCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamE2e, FramesPushedBeforeTheChannelOpensAreNotForwarded)
{
    const std::string device = "e2e-before-open";
    constexpr int64_t kEarlyStartUs = 1000000;
    constexpr int64_t kLateStartUs = 9000000;
    AiServerSim sim;
    // The channel opens 4 s after the connection: the first batch falls before, the second
    // well after.
    sim.setOpenReply({{"mode", "success"}, {"delayMs", 4000}});
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort()), {{device, "Early"}});
    steps.push_back(sleepStep(1500));
    steps.push_back(framesStep(device, 10, kEarlyStartUs, {{"realtime", false}}));
    // The second batch goes on a marker that the test sends once the channel is open, and the
    // host ends on a second one that the test sends once the server holds that batch.
    steps.push_back(waitForMarkerStep(device, 1));
    steps.push_back(framesStep(device, 10, kLateStartUs, {{"realtime", false}}));
    steps.push_back(waitForMarkerStep(device, 2));
    const HostRun run = runHostWhile(dir, scenarioOf(steps), [&]
        {
            EXPECT_TRUE(sim.waitFor([&] { return channelOpened(sim, device); }, 15000))
                << sim.state().dump(2);
            sendMarker(sim, device, 1);
            EXPECT_TRUE(sim.waitFor([&] { return videoFrameCount(sim, device) >= 10; }, 15000))
                << sim.state().dump(2);
            sendMarker(sim, device, 2);
        });
    expectCleanEnd(run);

    const std::vector<json> conns = connectionsOf(sim, device);
    ASSERT_EQ(conns.size(), 1u) << sim.state().dump(2);
    const std::vector<json> video =
        videoFramesOf(framesOfConnection(sim, conns[0]["id"].get<int>()));
    ASSERT_EQ(video.size(), 10u) << "only the batch after the opening arrives";
    for (size_t i = 0; i < video.size(); ++i)
    {
        EXPECT_EQ(video[i]["timestampUs"], kLateStartUs + static_cast<int64_t>(i) * kFrameStepUs)
            << "frame " << i;
        EXPECT_EQ(video[i]["checksum"], fnv1a(patternData(static_cast<int>(i), 4000)));
    }
}

//-------------------------------------------------------------------------------------------------
// Choosing a server.

/** Whether the engine's "Engine.Showerrormessage" is on for the run. */
class StreamE2eDiagnosticsTest: public ::testing::TestWithParam<bool>
{
};

TEST_P(StreamE2eDiagnosticsTest, CamerasFailOverFromADeadServerToALiveOne)
{
    const bool showErrors = GetParam();
    const std::string suffix = showErrors ? "-shown" : "-hidden";
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"e2e-failover-a" + suffix, "Gate A"}, {"e2e-failover-b" + suffix, "Gate B"}};
    ClosedPort dead;
    AiServerSim sim;
    TempDir dir;
    json steps = setupSteps(serverValues(dead.port(), sim.streamPort(), showErrors), devices);
    // Long enough for the failed pass, its pause and a stream to the second server.
    steps.push_back(framesStep(json::array({devices[0].first, devices[1].first}), 12 * kFps,
        1000000, {{"background", true}}));
    if (showErrors)
    {
        steps.push_back({{"op", "waitFor"}, {"kind", "diagnostic"}, {"count", 1},
            {"timeoutMs", 3 * kPassPauseMs}});
    }
    const HostRun run = runHost(dir, scenarioOf(steps));
    expectCleanEnd(run);

    for (const auto& [id, name]: devices)
    {
        SCOPED_TRACE(id);
        EXPECT_GE(videoFrameCount(sim, id), 2 * kFps) << sim.state().dump(2);
        for (const auto& conn: connectionsOf(sim, id))
            EXPECT_EQ(conn["deviceName"], name);
    }

    const std::vector<json> reports = diagnosticsWithCaption(run.lines, kUnreachableCaption);
    if (!showErrors)
    {
        // The monitor ran through several cycles with the failed slot, but shows nothing.
        EXPECT_TRUE(ofKind(run.lines, "diagnostic").empty()) << describe(run);
        return;
    }
    ASSERT_FALSE(reports.empty()) << describe(run);
    const json& report = reports[0];
    EXPECT_EQ(report["level"], "error");
    EXPECT_EQ(report["engine"], 0);
    EXPECT_TRUE(report["deviceId"].is_null());
    // Only slot 1 failed; the live slot 2 is never named.
    EXPECT_EQ(report["description"],
        std::string(kUnreachablePrefix) + "127.0.0.1:" + std::to_string(dead.port()) + ",");
}

TEST_P(StreamE2eDiagnosticsTest, AnIncompatibleServerIsReportedOnceForTheEnginesLifetime)
{
    const bool showErrors = GetParam();
    const std::string suffix = showErrors ? "-shown" : "-hidden";
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"e2e-incompatible-a" + suffix, "Door A"}, {"e2e-incompatible-b" + suffix, "Door B"}};
    AiServerSim sim({"--open-reply", "unknown"});
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort(), std::nullopt, showErrors), devices);
    // Frames flow all along; the channel never opens, so none is forwarded. The run spans a
    // second attempt of each camera after its pause.
    steps.push_back(framesStep(json::array({devices[0].first, devices[1].first}),
        (kPassPauseMs + 2500) * kFps / 1000, 1000000, {{"background", true}}));
    if (showErrors)
    {
        steps.push_back({{"op", "waitFor"}, {"kind", "diagnostic"}, {"count", 1},
            {"timeoutMs", 2000}});
    }
    const HostRun run = runHost(dir, scenarioOf(steps));
    expectCleanEnd(run);

    const json state = sim.state();
    EXPECT_GE(state["stream"]["opens"].get<int>(), 4)
        << "both cameras tried again after their pause: " << state.dump(2);
    for (const auto& [id, name]: devices)
    {
        SCOPED_TRACE(id);
        EXPECT_GE(connectionsOf(sim, id).size(), 2u);
        EXPECT_EQ(videoFrameCount(sim, id), 0);
    }

    const std::vector<json> reports = diagnosticsWithCaption(run.lines, kIncompatibleCaption);
    if (!showErrors)
    {
        EXPECT_TRUE(ofKind(run.lines, "diagnostic").empty()) << describe(run);
        return;
    }
    ASSERT_EQ(reports.size(), 1u) << describe(run);
    EXPECT_EQ(reports[0]["level"], "error");
    EXPECT_EQ(reports[0]["engine"], 0);
    EXPECT_TRUE(reports[0]["deviceId"].is_null());
    EXPECT_EQ(reports[0]["description"], "Orvo Ai Ai server 127.0.0.1 is incompatible");
    EXPECT_EQ(ofKind(run.lines, "diagnostic").size(), 1u)
        << "a refusal raises no other diagnostic: " << describe(run);
}

INSTANTIATE_TEST_SUITE_P(StreamE2e, StreamE2eDiagnosticsTest, ::testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "shown" : "hidden"); });

//-------------------------------------------------------------------------------------------------
// Connection life.

TEST(StreamE2e, AfterTheStreamSideRestartsTheCameraReconnectsAndStreamsAgain)
{
    const std::string device = "e2e-restart";
    AiServerSim sim;
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort()), {{device, "Yard"}});
    steps.push_back(framesStep(device, 14 * kFps, 1000000));
    ChildProcess host(hostArgv(dir, scenarioOf(steps)), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();

    ASSERT_TRUE(sim.waitFor([&] { return videoFrameCount(sim, device) >= 10; }, 10000))
        << sim.state().dump(2);
    sim.stopStream();
    ASSERT_TRUE(sim.waitFor([&] { return sim.connections().empty(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sim.startStream();

    ASSERT_TRUE(sim.waitFor(
        [&]
        {
            const auto conns = connectionsOf(sim, device);
            return conns.size() >= 2 && conns.back()["videoFrames"].get<int>() >= 10;
        },
        3 * kPassPauseMs))
        << sim.state().dump(2);

    HostRun run;
    run.result = host.wait(kHostTimeoutMs);
    run.lines = readLines(dir);
    expectCleanEnd(run);

    const std::vector<json> conns = connectionsOf(sim, device);
    ASSERT_EQ(conns.size(), 2u) << "one reconnection, no extra attempts: " << sim.state().dump(2);
    EXPECT_GE(conns[1]["connectedMs"].get<int64_t>() - conns[0]["closedMs"].get<int64_t>(),
        kPassPauseMs - 1000)
        << "the camera waits out its pause before it connects again";

    // Each connection starts with its own open command; frames never go back in time and the
    // frames of the second connection are new ones.
    int64_t lastTimestamp = 0;
    for (const auto& conn: conns)
    {
        const json frames = framesOfConnection(sim, conn["id"].get<int>());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0]["type"], 0);
        EXPECT_EQ(frames[0]["command"]["deviceid"], device);
        const std::vector<json> video = videoFramesOf(frames);
        EXPECT_FALSE(video.empty());
        for (const auto& v: video)
        {
            const int64_t ts = v["timestampUs"].get<int64_t>();
            EXPECT_GT(ts, lastTimestamp);
            lastTimestamp = ts;
            const int index = static_cast<int>((ts - 1000000) / kFrameStepUs);
            EXPECT_EQ(v["checksum"], fnv1a(patternData(index, 4000))) << "frame " << index;
        }
    }
}

TEST(StreamE2e, AnAgentReleasedWhileStreamingClosesItsConnectionAndTheHostEndsCleanly)
{
    const std::string kept = "e2e-release-kept";
    const std::string released = "e2e-release-gone";
    AiServerSim sim;
    TempDir dir;
    json steps = setupSteps(serverValues(sim.streamPort()), {{kept, "Kept"}, {released, "Gone"}});
    // The frames go on markers that the test sends once each channel is open.
    steps.push_back(waitForMarkerStep(kept, 1));
    steps.push_back(waitForMarkerStep(released, 1));
    steps.push_back(framesStep(kept, 6 * kFps, 1000000, {{"background", true}}));
    steps.push_back(framesStep(released, 2 * kFps, 1000000));
    steps.push_back({{"op", "releaseAgent"}, {"deviceId", released}});
    const HostRun run = runHostWhile(dir, scenarioOf(steps), [&]
        {
            for (const std::string& device: {kept, released})
            {
                EXPECT_TRUE(sim.waitFor([&] { return channelOpened(sim, device); }, 15000))
                    << sim.state().dump(2);
                sendMarker(sim, device, 1);
            }
        });
    expectCleanEnd(run);

    // Everything is let go when the host ends.
    ASSERT_TRUE(sim.waitFor([&] { return sim.connections().empty(); }, 5000))
        << sim.state().dump(2);

    const std::vector<json> gone = connectionsOf(sim, released);
    const std::vector<json> stayed = connectionsOf(sim, kept);
    ASSERT_EQ(gone.size(), 1u) << sim.state().dump(2);
    ASSERT_EQ(stayed.size(), 1u) << sim.state().dump(2);
    EXPECT_GT(gone[0]["videoFrames"].get<int>(), 0) << "it was streaming when released";

    // The released camera's connection ended while the other camera still streamed.
    const std::vector<json> keptVideo =
        videoFramesOf(framesOfConnection(sim, stayed[0]["id"].get<int>()));
    ASSERT_FALSE(keptVideo.empty());
    EXPECT_LT(gone[0]["closedMs"].get<int64_t>() + 1000, keptVideo.back()["tMs"].get<int64_t>())
        << sim.state().dump(2);
    EXPECT_GE(keptVideo.size(), 4u * kFps);
}

} // namespace
