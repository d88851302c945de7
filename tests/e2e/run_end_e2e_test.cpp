// How a camera's configuration run ends, and how agents and engines end, through the built
// vms_host, the plug-in and the simulated AI server: a camera released while its run clears a
// channel that lists 100 000 zones, a stream connection that the server closes while the run sends
// its zones and observables, and every order in which the VMS may release an engine and its
// agents (the sanitizer build runs these under AddressSanitizer, which reports any use of a freed
// engine).
//
// Every run is bounded in time; the simulator and the host are stopped by their owners whatever
// happens.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/thread_name.h"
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
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test_support::kUnderAsan;

// Far beyond a whole run on a loaded machine in the sanitizer build; ends a host that hangs.
constexpr int kHostLimitMs = kUnderAsan ? 180000 : 60000;

// The bound of a released camera's run: no request of it reaches the server later than this
// after the release. The request in flight at the release is answered within milliseconds here.
constexpr auto kRequestsEndWithin = 1000ms;
// By this time after the release no configuration thread is left in the host (the host still
// runs: its scenario stays up kHostStaysUp after the releases).
constexpr auto kThreadsEndWithin = 3000ms;
// How long the host stays up after it released everything, for the test to look at its threads:
// with nothing left to hand the host a line, the test cannot tell it when it is done, so the
// stay is well beyond the looking, also on a machine whose cores are all busy.
constexpr auto kHostStaysUp = kThreadsEndWithin + 5000ms;

/** A figure setting (area or line) as the settings page writes it. */
std::string figure(const std::string& label, const json& points)
{
    return json{{"label", label}, {"figure", {{"points", points}, {"color", "#00c853"}}}}.dump();
}

/** The engine with the simulator in slot 1. */
json engineSteps(const AiServerSim& sim)
{
    return json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", {
            {"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(sim.streamPort())},
            {"Engine.Showerrormessage", "true"}}}},
    });
}

json agentStep(const std::string& deviceId)
{
    return {{"op", "agent"}, {"engine", 0}, {"device", {{"id", deviceId}, {"name", deviceId}}}};
}

json settingsStep(const std::string& deviceId, json values = json::object())
{
    values["va.server.selected"] = "Server 1";
    return {{"op", "agentSettings"}, {"deviceId", deviceId}, {"values", values}};
}

json neededTypesStep(const std::string& deviceId)
{
    return {{"op", "neededMetadataTypes"}, {"deviceId", deviceId},
        {"eventTypeIds", {"jov.videoa.objectInTheArea"}},
        {"objectTypeIds", {"jov.videoa.person", "jov.videoa.car"}}};
}

/** The marker the test sends to learn when the host goes on: one object packet. */
json markerDocument()
{
    return json{{"timestamp", "2024-05-01T10:00:00.000000Z"},
        {"objects", json::array({{{"typename", "zyl.meta.data.Learning"}}})}};
}

/** The sequence number that the simulator's next recorded request will get. */
uint64_t nextSeq(const AiServerSim& sim)
{
    return sim.control("GET", "/_sim/requests?since=18446744073709551615")["nextSeq"]
        .get<uint64_t>();
}

/** The recorded requests from the sequence number on. */
std::vector<json> requestsFrom(const AiServerSim& sim, uint64_t seq)
{
    const json answer =
        sim.control("GET", "/_sim/requests?since=" + std::to_string(seq == 0 ? 0 : seq - 1));
    return answer["requests"].get<std::vector<json>>();
}

bool writes(const json& request)
{
    const std::string method = request.value("method", "");
    return method == "DELETE" || method == "PUT" || method == "POST";
}

std::string linesOf(const std::vector<json>& requests, size_t most = 10)
{
    std::string text;
    for (size_t i = 0; i < requests.size() && i < most; ++i)
    {
        text += requests[i].value("method", "") + " " + requests[i].value("path", "") + " at "
            + std::to_string(requests[i].value("tMs", 0)) + " ms\n";
    }
    if (requests.size() > most)
        text += "... " + std::to_string(requests.size() - most) + " more\n";
    return text;
}

/** The names of the process's threads now (empty once it is gone). */
std::vector<std::string> threadNames(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task: std::filesystem::directory_iterator(tasks, ec))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}

long countOf(const std::vector<std::string>& names, const std::string& name)
{
    return std::count(names.begin(), names.end(), name);
}

/** Whether the host has written a whole line of the kind for the device by now. */
bool hostWrote(const std::string& outPath, const std::string& kind, const std::string& deviceId)
{
    std::istringstream text(test_support::readTextFile(outPath));
    std::string line;
    while (std::getline(text, line))
    {
        const json parsed = json::parse(line, nullptr, /*allow_exceptions*/ false);
        if (parsed.is_object() && parsed.value("kind", "") == kind
            && parsed.value("deviceId", "") == deviceId)
        {
            return true;
        }
    }
    return false;
}

/** The host ended by itself with status 0, every step done, and no sanitizer spoke. */
void expectCleanEnd(const RunResult& result, const std::string& outPath)
{
    const std::string context = contextOf(result);
    ASSERT_FALSE(result.timedOut) << "the host did not end within " << kHostLimitMs << " ms\n"
        << context;
    EXPECT_EQ(result.termSignal, 0) << context;
    EXPECT_EQ(result.exitCode, 0) << context;
    for (const char* report: {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    {
        EXPECT_EQ(result.stderrText.find(report), std::string::npos) << report << "\n" << context;
    }
    const std::vector<json> lines = test_support::readJsonLines(outPath);
    ASSERT_FALSE(lines.empty()) << context;
    EXPECT_EQ(test_support::kindOf(lines.back()), "end") << context;
    EXPECT_TRUE(ofKind(lines, "timeout").empty()) << context;
}

std::vector<std::string> hostCommand(const std::string& scenario, const std::string& out)
{
    return {VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out", out};
}

std::map<std::string, std::string> hostEnv(const TempDir& dir)
{
    return {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}};
}

//-------------------------------------------------------------------------------------------------
// A released camera's run ends with the request in flight

TEST(RunEnd, ACameraReleasedWhileItsRunClearsAHugeChannelSendsNothingASecondLater)
{
    // Far more zones than the plug-in ever creates (30 per camera), each deleted in one request:
    // about 40 s of DELETEs on loopback, so the clearing is still going on at the release. (The
    // "/api.json" that lists them holds 400 000 values, within what a document may hold.)
    constexpr int kListed = 100000;
    constexpr const char* kCamera = "crowded-cam";
    AiServerSim sim({"--channel", "0",
        "--listed-zones", json{{"channel", 0}, {"count", kListed}}.dump()});

    TempDir dir;
    json steps = engineSteps(sim);
    steps.push_back(agentStep(kCamera));
    steps.push_back(settingsStep(kCamera));
    steps.push_back(neededTypesStep(kCamera));
    // The marker's packet, sent by the test once the clearing is under way, releases the camera
    // and then the engine at once; the host then stays up for the test to look at its threads.
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kCamera},
        {"count", 1}, {"timeoutMs", kHostLimitMs / 2}});
    steps.push_back({{"op", "releaseAgent"}, {"deviceId", kCamera}});
    steps.push_back({{"op", "releaseEngine"}, {"engine", 0}});
    steps.push_back({{"op", "sleep"}, {"ms", kHostStaysUp.count()}});
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");

    ChildProcess host(hostCommand(scenario, out), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();

    const auto left = [&] { return sim.state()["listedZones"]["left"].get<int>(); };
    const bool clearing = sim.waitFor([&] { return left() <= kListed - 100; }, kHostLimitMs / 3);
    if (!clearing)
    {
        FAIL() << "the clearing did not start\n" << contextOf(host.stop());
    }
    sim.sendMetadata({{"deviceId", kCamera}, {"document", markerDocument()}});
    const auto waitStart = Clock::now();
    while (!hostWrote(out, "objectPacket", kCamera) && host.running()
        && Clock::now() - waitStart < 30s)
    {
        std::this_thread::sleep_for(2ms);
    }
    const auto released = Clock::now(); //< the host releases right after it wrote the line
    ASSERT_TRUE(hostWrote(out, "objectPacket", kCamera)) << contextOf(host.stop());
    const uint64_t seqAtRelease = nextSeq(sim);
    const int leftAtRelease = left();

    std::this_thread::sleep_until(released + kRequestsEndWithin);
    const uint64_t seqAfterBound = nextSeq(sim);

    long configThreads = -1;
    while (Clock::now() - released < kThreadsEndWithin)
    {
        configThreads = countOf(threadNames(host.pid()),
            nx::vms_server_plugins::analytics::stub::kConfigThreadName);
        if (configThreads == 0)
            break;
        std::this_thread::sleep_for(20ms);
    }
    const bool hostStillRan = host.running();
    const auto threadsCheckedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released).count();

    const RunResult result = host.wait(kHostLimitMs);
    // Counted by sequence numbers, which the simulator gives every request, also those that its
    // record no longer holds.
    const uint64_t seqAtEnd = nextSeq(sim);
    const std::vector<json> afterBound = requestsFrom(sim, seqAfterBound);
    std::cout << "[ run end ] released during the clearing of " << kListed << " zones ("
              << kListed - leftAtRelease << " deleted): " << seqAfterBound - seqAtRelease
              << " requests within " << kRequestsEndWithin.count() << " ms of the release, "
              << seqAtEnd - seqAfterBound << " after; " << configThreads << " "
              << nx::vms_server_plugins::analytics::stub::kConfigThreadName << " threads "
              << threadsCheckedMs << " ms after it" << std::endl;

    expectCleanEnd(result, out);
    EXPECT_EQ(seqAtEnd, seqAfterBound) << seqAtEnd - seqAfterBound << " requests reached the "
        "server more than " << kRequestsEndWithin.count() << " ms after the release:\n"
        << linesOf(afterBound);
    ASSERT_TRUE(hostStillRan) << "the threads were looked at only after the host had ended";
    EXPECT_EQ(configThreads, 0) << "a configuration thread outlived the camera and the engine";
    // The run had work left: it stopped, it did not finish.
    EXPECT_GT(left(), 0);
}

//-------------------------------------------------------------------------------------------------
// A stream connection that closes while the run sends

TEST(RunEnd, AStreamConnectionClosedWhileTheRunSendsEndsItsPostsAndPuts)
{
    constexpr const char* kCamera = "sending-cam";
    // Every creation waits 150 ms at the server, so that the run is still sending its four
    // areas and two lines (each a zone's POST and PUT and an observable's POST) when the
    // connection closes.
    AiServerSim sim({"--channel", "0",
        "--fault", R"({"path":"/api/zones.json","method":"POST","delayMs":150})",
        "--fault", R"({"path":"/api/observables.json","method":"POST","delayMs":150})"});

    json values = json::object();
    for (int n = 1; n <= 4; ++n)
    {
        const double x = 0.2 * (n - 1);
        values["va.Polygon" + std::to_string(n)] = figure("Area " + std::to_string(n),
            json::array({{x, 0.1}, {x + 0.15, 0.1}, {x + 0.15, 0.4}, {x, 0.4}}));
        values["va.PEvent" + std::to_string(n)] = "Intrusion";
    }
    for (int n = 1; n <= 2; ++n)
    {
        const double y = 0.6 + 0.2 * (n - 1);
        values["va.Line" + std::to_string(n)] =
            figure("Line " + std::to_string(n), json::array({{0.1, y}, {0.9, y}}));
        values["va.LEvent" + std::to_string(n)] = "Line Crossing";
    }

    // Long enough for the run to start sending, the test to close the connection, and a run that
    // went on sending to show it (about 1.5 s of requests are left when the connection closes).
    constexpr int kSleepMs = kUnderAsan ? 15000 : 8000;
    constexpr int kSendingWithinMs = kSleepMs - 3000;

    TempDir dir;
    json steps = engineSteps(sim);
    steps.push_back(agentStep(kCamera));
    steps.push_back(settingsStep(kCamera, values));
    steps.push_back({{"op", "sleep"}, {"ms", kSleepMs}});
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");

    ChildProcess host(hostCommand(scenario, out), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();

    const auto posts = [&]
    {
        size_t n = 0;
        for (const json& r: requestsFrom(sim, 0))
            n += r.value("method", "") == "POST" ? 1 : 0;
        return n;
    };
    const bool sending = sim.waitFor([&] { return posts() >= 2; }, kSendingWithinMs);
    if (!sending)
    {
        FAIL() << "the run did not start sending\n" << contextOf(host.stop());
    }
    // The server closes the camera's stream connection, and takes no new one: no later opening
    // starts a run of its own.
    sim.stopStream();
    const uint64_t seqAtClose = nextSeq(sim);
    const size_t postsAtClose = posts();

    const RunResult result = host.wait(kHostLimitMs);
    std::vector<json> after;
    for (const json& r: requestsFrom(sim, seqAtClose))
    {
        if (writes(r))
            after.push_back(r);
    }
    std::cout << "[ run end ] stream closed after " << postsAtClose << " POSTs: " << after.size()
              << " writing requests after the close" << std::endl;

    expectCleanEnd(result, out);
    // The request that the run had passed its check for when the close came may still arrive.
    EXPECT_LE(after.size(), 1u) << "the run went on writing after the close:\n" << linesOf(after);
}

//-------------------------------------------------------------------------------------------------
// Every order of release

enum class Settings
{
    none,
    beforeReleases, //< the agent is configured and connected before anything is released
    afterEngine, //< the first settings arrive after the engine was released
};

struct ReleaseOrderCase
{
    const char* name;
    Settings settings;
    bool frames;
    bool engineFirst;
};

std::ostream& operator<<(std::ostream& out, const ReleaseOrderCase& c) { return out << c.name; }

const ReleaseOrderCase kReleaseOrders[] = {
    {"NoSettingsNoFramesEngineFirst", Settings::none, false, true},
    {"NoSettingsFramesEngineFirst", Settings::none, true, true},
    {"NoSettingsNoFramesEngineLast", Settings::none, false, false},
    {"NoSettingsFramesEngineLast", Settings::none, true, false},
    {"SettingsNoFramesEngineFirst", Settings::beforeReleases, false, true},
    {"SettingsFramesEngineFirst", Settings::beforeReleases, true, true},
    {"SettingsNoFramesEngineLast", Settings::beforeReleases, false, false},
    {"SettingsFramesEngineLast", Settings::beforeReleases, true, false},
    {"FirstSettingsAndFramesAfterTheEngineWent", Settings::afterEngine, true, true},
};

class ReleaseOrderTest: public ::testing::TestWithParam<ReleaseOrderCase>
{
};

TEST_P(ReleaseOrderTest, EndsCleanly)
{
    const ReleaseOrderCase& c = GetParam();
    constexpr const char* kCamera = "order-cam";
    AiServerSim sim({"--metadata-per-frame", "generated"});

    const json area = {
        {"va.Polygon1", figure("Yard", json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7}}))},
        {"va.PEvent1", "Intrusion"},
    };
    // The agent connects and its run configures the channel meanwhile: the host goes on at a
    // marker that the test sends once the channel is open.
    const json settle = {{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kCamera},
        {"count", 1}, {"timeoutMs", kHostLimitMs / 2}};
    const json releaseEngine = {{"op", "releaseEngine"}, {"engine", 0}};

    json steps = engineSteps(sim);
    steps.push_back(agentStep(kCamera));
    steps.push_back(neededTypesStep(kCamera));
    if (c.settings == Settings::beforeReleases)
    {
        steps.push_back(settingsStep(kCamera, area));
        steps.push_back(settle);
    }
    if (c.engineFirst)
        steps.push_back(releaseEngine);
    if (c.settings == Settings::afterEngine)
    {
        steps.push_back(settingsStep(kCamera, area));
        steps.push_back(settle);
    }
    if (c.frames)
    {
        steps.push_back({{"op", "frames"}, {"deviceId", kCamera}, {"count", 25}, {"fps", 25},
            {"size", 2000}, {"realtime", false}});
    }
    steps.push_back({{"op", "releaseAgent"}, {"deviceId", kCamera}});
    if (!c.engineFirst)
        steps.push_back(releaseEngine);

    TempDir dir;
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host(hostCommand(scenario, out), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();
    if (c.settings != Settings::none)
    {
        const bool open = sim.waitFor([&]
            {
                for (const auto& conn: sim.connections())
                {
                    if (conn.value("deviceId", "") == kCamera && conn.value("channelOpen", false))
                        return true;
                }
                return false;
            }, kHostLimitMs / 3);
        EXPECT_TRUE(open) << "the camera's channel did not open\n" << sim.state().dump(1);
        sim.sendMetadata({{"deviceId", kCamera}, {"document", markerDocument()}});
    }
    expectCleanEnd(host.wait(kHostLimitMs), out);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReleaseOrderTest, ::testing::ValuesIn(kReleaseOrders),
    [](const ::testing::TestParamInfo<ReleaseOrderCase>& info)
    {
        return std::string(info.param.name);
    });

//-------------------------------------------------------------------------------------------------
// The last reference dropped inside a handler, on the plug-in's own threads

/** The servers of a case's engine. */
enum class Servers
{
    none, //< no address: the monitor reports it on its first cycle while an agent lives
    refusing, //< a loopback port that refuses connections: the monitor reports it unreachable
    sim, //< the simulator
};

struct HandlerCase
{
    const char* name;
    Servers servers;
    bool agentSettings;
    /** The simulator fails every zone creation: the configuration run warns on its thread. */
    bool failZones;
    /** The host lets go of the engine before the handler's call. */
    bool engineFirst;
    const char* handler; //< "engineDiagnostic", "agentMetadata", "agentDiagnostic"
    /** What the handler drops in its call, in this order: "agent" or "engine". */
    std::vector<std::string> drops;
    /** The thread that the drops happen on; null: the handler is never called. */
    const char* thread;
};

std::ostream& operator<<(std::ostream& out, const HandlerCase& c) { return out << c.name; }

const HandlerCase kHandlerCases[] = {
    // The agent (no settings, so no thread of its own) holds the engine's last reference: it
    // goes on the monitor.
    {"MonitorEventDropsTheAgentAfterTheEngine", Servers::none, false, false, true,
        "engineDiagnostic", {"agent"}, "va-monitor"},
    {"MonitorEventDropsTheAgentThenTheEngine", Servers::none, false, false, false,
        "engineDiagnostic", {"agent", "engine"}, "va-monitor"},
    // A connected agent stops; its communication thread then ends it, and the engine with it.
    {"MonitorEventDropsAConnectedAgentAfterTheEngine", Servers::refusing, true, false, true,
        "engineDiagnostic", {"agent"}, "va-monitor"},
    {"MetadataDropsItsAgentAfterTheEngine", Servers::sim, true, false, true,
        "agentMetadata", {"agent"}, "va-comm"},
    {"MetadataDropsTheEngineThenItsAgent", Servers::sim, true, false, false,
        "agentMetadata", {"engine", "agent"}, "va-comm"},
    // The configuration run's warning: the agent ends on its configuration thread or its
    // communication thread, whichever lets go last.
    {"RunWarningDropsTheAgentAfterTheEngine", Servers::sim, true, true, true,
        "engineDiagnostic", {"agent"}, "va-config"},
    {"RunWarningDropsTheAgentThenTheEngine", Servers::sim, true, true, false,
        "engineDiagnostic", {"agent", "engine"}, "va-config"},
    // The plug-in reports nothing through an agent's own diagnostic handler: its reference goes
    // at the host's end.
    {"AgentDiagnosticHandlerIsNeverCalled", Servers::sim, true, false, true,
        "agentDiagnostic", {"agent"}, nullptr},
};

class ReleaseInHandlerTest: public ::testing::TestWithParam<HandlerCase>
{
};

TEST_P(ReleaseInHandlerTest, EndsCleanly)
{
    const HandlerCase& c = GetParam();
    constexpr const char* kCamera = "handler-cam";
    std::vector<std::string> simArgs = {"--channel", "0"};
    if (c.failZones)
    {
        simArgs.insert(simArgs.end(),
            {"--fault", R"({"path":"/api/zones.json","method":"POST","status":500})"});
    }
    AiServerSim sim(simArgs);

    std::string address = "127.0.0.1";
    std::string port = std::to_string(sim.streamPort());
    if (c.servers == Servers::none)
        address = "0.0.0.0";
    if (c.servers == Servers::refusing)
        port = "1"; //< nothing listens on loopback port 1: the connection is refused at once

    json steps = json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", {
            {"Server1.Address", address}, {"Server1.Port", port},
            {"Engine.Showerrormessage", "true"}}}},
        agentStep(kCamera),
    });
    if (c.agentSettings)
    {
        steps.push_back(settingsStep(kCamera, {
            {"va.Polygon1", figure("Yard", json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7}}))},
            {"va.PEvent1", "Intrusion"}}));
        steps.push_back(neededTypesStep(kCamera));
    }
    for (const std::string& drop: c.drops)
    {
        json arm = {{"op", "releaseInHandler"}, {"handler", c.handler}};
        if (std::string(c.handler) == "engineDiagnostic")
            arm["engine"] = 0;
        else
            arm["deviceId"] = kCamera;
        if (drop == "agent")
            arm["releaseAgent"] = kCamera;
        else
            arm["releaseEngine"] = 0;
        steps.push_back(arm);
    }
    if (c.engineFirst)
        steps.push_back({{"op", "releaseEngine"}, {"engine", 0}});
    if (c.thread)
    {
        steps.push_back({{"op", "waitFor"}, {"kind", "releasedInHandler"},
            {"count", (int) c.drops.size()}, {"timeoutMs", kHostLimitMs / 2}});
    }
    else
    {
        // What might call the handler comes within this time: an opening and the run.
        steps.push_back({{"op", "sleep"}, {"ms", 1000}});
    }

    TempDir dir;
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host(hostCommand(scenario, out), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();

    if (std::string(c.handler) == "agentMetadata")
    {
        // The simulator sends the camera a packet now and then until the handler has dropped
        // what it holds (the first ones may come before the channel is open).
        const auto start = Clock::now();
        while (host.running() && !hostWrote(out, "releasedInHandler", kCamera)
            && Clock::now() - start < std::chrono::milliseconds(kHostLimitMs / 2))
        {
            try
            {
                sim.sendMetadata({{"deviceId", kCamera}, {"document", markerDocument()}});
            }
            catch (const std::exception&)
            {
                // Not connected yet, or no more.
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    const RunResult result = host.wait(kHostLimitMs);
    expectCleanEnd(result, out);
    const std::vector<json> released = ofKind(test_support::readJsonLines(out), "releasedInHandler");
    if (!c.thread)
    {
        EXPECT_TRUE(released.empty()) << contextOf(result);
        return;
    }
    ASSERT_EQ(released.size(), c.drops.size()) << contextOf(result);
    for (size_t i = 0; i < released.size(); ++i)
    {
        EXPECT_EQ(released[i].value("handler", ""), c.handler);
        EXPECT_EQ(released[i]["released"].begin().key(), c.drops[i]);
        EXPECT_EQ(released[i].value("thread", ""), c.thread) << released[i].dump();
    }
}

INSTANTIATE_TEST_SUITE_P(InHandlers, ReleaseInHandlerTest, ::testing::ValuesIn(kHandlerCases),
    [](const ::testing::TestParamInfo<HandlerCase>& info)
    {
        return std::string(info.param.name);
    });

//-------------------------------------------------------------------------------------------------
// The library unloaded after the last release

TEST(Unload, AfterReleasesWhileARunWaitsOnAPutThatIsNeverAnswered)
{
    constexpr const char* kCamera = "unload-cam";
    // Every PUT is taken and never answered: the run waits on it until its time-out.
    AiServerSim sim({"--channel", "0", "--fault", R"({"path":"/api/*","method":"PUT","hang":true})"});

    TempDir dir;
    json steps = engineSteps(sim);
    steps.push_back(agentStep(kCamera));
    steps.push_back(settingsStep(kCamera, {
        {"va.Polygon1", figure("Yard", json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7}}))},
        {"va.PEvent1", "Intrusion"}}));
    steps.push_back(neededTypesStep(kCamera));
    // The marker's packet, sent by the test once a PUT waits, ends the scenario: the host
    // releases everything and unloads the library.
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kCamera},
        {"count", 1}, {"timeoutMs", kHostLimitMs / 2}});
    const std::string scenario =
        dir.write("scenario.json", json{{"steps", steps}, {"unload", true}}.dump());
    const std::string out = dir.file("out.jsonl");

    ChildProcess host(hostCommand(scenario, out), dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();

    const auto putWaits = [&]
    {
        for (const json& r: requestsFrom(sim, 0))
        {
            if (r.value("method", "") == "PUT" && r.value("status", -1) == 0)
                return true;
        }
        return false;
    };
    if (!sim.waitFor(putWaits, kHostLimitMs / 3))
    {
        FAIL() << "no PUT reached the server\n" << contextOf(host.stop());
    }
    sim.sendMetadata({{"deviceId", kCamera}, {"document", markerDocument()}});

    // Once the host says it has unloaded the library, no thread of the plug-in may be left (the
    // host stays up 20 s after it, long enough for one that runs unmapped code to crash it).
    const auto start = Clock::now();
    while (host.running() && !hostWrote(out, "unloaded", "")
        && Clock::now() - start < std::chrono::milliseconds(kHostLimitMs))
    {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(host.running()) << "the host ended before it could be looked at\n"
        << contextOf(host.stop());
    const std::vector<std::string> names = threadNames(host.pid());
    long pluginThreads = 0;
    for (const char* name: {"va-comm", "va-config", "va-monitor", "va-probe"})
        pluginThreads += countOf(names, name);

    const RunResult result = host.wait(kHostLimitMs);
    const std::vector<json> lines = test_support::readJsonLines(out);
    const std::string context = contextOf(result);
    ASSERT_FALSE(result.timedOut) << context;
    EXPECT_EQ(result.termSignal, 0) << context;
    EXPECT_EQ(result.exitCode, 0) << context;
    for (const char* report: {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        EXPECT_EQ(result.stderrText.find(report), std::string::npos) << report << "\n" << context;
    ASSERT_GE(lines.size(), 2u) << context;
    EXPECT_EQ(test_support::kindOf(lines[lines.size() - 2]), "end") << context;
    EXPECT_EQ(test_support::kindOf(lines.back()), "unloaded") << context;
    EXPECT_FALSE(lines.back().contains("error")) << lines.back().dump();
    EXPECT_TRUE(ofKind(lines, "timeout").empty()) << context;
    EXPECT_EQ(pluginThreads, 0) << "plug-in threads left after the unloading";

    std::cout << "[ unload ] a run waiting on a PUT at the release: the unloading took "
              << lines.back().value("tMs", 0) - lines[lines.size() - 2].value("tMs", 0)
              << " ms; " << pluginThreads << " plug-in threads after it; exit "
              << result.exitCode << std::endl;
}

} // namespace
