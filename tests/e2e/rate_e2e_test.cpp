// What a server can make the plug-in do in a second, through the built vms_host, the plug-in and
// simulated AI servers: a server that fails every write and answers "opened" every millisecond
// gets a camera's configuration runs (and their requests and warnings) at most once a second,
// and the settings delivered last still reach it once it behaves; a server that sends tiny
// metadata frames as fast as it can gets a camera's object packets to the VMS bounded by the
// video frames the camera sent it.
//
// Each test prints its measured figures as "[ rate ] ...". Every run is bounded in time; the
// simulators and the host are stopped by their owners whatever happens.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jsonl.h"
#include "support/process.h"
#include "support/sanitizer.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::ofKind;
using test_support::contextOf;
using test_support::RunResult;
using test_support::tail;
using test_support::TempDir;
using test_support::kUnderAsan;

constexpr int kHostLimitMs = kUnderAsan ? 180000 : 90000;

// The bounds the plug-in promises per camera (README, table of bounds).
constexpr int kMostRequestsPerSecond = 12;
constexpr int kMostWarningsPerSecond = 1;
constexpr double kObjectPacketsPerVideoFrame = 2;
constexpr double kObjectPacketsPerSecond = 5;

constexpr const char* kSettingsFailed = "Orvo Ai settings failed";

std::string figure(const std::string& label, const json& points)
{
    return json{{"label", label}, {"figure", {{"points", points}, {"color", "#00c853"}}}}.dump();
}

/** One area with an Intrusion event: its zone's creation is a write the hostile server fails. */
json areaSettings(const std::string& server, const std::string& label)
{
    return {{"va.server.selected", server},
        {"va.Polygon1", figure(label, json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7}}))},
        {"va.PEvent1", "Intrusion"}};
}

json agentStep(const std::string& deviceId)
{
    return {{"op", "agent"}, {"engine", 0}, {"device", {{"id", deviceId}, {"name", deviceId}}}};
}

json settingsStep(const std::string& deviceId, const json& values)
{
    return {{"op", "agentSettings"}, {"deviceId", deviceId}, {"values", values}};
}

/** The marker the test sends to let the host go on: one object packet of a status marker. */
json markerDocument()
{
    return json{{"timestamp", "2024-05-01T10:00:00.000000Z"},
        {"objects", json::array({{{"typename", "zyl.meta.data.Learning"}}})}};
}

void expectCleanEnd(const RunResult& result, const std::vector<json>& lines)
{
    const std::string context = contextOf(result);
    ASSERT_FALSE(result.timedOut) << "the host did not end within " << kHostLimitMs << " ms\n"
        << context;
    EXPECT_EQ(result.termSignal, 0) << context;
    EXPECT_EQ(result.exitCode, 0) << context;
    ASSERT_FALSE(lines.empty()) << context;
    EXPECT_EQ(test_support::kindOf(lines.back()), "end") << context;
    EXPECT_TRUE(ofKind(lines, "timeout").empty()) << context;
}

/** The most entries that fall into one second of the clock (tMs / 1000), and how many in all. */
template<typename Times>
std::pair<int, int> mostInOneSecond(const Times& timesMs)
{
    std::map<long long, int> perSecond;
    for (const long long t: timesMs)
        ++perSecond[t / 1000];
    int most = 0;
    for (const auto& [second, n]: perSecond)
        most = std::max(most, n);
    return {most, (int) timesMs.size()};
}

std::vector<long long> timesOf(const std::vector<json>& entries)
{
    std::vector<long long> times;
    for (const json& e: entries)
        times.push_back(e.value("tMs", 0LL));
    return times;
}

std::string lastRequests(const AiServerSim& sim, size_t most = 8)
{
    const std::vector<json> requests = sim.requests().get<std::vector<json>>();
    std::string text;
    for (size_t i = requests.size() > most ? requests.size() - most : 0; i < requests.size(); ++i)
    {
        text += "\n" + std::to_string(requests[i].value("tMs", 0LL)) + " "
            + requests[i].value("method", "") + " " + requests[i].value("path", "") + " "
            + std::to_string(requests[i].value("status", 0));
    }
    return text;
}

//-------------------------------------------------------------------------------------------------
// A server that fails every write and answers "opened" every millisecond

TEST(RateOfRuns, AFailingServerThatOpensEveryMillisecondGetsARunASecondPerCamera)
{
    constexpr int kCameras = 4;
    constexpr int kFloodMs = 10000;
    const json failWrites[] = {
        {{"path", "/api/*"}, {"method", "PUT"}, {"status", 500}},
        {{"path", "/api/*"}, {"method", "POST"}, {"status", 500}},
        {{"path", "/api/*"}, {"method", "DELETE"}, {"status", 500}},
    };
    // One server per camera, so that each server's record is one camera's requests.
    std::vector<std::unique_ptr<AiServerSim>> sims;
    for (int i = 0; i < kCameras; ++i)
    {
        std::vector<std::string> args = {"--channel", "0",
            "--open-reply", R"({"mode":"success","intervalMs":1})"};
        for (const json& fault: failWrites)
            args.insert(args.end(), {"--fault", fault.dump()});
        sims.push_back(std::make_unique<AiServerSim>(args));
    }
    const auto camera = [](int i) { return "flood-cam-" + std::to_string(i + 1); };
    const auto server = [](int i) { return "Server " + std::to_string(i + 1); };
    const auto lastLabel = [&](int i) { return "Last " + camera(i); };

    json engineValues = {{"Engine.Showerrormessage", "true"}};
    for (int i = 0; i < kCameras; ++i)
    {
        const std::string slot = "Server" + std::to_string(i + 1);
        engineValues[slot + ".Address"] = "127.0.0.1";
        engineValues[slot + ".Port"] = std::to_string(sims[i]->streamPort());
    }
    json steps = json::array({{{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", engineValues}}});
    for (int i = 0; i < kCameras; ++i)
    {
        steps.push_back(agentStep(camera(i)));
        steps.push_back(settingsStep(camera(i), areaSettings(server(i), "First")));
    }
    steps.push_back({{"op", "sleep"}, {"ms", kFloodMs}});
    // The last settings, delivered while the servers still fail every write.
    for (int i = 0; i < kCameras; ++i)
        steps.push_back(settingsStep(camera(i), areaSettings(server(i), lastLabel(i))));
    // The test sends the marker once every server holds the last settings.
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", camera(0)},
        {"count", 1}, {"timeoutMs", kHostLimitMs / 2}});

    TempDir dir;
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out",
        out}, dir.path(), {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}});
    ASSERT_TRUE(host.started()) << host.error();

    // Every camera has tried the last settings (its zone's creation names them, and fails).
    const auto triedLast = [&](int i)
    {
        for (const json& r: sims[i]->requests())
        {
            if (r.value("method", "") == "POST" && r.value("body", "").find(lastLabel(i))
                != std::string::npos)
            {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < kCameras; ++i)
    {
        if (!sims[i]->waitFor([&] { return triedLast(i); }, kHostLimitMs / 3, 50))
            FAIL() << camera(i) << " never tried its last settings\n" << contextOf(host.stop());
    }
    // The flood's record, then the servers behave: every write is answered again.
    std::vector<json> flood[kCameras];
    for (int i = 0; i < kCameras; ++i)
    {
        flood[i] = sims[i]->requests().get<std::vector<json>>();
        sims[i]->clearFaults();
    }
    const auto holdsLast = [&](int i)
    {
        const json zones = sims[i]->api()["zones"];
        for (auto zone = zones.begin(); zone != zones.end(); ++zone)
        {
            if (zone.value().value("name", "") == lastLabel(i))
                return true;
        }
        return false;
    };
    for (int i = 0; i < kCameras; ++i)
    {
        EXPECT_TRUE(sims[i]->waitFor([&] { return holdsLast(i); }, 20000, 20))
            << "the last settings of " << camera(i) << " did not reach the server once it "
            "behaved; its stream: " << sims[i]->state()["stream"]["connections"].dump()
            << "\nits last requests: " << lastRequests(*sims[i]);
    }
    sims[0]->sendMetadata({{"deviceId", camera(0)}, {"document", markerDocument()}});

    const RunResult result = host.wait(kHostLimitMs);
    const std::vector<json> lines = test_support::readJsonLines(out);
    expectCleanEnd(result, lines);

    for (int i = 0; i < kCameras; ++i)
    {
        ASSERT_EQ(sims[i]->control("GET", "/_sim/requests")["dropped"].get<int>(), 0)
            << "the record is not whole";
        const auto [mostRequests, requests] = mostInOneSecond(timesOf(flood[i]));
        std::vector<json> warnings;
        // The engine raises them; the description names the camera.
        for (const json& d: ofKind(lines, "diagnostic"))
        {
            if (d.value("caption", "") == kSettingsFailed
                && d.value("description", "").find(" " + camera(i) + " ") != std::string::npos)
            {
                warnings.push_back(d);
            }
        }
        const std::vector<long long> warningTimes = timesOf(warnings);
        const auto [mostWarnings, warningCount] = mostInOneSecond(warningTimes);
        const long long spanMs = warningTimes.empty() ? 0
            : warningTimes.back() - warningTimes.front();
        long long opens = 0; //< frames the server sent: its "opened" answers
        const json stream = sims[i]->state()["stream"];
        for (const char* list: {"connections", "closedConnections"})
        {
            for (const json& c: stream[list])
                opens += c.value("framesOut", 0LL);
        }
        std::cout << "[ rate ] " << camera(i) << ": " << requests << " REST requests while "
                  << "failing (at most " << mostRequests << " in one second of the clock), "
                  << warningCount << " warnings over " << spanMs << " ms (at most "
                  << mostWarnings << " in one second), " << opens << " \"opened\" answers"
                  << std::endl;
        EXPECT_LE(mostRequests, kMostRequestsPerSecond) << camera(i);
        // Runs start at least a second apart; each failing run warns once, a moment after its
        // start, so the warnings are a second apart but for the difference of two runs' lengths
        // (well under half a second here).
        EXPECT_GE(warningCount, 2) << camera(i) << ": the failing runs warn";
        EXPECT_LE(warningCount, 1 + (spanMs + 500) * kMostWarningsPerSecond / 1000)
            << camera(i);
    }
}

//-------------------------------------------------------------------------------------------------
// Tiny metadata frames as fast as a server can send them

TEST(RateOfObjectPackets, AFloodOfTinyMetadataFramesPassesAtMostTwoPacketsPerVideoFrame)
{
    constexpr const char* kCamera = "meta-flood-cam";
    constexpr int kFrames = 250; //< 10 s at 25 fps
    AiServerSim sim({"--channel", "0"});
    // One tiny object per document; each video frame is answered by as many documents as the
    // simulator's backlog lets through.
    const json tinyDocument = {{"timestamp", "2024-05-01T10:00:00.000000Z"},
        {"objects", json::array({{{"typename", "zyl.meta.data.Object"}, {"id", 1},
            {"width", 500}, {"height", 800},
            {"outline", json::array({{{"x", 1000}, {"y", 2000}}})}}})}};
    // The sanitizer build converts a few thousand documents a second: fewer copies still flood
    // the camera far past its bound and leave its connection time to send its video frames.
    sim.control("POST", "/_sim/metadata",
        {{"perFrame", tinyDocument}, {"repeat", test_support::kUnderAsan ? 50 : 10000}});

    json steps = json::array({{{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", {
            {"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(sim.streamPort())}}}},
        agentStep(kCamera),
        settingsStep(kCamera, {{"va.server.selected", "Server 1"}}),
        {{"op", "neededMetadataTypes"}, {"deviceId", kCamera},
            {"objectTypeIds", {"jov.videoa.person"}}},
        {{"op", "frames"}, {"deviceId", kCamera}, {"count", kFrames}, {"fps", 25},
            {"size", 2000}},
        {{"op", "releaseAgent"}, {"deviceId", kCamera}},
    });
    TempDir dir;
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out",
        out}, dir.path(), {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}});
    ASSERT_TRUE(host.started()) << host.error();
    const RunResult result = host.wait(kHostLimitMs);
    const std::vector<json> lines = test_support::readJsonLines(out);
    expectCleanEnd(result, lines);

    const std::vector<json> manifests = ofKind(lines, "agentManifest", kCamera);
    ASSERT_EQ(manifests.size(), 1u);
    // The agent's whole life: from its making to the end of the host, a little more than it lived.
    const double lifeSeconds =
        (lines.back().value("tMs", 0LL) - manifests[0].value("tMs", 0LL)) / 1000.0;
    const size_t packets = ofKind(lines, "objectPacket", kCamera).size();
    const json stream = sim.state()["stream"];
    long long received = 0;
    long long metadataSent = 0;
    for (const char* list: {"connections", "closedConnections"})
    {
        for (const json& c: stream[list])
        {
            received += c.value("videoFrames", 0LL);
            metadataSent += c.value("metadataSent", 0LL);
        }
    }
    const double bound =
        kObjectPacketsPerVideoFrame * kFrames + kObjectPacketsPerSecond * lifeSeconds;
    std::cout << "[ rate ] " << metadataSent << " metadata frames for " << received
              << " video frames received (" << kFrames << " pushed) over " << lifeSeconds
              << " s: " << packets << " object packets to the VMS ("
              << (double) packets / kFrames << " per video frame pushed; bound " << bound << ")"
              << std::endl;
    // The flood came: many more documents than packets allowed.
    EXPECT_GT(metadataSent, 10 * (long long) bound);
    EXPECT_GT(packets, 0u);
    // The bound holds once the camera has sent 25 frames (its advance paid back); the frames
    // the host pushed are at least those the camera sent its server.
    ASSERT_GE(received, 25);
    EXPECT_LE((double) packets, bound);
    EXPECT_NE(result.stdoutText.find("object packets of meta-flood-cam dropped so far"),
        std::string::npos);
}

} // namespace
