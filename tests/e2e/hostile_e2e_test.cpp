// No AI server can crash, hang or exhaust the VMS server: the built vms_host runs the built
// plug-in against a simulated AI server that turns hostile (nesting bombs, answers without end,
// floods, a FIFO where the ini file should be), beside a well-behaved one. For each kind of
// attack the host must end by itself with status 0, stay within a stated peak of resident memory
// and a stated number of threads while it runs, and afterwards still configure the well-behaved
// server's channel and convert its metadata.
//
// A run that grows beyond a ceiling far above every bound is killed at once, so that a failing
// run costs the shared machine little; every run is bounded in time, and the simulators and the
// host are stopped by their owners whatever happens.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jsonl.h"
#include "support/process.h"
#include "support/resource_watch.h"
#include "support/sanitizer.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::ofKind;
using test_support::ResourceWatch;
using test_support::RunResult;
using test_support::tail;
using test_support::TempDir;
using namespace std::chrono_literals;

using test_support::kUnderAsan;

// A whole run takes about 5 s; the limit leaves room for a loaded machine and for the slower
// sanitizer build, and ends a host that hangs.
constexpr int kHostLimitMs = kUnderAsan ? 120000 : 40000;
// How long the test waits for the hostile camera's channel to open before it gives up.
constexpr int kChannelWaitMs = 20000;
// A run is killed once its resident memory passes this: far above every bound below (so it never
// cuts a run that would pass), far below what the machine can spare for a failing one.
constexpr long kKillRssKb = 1536L * 1024;
// Under AddressSanitizer: a quarantine of freed blocks that still catches the use of a block
// freed a moment ago, without holding a quarter of a gigabyte of the plug-in's old buffers.
constexpr const char* kAsanQuarantine = "quarantine_size_mb=16";

//-------------------------------------------------------------------------------------------------
// Bounds. Resident memory is the host's own peak (VmHWM): the host, the plug-in and everything
// they hold at the worst moment of the run. Under AddressSanitizer the same run holds shadow
// memory and a quarantine of freed blocks besides, so the sanitizer build has bounds of its own.

/** The peak resident memory of the host, in kB, per build. */
struct RssBound
{
    long releaseKb;
    long asanKb;

    long kb() const { return kUnderAsan ? asanKb : releaseKb; }
};

// Peaks of the host with the plug-in's limits in place (release; AddressSanitizer with its small
// quarantine), which each bound leaves a clear margin above:
// - a run with nothing to hold beyond its buffers (the 4 MiB frame buffer of each camera, the
//   scenes of the calm server): 19 to 24 MB; 116 to 127 MB under the sanitizer;
constexpr RssBound kPlainRss{120 * 1024, 300 * 1024};
// - an answer without end, read up to the answer limit of 16 MiB by the probe and by the
//   configuration run: 41 to 47 MB; 159 MB;
constexpr RssBound kEndlessRss{120 * 1024, 300 * 1024};
// - three wide events of 4 MB, 1.9 million values each, refused at a frame's bound of values:
//   24 MB; 122 MB (one event) (read whole before that bound: 112 MB);
// - 16 frames of 1 MB of new counter ids: one frame's document at a time and a bounded record
//   of ids: 29 MB; 145 MB (5 frames). A client that keeps every id grows by 3 MB a frame.

// Threads of the host while it runs: its own main and frame threads, the engine's monitor, per
// camera the communication thread and the configuration run with one waiting behind it, the four
// probe tasks, and the HTTP library's resolver; a run that starts a thread per answer of the
// server passes this at once.
constexpr int kThreadBound = 32;

//-------------------------------------------------------------------------------------------------
// The scenario: one engine with the hostile server in slot 1 and the calm one in slot 2; a
// hostile phase of the case's own, then a calm camera pinned to the calm server.

constexpr const char* kHostileCamera = "hostile-cam";
constexpr const char* kCalmCamera = "calm-cam";

std::string figure(const std::string& label, const json& points)
{
    return json{{"label", label}, {"figure", {{"points", points}, {"color", "#00c853"}}}}.dump();
}

json agentSteps(const std::string& deviceId, const std::string& server, json values = {})
{
    if (!values.is_object())
        values = json::object();
    values["va.server.selected"] = server;
    return json::array({
        {{"op", "agent"}, {"engine", 0}, {"device", {{"id", deviceId}, {"name", deviceId}}}},
        {{"op", "agentSettings"}, {"deviceId", deviceId}, {"values", values}},
        {{"op", "neededMetadataTypes"}, {"deviceId", deviceId},
            {"eventTypeIds", {"jov.videoa.objectInTheArea"}},
            {"objectTypeIds", {"jov.videoa.person", "jov.videoa.car"}}},
    });
}

/** The hostile camera, pinned to the hostile server. */
json hostileCameraSteps() { return agentSteps(kHostileCamera, "Server 1"); }

/** The probe of every server: the settings page of the engine is opened. */
json probeSteps() { return json::array({{{"op", "pluginSideSettings"}, {"engine", 0}}}); }

/**
 * The marker that the test sends after a flood: a document that the plug-in turns into one
 * object packet. Frames of one connection are converted in order, so its packet shows that the
 * flood before it was read whole.
 */
json markerDocument()
{
    return json{{"timestamp", "2024-05-01T10:00:00.000000Z"},
        {"objects", json::array({{{"typename", "zyl.meta.data.Learning"}}})}};
}

/**
 * The hostile camera, then a wait for the marker's packet (the test sends it, after the hostile
 * documents if any, once the channel is open), then the steps given.
 */
json markedSteps(const json& after = json::array())
{
    json steps = hostileCameraSteps();
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kHostileCamera},
        {"count", 1}, {"timeoutMs", kUnderAsan ? 90000 : 30000}});
    for (const auto& step: after)
        steps.push_back(step);
    return steps;
}

/** The calm camera: an area with its event (a zone and an observable), frames, metadata. */
json calmSteps()
{
    json steps = agentSteps(kCalmCamera, "Server 2", {
        {"va.Polygon1", figure("Yard", json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7},
            {0.1, 0.7}}))},
        {"va.PEvent1", "Intrusion"},
    });
    // Three seconds of frames: the channel opens and is configured meanwhile, and the calm
    // server answers every frame with its generated scene.
    steps.push_back({{"op", "frames"}, {"deviceId", kCalmCamera}, {"count", 75}, {"fps", 25},
        {"size", 2000}});
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kCalmCamera},
        {"count", 3}, {"timeoutMs", 15000}});
    return steps;
}

//-------------------------------------------------------------------------------------------------
// The cases.

struct Servers
{
    AiServerSim& hostile;
    AiServerSim& calm;
};

struct HostileCase
{
    const char* name;
    /** The hostile server's command line. */
    std::vector<std::string> simArgs;
    /** The steps of the hostile phase. */
    std::function<json()> steps;
    /** What the test does to the hostile server while the host runs (may be empty). */
    std::function<void(const Servers&)> drive;
    /** What must have happened at the hostile server for the run to count. */
    std::function<void(const Servers&, const std::vector<json>& lines)> check;
    RssBound rss;
    /** A FIFO named as the ini file in the plug-in's ini folder. */
    bool fifoIni = false;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

/**
 * Hostile documents to send: the sanitizer build converts a 4 MB document several times more
 * slowly, so it gets a third of them (at least one), which its bounds are measured with.
 */
int framesOf(int release) { return kUnderAsan ? std::max(1, release / 3) : release; }

/**
 * Waits for the hostile camera's open channel, then sends the hostile documents (none when null)
 * and the marker.
 */
std::function<void(const Servers&)> sendAfterOpen(json hostile = nullptr)
{
    return [hostile](const Servers& s)
    {
        const bool open = s.hostile.waitFor([&]
            {
                for (const auto& c: s.hostile.connections())
                {
                    if (c.value("deviceId", "") == kHostileCamera && c.value("channelOpen", false))
                        return true;
                }
                return false;
            }, kChannelWaitMs, 20);
        ASSERT_TRUE(open) << "the hostile camera's channel did not open";
        if (!hostile.is_null())
        {
            json request = hostile;
            request["deviceId"] = kHostileCamera;
            s.hostile.control("POST", "/_sim/hostile", request);
        }
        s.hostile.sendMetadata({{"deviceId", kHostileCamera}, {"document", markerDocument()}});
    };
}

/** The requests of the hostile server's record on a path. */
std::vector<json> requestsTo(const AiServerSim& sim, const std::string& path)
{
    std::vector<json> found;
    for (const auto& r: sim.requests())
    {
        if (r.value("path", "") == path)
            found.push_back(r);
    }
    return found;
}

void expectMarkerSeen(const std::vector<json>& lines)
{
    EXPECT_GE(ofKind(lines, "objectPacket", std::string(kHostileCamera)).size(), 1u)
        << "the marker after the hostile documents was not converted";
}

const HostileCase kCases[] = {
    {
        // The probe addresses a server on the web port its open reply named: the hostile camera
        // opens its channel first (and its configuration run reads the document too).
        "ApiJsonNestedDeep",
        {"--fault", R"({"path":"/api.json","nestingDepth":100000})"},
        [] { return markedSteps(probeSteps()); },
        sendAfterOpen(),
        [](const Servers& s, const std::vector<json>& lines)
        {
            EXPECT_GE(requestsTo(s.hostile, "/api.json").size(), 2u)
                << "both the configuration run and the probe read it";
            EXPECT_EQ(ofKind(lines, "pluginSideSettings").size(), 1u) << "the probe answered";
        },
        kPlainRss,
    },
    {
        "OpenRefusalWithDeeplyNestedErrMsg",
        {"--open-reply", R"({"mode":"refuse","errCode":1,"errMsgDepth":150000})"},
        [] { return hostileCameraSteps(); },
        nullptr,
        [](const Servers& s, const std::vector<json>&)
        {
            EXPECT_GE(s.hostile.state()["stream"]["opens"].get<int>(), 1)
                << "the hostile server was never asked to open a channel";
        },
        kPlainRss,
    },
    {
        "RestAnswerWithoutEnd",
        {"--fault", R"({"path":"/api.json","endless":true})"},
        [] { return markedSteps(probeSteps()); },
        sendAfterOpen(),
        [](const Servers& s, const std::vector<json>&)
        {
            // The simulator sees a client go away at its next piece of the answer.
            std::vector<json> answers;
            const bool allCut = s.hostile.waitFor([&]
                {
                    answers = requestsTo(s.hostile, "/api.json");
                    for (const auto& r: answers)
                    {
                        if (r.value("outcome", "") != "cut")
                            return false;
                    }
                    return answers.size() >= 2;
                });
            EXPECT_TRUE(allCut) << "both the probe and the configuration run read it, and "
                "neither goes on reading once the host ended: " << json(answers).dump();
        },
        kEndlessRss,
    },
    {
        "WideEventOfAnUnknownType",
        {},
        [] { return markedSteps(); },
        sendAfterOpen({{"kind", "wideUnknownEvent"}, {"depth", 78}, {"frames", framesOf(3)}}),
        [](const Servers&, const std::vector<json>& lines) { expectMarkerSeen(lines); },
        kPlainRss,
    },
    {
        "CounterIdsEverNew",
        {},
        [] { return markedSteps(); },
        // Frames of 1 MB, about 16 000 new counter ids each (as many as a frame's values allow);
        // nothing is shown for them, but a client that keeps every id it saw grows by some 3 MB
        // a frame.
        sendAfterOpen({{"kind", "counterFlood"}, {"bytes", 1000000}, {"dropFrame", true},
            {"frames", framesOf(16)}}),
        [](const Servers&, const std::vector<json>& lines) { expectMarkerSeen(lines); },
        kPlainRss,
    },
    {
        "MetadataDocumentNestedDeep",
        {},
        [] { return markedSteps(); },
        sendAfterOpen({{"kind", "nestedDocument"}, {"depth", 100000}, {"frames", framesOf(3)}}),
        [](const Servers&, const std::vector<json>& lines) { expectMarkerSeen(lines); },
        kPlainRss,
    },
    {
        "OpenedAnswersInARowWhileRestNeverAnswers",
        {"--open-reply", R"({"mode":"success","repeat":2000})",
            "--fault", R"({"path":"/api.json","hang":true})"},
        // The host goes on once a configuration run has reached the hostile server.
        [] { return markedSteps(); },
        [](const Servers& s)
        {
            EXPECT_TRUE(s.hostile.waitFor(
                [&] { return !requestsTo(s.hostile, "/api.json").empty(); }, kChannelWaitMs, 20))
                << "no configuration run reached the hostile server";
            sendAfterOpen()(s);
        },
        [](const Servers& s, const std::vector<json>&)
        {
            EXPECT_GE(s.hostile.state()["stream"]["opens"].get<int>(), 1);
            EXPECT_GE(requestsTo(s.hostile, "/api.json").size(), 1u)
                << "no configuration run reached the hostile server";
        },
        kPlainRss,
    },
    {
        "FifoInPlaceOfTheIniFile",
        {},
        [] { return json::array(); },
        nullptr,
        nullptr,
        kPlainRss,
        true,
    },
};

//-------------------------------------------------------------------------------------------------

int openChannelOf(const AiServerSim& sim, const std::string& deviceId)
{
    const json stream = sim.state()["stream"];
    for (const char* list: {"connections", "closedConnections"})
    {
        for (const auto& c: stream[list])
        {
            if (c.value("deviceId", "") == deviceId && c["channel"].is_number_integer())
                return c["channel"].get<int>();
        }
    }
    return -1;
}

size_t itemsOfChannel(const json& api, const char* collection, int channel)
{
    size_t n = 0;
    if (!api.contains(collection) || !api[collection].is_object())
        return 0;
    for (const auto& [id, item]: api[collection].items())
    {
        if (item.is_object() && item.value("channel", -1) == channel)
            ++n;
    }
    return n;
}

/**
 * The plug-in looks for its files in the run's folder. Under AddressSanitizer the host keeps
 * freed blocks in a smaller quarantine than the sanitizer's default of 256 MiB, which would
 * otherwise fill with what the plug-in freed long ago and hide what it holds.
 */
std::map<std::string, std::string> hostEnv(const TempDir& dir)
{
    std::map<std::string, std::string> env{{"VIDEO_ANALYTICS_INI_DIR", dir.path()}};
    if (kUnderAsan)
    {
        const char* options = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(options && *options ? options : "") + ":"
            + kAsanQuarantine;
    }
    return env;
}

class HostileServerTest: public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(HostileServerTest, HostSurvivesWithinItsBoundsAndStillServesACalmServer)
{
    const HostileCase& c = GetParam();
    AiServerSim hostile(c.simArgs);
    AiServerSim calm({"--metadata-per-frame", "generated"});
    const Servers servers{hostile, calm};

    TempDir dir;
    if (c.fifoIni)
    {
        ASSERT_EQ(mkfifo(dir.file("video_analytics_plugin.ini").c_str(), 0600), 0)
            << std::strerror(errno);
    }
    json steps = json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", {
            {"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(hostile.streamPort())},
            {"Server2.Address", "127.0.0.1"}, {"Server2.Port", std::to_string(calm.streamPort())},
            {"Engine.Showerrormessage", "true"}}}},
    });
    for (const auto& step: c.steps())
        steps.push_back(step);
    for (const auto& step: calmSteps())
        steps.push_back(step);
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");

    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out", out},
        dir.path(), hostEnv(dir));
    ASSERT_TRUE(host.started()) << host.error();
    ResourceWatch watch(host.pid(), kKillRssKb);
    ASSERT_TRUE(watch.watching());

    if (c.drive)
        c.drive(servers);
    const RunResult result = host.wait(kHostLimitMs);
    watch.stop();
    const std::vector<json> lines =
        access(out.c_str(), F_OK) == 0 ? test_support::readJsonLines(out) : std::vector<json>{};

    const std::string context = std::string("exit ") + std::to_string(result.exitCode)
        + ", signal " + std::to_string(result.termSignal) + ", peak " + std::to_string(
            watch.peakRssKb() / 1024) + " MB, " + std::to_string(watch.peakThreads())
        + " threads\n--- stderr:\n" + tail(result.stderrText, 3000) + "\n--- stdout:\n"
        + tail(result.stdoutText, 2000);
    std::cout << "[ hostile ] " << c.name << ": peak " << watch.peakRssKb() / 1024 << " MB, "
              << watch.peakThreads() << " threads, " << watch.samples() << " samples"
              << std::endl;

    // The host ended by itself, in time, with status 0.
    EXPECT_FALSE(watch.killed()) << "killed beyond " << kKillRssKb / 1024 << " MB\n" << context;
    ASSERT_FALSE(result.timedOut) << "the host did not end within " << kHostLimitMs << " ms\n"
        << context;
    ASSERT_EQ(result.termSignal, 0) << context;
    EXPECT_EQ(result.exitCode, 0) << context;
    ASSERT_FALSE(lines.empty()) << context;
    EXPECT_EQ(test_support::kindOf(lines.back()), "end") << context;
    EXPECT_TRUE(ofKind(lines, "timeout").empty()) << context;

    // Within its bounds while it ran.
    EXPECT_LE(watch.peakRssKb(), c.rss.kb()) << context;
    EXPECT_LE(watch.peakThreads(), kThreadBound) << context;

    // The hostile server did its part.
    if (c.check)
        c.check(servers, lines);

    // The calm server still got its channel configured and its metadata converted.
    const int channel = openChannelOf(calm, kCalmCamera);
    ASSERT_GE(channel, 0) << "the calm camera never opened its channel\n" << context;
    const json api = calm.api();
    EXPECT_GE(itemsOfChannel(api, "zones", channel), 1u) << api.dump(1);
    EXPECT_GE(itemsOfChannel(api, "observables", channel), 1u) << api.dump(1);
    EXPECT_GE(ofKind(lines, "objectPacket", std::string(kCalmCamera)).size(), 3u) << context;
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostileServerTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

//-------------------------------------------------------------------------------------------------
// Documents that stay within every byte limit and cost far more once read: valid JSON of tiny
// values, read by many cameras and by every slot of the settings page at once. What they cost is
// counted against the budget of the server that sent them (kPeerBudgetBytes, 128 MiB a slot), and
// none is built past kPeerJsonMaxValues: the four slots hold at most their four budgets. Before
// those bounds the first case took the host past 2.5 GB and the second past 1.2 GB.

// Peaks measured with the budgets in place, release and under the sanitizer:
// - three runs and the four-slot probe of 15 MiB of "{}" (with the runs of the cameras that tell
//   the probe the other servers' web ports), each slot filling its budget with one document:
//   527 MB (four budgets and the host);
constexpr RssBound kTinyValuesApiRss{640 * 1024, 1200 * 1024};
// - eight cameras converting 4 MB frames of "{}" on one server: 143 MB.
constexpr RssBound kTinyValuesFramesRss{200 * 1024, 300 * 1024};

/** A camera pinned to the server of the slot, and nothing more. */
json pinnedCameraSteps(const std::string& deviceId, int slot)
{
    return agentSteps(deviceId, "Server " + std::to_string(slot));
}

/** Waits until the camera's channel is open at the server. */
bool channelOpens(const AiServerSim& sim, const std::string& deviceId)
{
    return sim.waitFor([&]
        {
            for (const auto& c: sim.connections())
            {
                if (c.value("deviceId", "") == deviceId && c.value("channelOpen", false))
                    return true;
            }
            return false;
        }, kChannelWaitMs, 20);
}

/** A run of the host with a resource watch, bounded in time. */
struct WatchedRun
{
    RunResult result;
    long peakKb = 0;
    int peakThreads = 0;
    bool killed = false;
    std::vector<json> lines;
    std::string context;
};

WatchedRun runHost(const TempDir& dir, const json& steps, const std::function<void()>& drive)
{
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out", out},
        dir.path(), hostEnv(dir));
    WatchedRun run;
    if (!host.started())
    {
        ADD_FAILURE() << host.error();
        return run;
    }
    ResourceWatch watch(host.pid(), kKillRssKb);
    EXPECT_TRUE(watch.watching());
    drive();
    run.result = host.wait(kHostLimitMs);
    watch.stop();
    run.peakKb = watch.peakRssKb();
    run.peakThreads = watch.peakThreads();
    run.killed = watch.killed();
    if (access(out.c_str(), F_OK) == 0)
        run.lines = test_support::readJsonLines(out);
    run.context = std::string("exit ") + std::to_string(run.result.exitCode) + ", signal "
        + std::to_string(run.result.termSignal) + ", peak " + std::to_string(run.peakKb / 1024)
        + " MB, " + std::to_string(run.peakThreads) + " threads\n--- stderr:\n"
        + tail(run.result.stderrText, 3000) + "\n--- stdout:\n" + tail(run.result.stdoutText, 2000);
    return run;
}

void expectEndedWithin(const WatchedRun& run, const RssBound& rss)
{
    EXPECT_FALSE(run.killed) << "killed beyond " << kKillRssKb / 1024 << " MB\n" << run.context;
    ASSERT_FALSE(run.result.timedOut) << run.context;
    ASSERT_EQ(run.result.termSignal, 0) << run.context;
    EXPECT_EQ(run.result.exitCode, 0) << run.context;
    ASSERT_FALSE(run.lines.empty()) << run.context;
    EXPECT_EQ(test_support::kindOf(run.lines.back()), "end") << run.context;
    EXPECT_TRUE(ofKind(run.lines, "timeout").empty()) << run.context;
    EXPECT_LE(run.peakKb, rss.kb()) << run.context;
}

TEST(CostOfADocument, ThreeCamerasAndTheFourSlotProbeRead15MiBOfEmptyObjectsAtOnce)
{
    const std::vector<std::string> fault = {"--fault",
        json{{"path", "/api.json"}, {"tinyValues", 15 * 1024 * 1024}}.dump()};
    AiServerSim s1(fault), s2(fault), s3(fault), s4(fault);
    AiServerSim* const servers[] = {&s1, &s2, &s3, &s4};

    json values = {{"Engine.Showerrormessage", "true"}};
    for (int slot = 1; slot <= 4; ++slot)
    {
        values["Server" + std::to_string(slot) + ".Address"] = "127.0.0.1";
        values["Server" + std::to_string(slot) + ".Port"] =
            std::to_string(servers[slot - 1]->streamPort());
    }
    json steps = json::array({{{"op", "engine"}}, {{"op", "engineSettings"}, {"values", values}}});
    // Three cameras on the first server; one on each other server tells the probe its web port.
    const std::vector<std::pair<std::string, int>> cameras = {
        {"cam-1", 1}, {"cam-2", 1}, {"cam-3", 1}, {"cam-4", 2}, {"cam-5", 3}, {"cam-6", 4}};
    for (const auto& [id, slot]: cameras)
    {
        for (const auto& step: pinnedCameraSteps(id, slot))
            steps.push_back(step);
    }
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", "cam-1"},
        {"count", 1}, {"timeoutMs", kUnderAsan ? 90000 : 30000}});
    steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});

    TempDir dir;
    const WatchedRun run = runHost(dir, steps, [&]
        {
            for (const auto& [id, slot]: cameras)
                ASSERT_TRUE(channelOpens(*servers[slot - 1], id)) << id;
            // Every run has read its server's document before the probe is asked for: an open
            // channel says only that its run has begun.
            ASSERT_TRUE(s1.waitFor([&] { return requestsTo(s1, "/api.json").size() >= 3; },
                kChannelWaitMs, 20));
            for (AiServerSim* s: {&s2, &s3, &s4})
            {
                ASSERT_TRUE(s->waitFor([&] { return requestsTo(*s, "/api.json").size() >= 1; },
                    kChannelWaitMs, 20));
            }
            s1.sendMetadata({{"deviceId", "cam-1"}, {"document", markerDocument()}});
        });
    std::cout << "[ cost ] three runs and the four-slot probe of 15 MiB of {}: peak "
              << run.peakKb / 1024 << " MB" << std::endl;
    expectEndedWithin(run, kTinyValuesApiRss);

    EXPECT_GE(requestsTo(s1, "/api.json").size(), 4u) << "three runs and the probe";
    for (AiServerSim* s: {&s2, &s3, &s4})
        EXPECT_GE(requestsTo(*s, "/api.json").size(), 2u) << "a run and the probe";
    // The settings page got an answer, of no document (none was read) and small.
    const auto probe = ofKind(run.lines, "pluginSideSettings");
    ASSERT_EQ(probe.size(), 1u) << run.context;
    EXPECT_LT(probe[0].dump().size(), 64u * 1024);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(probe[0]["values"].value("Engine.ServeApiResult" + std::to_string(n), "?"), "");
}

TEST(CostOfADocument, EightCamerasConvert4MBFramesOfEmptyObjectsAtOnce)
{
    AiServerSim sim;
    json steps = json::array({{{"op", "engine"}}, {{"op", "engineSettings"}, {"values", {
        {"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(sim.streamPort())}}}}});
    std::vector<std::string> cameras;
    for (int n = 1; n <= 8; ++n)
        cameras.push_back("cam-" + std::to_string(n));
    for (const auto& id: cameras)
    {
        for (const auto& step: pinnedCameraSteps(id, 1))
            steps.push_back(step);
    }
    for (const auto& id: cameras)
    {
        steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", id},
            {"count", 1}, {"timeoutMs", kUnderAsan ? 120000 : 30000}});
    }

    TempDir dir;
    const WatchedRun run = runHost(dir, steps, [&]
        {
            for (const auto& id: cameras)
                ASSERT_TRUE(channelOpens(sim, id)) << id;
            // Every camera gets its frames at once; the marker behind them shows each was read.
            for (const auto& id: cameras)
            {
                sim.control("POST", "/_sim/hostile", {{"deviceId", id}, {"kind", "tinyValues"},
                    {"frames", framesOf(6)}});
            }
            for (const auto& id: cameras)
                sim.sendMetadata({{"deviceId", id}, {"document", markerDocument()}});
        });
    std::cout << "[ cost ] eight cameras converting 4 MB frames of {}: peak " << run.peakKb / 1024
              << " MB" << std::endl;
    expectEndedWithin(run, kTinyValuesFramesRss);
    for (const auto& id: cameras)
        EXPECT_EQ(ofKind(run.lines, "objectPacket", id).size(), 1u) << id << ": only the marker";
}

//-------------------------------------------------------------------------------------------------
// Each AI server slot has a budget of its own: one misbehaving server beside a well-behaved one
// spends only its own, and nothing the VMS or the good server's camera does waits for it. The
// hostile server in slot 1 answers "/api.json" with 4 MiB + 64 KiB at once and then one byte every
// 0.2 s, and sends an "opened" answer every second (each starts a configuration run); the good
// server in slot 2 has a large realistic "/api.json" (64 configured channels) and answers every
// video frame with a metadata document of 100 000 values. Before the budgets, the settings call
// took 8 to 14 s, the good camera got one packet per 15 s and 5 frames to its server per 15 s, and
// its run sent its first write 12 s after the settings.

constexpr const char* kGoodCamera = "good-cam";
/** The measured frames are stamped from here on, so that the warm-up frames are told apart. */
constexpr int64_t kMeasuredFromUs = 1000000000000LL;
constexpr int kMeasuredFrames = 250;
/**
 * Values of each metadata frame of the good server. The sanitizer build converts some ten times
 * more slowly, and on a busy machine slower still: it gets a hundredth, which takes the same path.
 */
constexpr int kGoodFrameValues = kUnderAsan ? 1000 : 100000;

/** A realistic "/api.json" of a server with `channels` channels configured alike. */
json realisticApi(int channels)
{
    json doc = AiServerSim().api(); //< the simulator's own first document: version, user data
    json zones = json::object();
    json observables = json::object();
    int zoneId = 1;
    int observableId = 1;
    for (int channel = 0; channel < channels; ++channel)
    {
        doc["channels"][std::to_string(channel)] =
            json{{"name", "Channel " + std::to_string(channel)}, {"enabled", true}};
        for (int n = 0; n < 20; ++n)
        {
            json points = json::array();
            for (int p = 0; p < 6; ++p)
                points.push_back({{"x", 1000 * p + n}, {"y", 2000 + 500 * p}});
            const int zone = zoneId++;
            zones[std::to_string(zone)] = {{"channel", channel}, {"name", "Area " + std::to_string(n)},
                {"polygon", n < 10}, {"detection", true}, {"points", points},
                {"colour", {{"r", 224}, {"g", 64}, {"b", 251}}}, {"width", 30}};
            for (int k = 0; k < 2; ++k)
            {
                observables[std::to_string(observableId++)] = {{"channel", channel},
                    {"typename", k == 0 ? "zyl.observable.Presence" : "zyl.observable.ObjectFilter"},
                    {"name", "Area " + std::to_string(n) + (k == 0 ? " Intrusion" : " filter")},
                    {"zone", zone}, {"dependents", json::array({observableId - 2})},
                    {"triggers_action", k == 0}, {"confidence_threshold", 0.7},
                    {"class", json::array({"Person", "Car"})}};
            }
        }
    }
    doc["zones"] = zones;
    doc["observables"] = observables;
    return doc;
}

/** What the run beside a hostile server saw; made once for the rows below. */
struct BesideHostile
{
    WatchedRun run;
    json goodFrames; //< the good server's record of video frames
    json goodRequests; //< the good server's record of requests
    size_t apiBytes = 0;
};

const BesideHostile& runBesideHostile()
{
    static const BesideHostile result = []
    {
        BesideHostile r;
        AiServerSim hostile({"--fault",
            json{{"path", "/api.json"}, {"endless", true}, {"dribbleAfter", 4 * 1024 * 1024 + 65536},
                {"dribbleEveryMs", 200}}.dump(),
            "--open-reply", json{{"mode", "success"}, {"intervalMs", 1000}}.dump()});
        AiServerSim good({"--hostile-per-frame", json{{"kind", "tinyValues"}, {"values", kGoodFrameValues},
            {"value", "0"}, {"lead", markerDocument()["objects"][0].dump()}}.dump()});
        const json api = realisticApi(64);
        r.apiBytes = api.dump().size();
        good.setApi(api);

        json steps = json::array({{{"op", "engine"}}, {{"op", "engineSettings"}, {"values", {
            {"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(hostile.streamPort())},
            {"Server2.Address", "127.0.0.1"}, {"Server2.Port", std::to_string(good.streamPort())}}}}});
        for (const auto& step: hostileCameraSteps())
            steps.push_back(step);
        // The hostile server's openings start runs, each reading its slow answer: the good
        // camera comes on a marker that the test sends once a run is reading.
        steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kHostileCamera},
            {"count", 1}, {"timeoutMs", kUnderAsan ? 90000 : 30000}});
        for (const auto& step: agentSteps(kGoodCamera, "Server 2", {
            {"va.Polygon1", figure("Yard", json::array({{0.1, 0.1}, {0.6, 0.1}, {0.6, 0.7},
                {0.1, 0.7}}))}, {"va.PEvent1", "Intrusion"}}))
        {
            steps.push_back(step);
        }
        steps.push_back({{"op", "frames"}, {"deviceId", kGoodCamera}, {"count", 25}, {"size", 4000},
            {"startUs", 0}});
        steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", kGoodCamera},
            {"count", 1}, {"timeoutMs", 30000}});
        steps.push_back({{"op", "frames"}, {"deviceId", kGoodCamera}, {"count", kMeasuredFrames},
            {"size", 4000}, {"startUs", kMeasuredFromUs}, {"background", true}});
        steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});

        TempDir dir;
        r.run = runHost(dir, steps, [&]
            {
                EXPECT_TRUE(hostile.waitFor(
                    [&] { return !requestsTo(hostile, "/api.json").empty(); }, kChannelWaitMs, 20))
                    << "no configuration run reached the hostile server";
                sendAfterOpen()(Servers{hostile, good});
            });
        r.goodFrames = good.frames();
        r.goodRequests = good.requests();
        return r;
    }();
    return result;
}

TEST(BesideAHostileServer, TheSettingsCallEndsWithinTheProbesTimeOut)
{
    const BesideHostile& r = runBesideHostile();
    expectEndedWithin(r.run, kTinyValuesApiRss);
    const auto probe = ofKind(r.run.lines, "pluginSideSettings");
    ASSERT_EQ(probe.size(), 1u) << r.run.context;
    const long ms = probe[0].value("elapsedMs", -1L);
    std::cout << "[ budget ] settings call beside a slowly answering server: " << ms << " ms"
              << std::endl;
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, kUnderAsan ? 5000 : 2500);
}

TEST(BesideAHostileServer, TheGoodCameraKeepsItsFramesAndPackets)
{
    const BesideHostile& r = runBesideHostile();
    size_t frames = 0;
    for (const auto& f: r.goodFrames)
    {
        if (f.value("type", -1) == 2 && f.value("timestampUs", (int64_t) 0) >= kMeasuredFromUs)
            ++frames;
    }
    size_t packets = 0;
    for (const auto& line: ofKind(r.run.lines, "objectPacket", std::string(kGoodCamera)))
    {
        if (line.value("timestampUs", (int64_t) 0) >= kMeasuredFromUs)
            ++packets;
    }
    std::cout << "[ budget ] good camera beside a hostile server: " << frames << " of "
              << kMeasuredFrames << " frames reached its server, " << packets
              << " metadata frames of " << kGoodFrameValues << " values became packets" << std::endl;
    EXPECT_GE(frames * 10, (size_t) kMeasuredFrames * 9) << r.run.context;
    EXPECT_GE(packets * 10, (size_t) kMeasuredFrames * 8) << r.run.context;
}

TEST(BesideAHostileServer, TheGoodServersRunSendsItsFirstWriteAtOnce)
{
    const BesideHostile& r = runBesideHostile();
    int64_t readMs = -1;
    int64_t writeMs = -1;
    for (const auto& q: r.goodRequests)
    {
        const std::string method = q.value("method", "");
        if (readMs < 0 && method == "GET" && q.value("path", "") == "/api.json")
            readMs = q.value("tMs", (int64_t) -1);
        else if (readMs >= 0 && writeMs < 0 && method != "GET")
            writeMs = q.value("tMs", (int64_t) -1);
    }
    std::cout << "[ budget ] first write of the good server's run ("
              << r.apiBytes / 1000 << " KB of \"/api.json\"): " << writeMs - readMs
              << " ms after its read" << std::endl;
    ASSERT_GE(readMs, 0) << r.goodRequests.dump();
    ASSERT_GE(writeMs, 0) << r.goodRequests.dump();
    EXPECT_LE(writeMs - readMs, kUnderAsan ? 6000 : 2000);
}

//-------------------------------------------------------------------------------------------------
// What hostile servers can make the VMS hold in all, with many cameras each: every answer just
// under its bound ("/api.json" of just under kPeerJsonMaxValues tiny values, a PUT never
// answered), frames of one 4 MiB string and frames of just under 128 Ki values, and then a server
// that stops reading while the cameras' frames keep coming. Each server's slot spends its own
// budget and no more. Before the budgets: 1.9 GB for the answers of 64 cameras, 833 MB and 1.0 GB
// for the frames, 2.1 GB of queued frames.

struct ManyCamerasCase
{
    const char* name;
    int servers;
    int camerasPerServer;
    RssBound rss;
};

std::ostream& operator<<(std::ostream& out, const ManyCamerasCase& c) { return out << c.name; }

class ManyCamerasOnHostileServers: public ::testing::TestWithParam<ManyCamerasCase>
{
};

TEST_P(ManyCamerasOnHostileServers, StayWithinTheirServersBudgets)
{
    const ManyCamerasCase& c = GetParam();
    const std::vector<std::string> args = {
        "--fault", json{{"path", "/api.json"}, {"tinyValues", 2 * 1048000}, {"value", "0"}}.dump(),
        "--fault", json{{"path", "/api/channels/*"}, {"method", "PUT"}, {"hang", true}}.dump()};
    std::vector<std::unique_ptr<AiServerSim>> sims;
    json values = json::object();
    for (int n = 1; n <= c.servers; ++n)
    {
        sims.push_back(std::make_unique<AiServerSim>(args));
        values["Server" + std::to_string(n) + ".Address"] = "127.0.0.1";
        values["Server" + std::to_string(n) + ".Port"] = std::to_string(sims.back()->streamPort());
    }
    json steps = json::array({{{"op", "engine"}}, {{"op", "engineSettings"}, {"values", values}}});
    std::vector<std::pair<std::string, int>> cameras;
    json deviceIds = json::array();
    for (int n = 1; n <= c.servers; ++n)
    {
        for (int k = 0; k < c.camerasPerServer; ++k)
        {
            const std::string id = "cam-" + std::to_string(n) + "-" + std::to_string(k);
            cameras.emplace_back(id, n);
            deviceIds.push_back(id);
            for (const auto& step: pinnedCameraSteps(id, n))
                steps.push_back(step);
        }
    }
    // Ten seconds of frames to every camera, from the start: they queue once the servers stop
    // reading.
    steps.push_back({{"op", "frames"}, {"deviceIds", deviceIds}, {"count", 250}, {"size", 20000},
        {"background", true}});
    steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});

    TempDir dir;
    const WatchedRun run = runHost(dir, steps, [&]
        {
            for (const auto& [id, n]: cameras)
                ASSERT_TRUE(channelOpens(*sims[(size_t) n - 1], id)) << id;
            size_t k = 0;
            for (const auto& [id, n]: cameras)
            {
                const json hostile = k++ % 2 == 0
                    ? json{{"kind", "longString"}, {"bytes", 4 * 1024 * 1024 - 1024}}
                    : json{{"kind", "tinyValues"}, {"values", 131000}, {"value", "0"}};
                json request = hostile;
                request["deviceId"] = id;
                request["frames"] = framesOf(3);
                // A camera whose connection the plug-in is making anew (a busy machine can end
                // one) gets none: 404, "no connection matched"; the others still fill the budget.
                const AiServerSim::Reply sent =
                    sims[(size_t) n - 1]->call("POST", "/_sim/hostile", request);
                EXPECT_TRUE(sent.status == 200 || sent.status == 404) << sent.text;
            }
            for (const auto& sim: sims)
                sim->stall(true);
        });
    const auto count = [&](const std::string& text)
    {
        size_t n = 0;
        for (size_t at = run.result.stdoutText.find(text); at != std::string::npos;
             at = run.result.stdoutText.find(text, at + 1))
        {
            ++n;
        }
        return n;
    };
    size_t reads = 0;
    for (const auto& sim: sims)
        reads += requestsTo(*sim, "/api.json").size();
    std::cout << "[ budget ] " << c.name << ": peak " << run.peakKb / 1024 << " MB, "
              << run.peakThreads << " threads; " << reads << " reads of \"/api.json\", "
              << count("finds no room") << " of them ended for want of room, "
              << count("budget is spent, its frames are skipped") << " episodes of skipped frames, "
              << count("dropping video frames") << " of dropped video frames" << std::endl;
    expectEndedWithin(run, c.rss);
    EXPECT_EQ(ofKind(run.lines, "pluginSideSettings").size(), 1u) << run.context;
}

INSTANTIATE_TEST_SUITE_P(Budgets, ManyCamerasOnHostileServers, ::testing::Values(
    ManyCamerasCase{"SixtyFourCamerasOnOneServer", 1, 64, {400 * 1024, 1200 * 1024}},
    ManyCamerasCase{"SixteenCamerasOnEachOfFourServers", 4, 16, {800 * 1024, 1400 * 1024}}),
    [](const ::testing::TestParamInfo<ManyCamerasCase>& info) { return std::string(info.param.name); });

} // namespace
