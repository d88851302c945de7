// Soak and fault run: the VMS host with one engine and 16 cameras on two simulated AI servers,
// for SOAK_SECONDS (default 40) of real time, while a fault thread kills and restarts the
// servers at random, stalls their connections, mixes garbage into the metadata stream, drops
// connections and fails REST requests. The cameras come in rounds: each round creates 16 agents,
// feeds them frames, changes half of their settings while the frames flow, and releases them.
// The last round runs without faults and must see metadata from every camera.
//
// At the end: the host exited by itself with status 0 and wrote its "end" line, every agent it
// obtained was destroyed, no stream connection is left open on the servers, and the plug-in's
// memory after the last round is within kRssMarginKb of its memory after the middle round.
//
// What the memory check measures: the host's resident memory, which is the plug-in's share plus
// a part that stays the same from round to round. The host's own records do not grow with the
// devices it meets (it joins its ended frame pushers and counts lines per device only for the
// devices a waitFor step names, and this scenario names none), and the servers' documents are
// put back to their first state after every round, so that what a configuration run reads from
// them does not grow with every device id they have seen. Every round uses new device ids, so a
// per-device record left in the plug-in grows with the rounds.
//
//     SOAK_SECONDS=900 ctest -L soak --output-on-failure     # by hand, for as long as wanted
//     SOAK_SEED=1234 ...                                      # repeat one sequence of faults
//     SOAK_FAULTS=0 ...                                       # the same load without faults
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jsonl.h"
#include "support/process.h"
#include "support/sim.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    #define SOAK_UNDER_SANITIZER 1
#elif defined(__has_feature)
    #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
        #define SOAK_UNDER_SANITIZER 1
    #endif
#endif
#ifndef SOAK_UNDER_SANITIZER
    #define SOAK_UNDER_SANITIZER 0
#endif

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr int kCameras = 16;
constexpr int kServers = 2;
constexpr int kFps = 10;
constexpr int kRoundSeconds = 10;
constexpr int kMarkerPauseMs = 2000; //< the host idles this long after each round's marker
// The plug-in's memory may grow from the middle of the run to its end by at most this much.
// Allocator caches and thread arenas settle by the middle round, and what is left of them varies
// by about a megabyte from round to round; a record kept per agent or per device id (a few
// hundred bytes and up, 16 per round) grows past this over the second half of a long run, and a
// leak of agents, clients or buffers far sooner.
constexpr long kRssMarginKb = 4 * 1024;

int envInt(const char* name, int fallback, int minValue, int maxValue)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < minValue || v > maxValue)
        return fallback;
    return static_cast<int>(v);
}

std::string simPath()
{
#ifdef AI_SERVER_SIM_PATH
    return AI_SERVER_SIM_PATH;
#else
    return "";
#endif
}

/** The resident memory of a process in kB, or -1 when it cannot be read. */
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string deviceId(int round, int camera)
{
    return "soak-r" + std::to_string(round) + "-cam" + std::to_string(camera + 1);
}

std::string figure(const std::string& label, const json& points, const std::string& color)
{
    return json{{"label", label}, {"figure", {{"points", points}, {"color", color}}}}.dump();
}

/** A camera's settings; variant 1 is what a settings change during the run gives. */
json cameraSettings(int camera, int variant)
{
    static const char* kSelections[] = {"Server 1", "Server 2", "Auto", "Auto"};
    const double shift = variant == 0 ? 0.0 : 0.1;
    json values = {
        {"va.server.selected", kSelections[(camera + variant) % 4]},
        {"va.tracking.engine", variant == 0 ? "DL Object Tracker" : "DL People Tracker"},
        {"va.Polygon1", figure("Area " + std::to_string(camera),
            json::array({{0.1 + shift, 0.1}, {0.5 + shift, 0.1}, {0.5 + shift, 0.6},
                {0.1 + shift, 0.6}}), "#00c853")},
        {"va.PEvent1", variant == 0 ? "Intrusion" : "Loitering"},
        {"va.PEvent1.Dlot.Person", "true"},
        {"va.Line1", figure("Gate", json::array({{0.5, 0.1 + shift}, {0.5, 0.9}}), "#ff6d00")},
        {"va.LEvent1", "Counting Line"},
        {"va.LogicalRule1", json{{"label", "Area then gate"},
            {"clauses", json::array({{{"inputa", {{"id", "va.Polygon1"},
                {"prev", {{"enable", true}, {"threshold", 3}}}}},
                {"inputb", {{"id", "va.Line1"}}}}})}}.dump()},
        {"va.Counter1.Enable", variant == 0 ? "true" : "false"},
        {"va.Counter1.Increment", "Line1"},
    };
    return values;
}

json scenario(const std::vector<std::unique_ptr<AiServerSim>>& sims, int rounds)
{
    json engineValues = json::object();
    for (int s = 0; s < kServers; ++s)
    {
        engineValues["Server" + std::to_string(s + 1) + ".Address"] = "127.0.0.1";
        engineValues["Server" + std::to_string(s + 1) + ".Port"] =
            std::to_string(sims[s]->streamPort());
    }
    json steps = json::array({{{"op", "engine"}},
        {{"op", "engineSettings"}, {"engine", 0}, {"values", engineValues}}});
    for (int r = 0; r < rounds; ++r)
    {
        json ids = json::array();
        for (int c = 0; c < kCameras; ++c)
        {
            const std::string id = deviceId(r, c);
            ids.push_back(id);
            steps.push_back({{"op", "agent"}, {"engine", 0},
                {"device", {{"id", id}, {"name", "Soak camera " + std::to_string(c + 1)}}}});
            steps.push_back(
                {{"op", "agentSettings"}, {"deviceId", id}, {"values", cameraSettings(c, 0)}});
            steps.push_back({{"op", "neededMetadataTypes"}, {"deviceId", id},
                {"eventTypeIds", {"jov.videoa.objectInTheArea", "jov.videoa.linecounter"}},
                {"objectTypeIds", {"jov.videoa.person", "jov.videoa.car"}}});
        }
        steps.push_back({{"op", "frames"}, {"deviceIds", ids}, {"count", kRoundSeconds * kFps},
            {"fps", kFps}, {"size", 2000}, {"background", true}});
        steps.push_back({{"op", "sleep"}, {"ms", kRoundSeconds * 1000 / 2}});
        for (int c = 0; c < kCameras; c += 2)
        {
            steps.push_back({{"op", "agentSettings"}, {"deviceId", deviceId(r, c)},
                {"values", cameraSettings(c, 1)}});
        }
        steps.push_back({{"op", "sleep"}, {"ms", kRoundSeconds * 1000 / 2 + 500}});
        for (int c = 0; c < kCameras; ++c)
            steps.push_back({{"op", "releaseAgent"}, {"deviceId", deviceId(r, c)}});
        // The marker of the round's end; the test samples the host's memory during the pause.
        steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});
        steps.push_back({{"op", "sleep"}, {"ms", kMarkerPauseMs}});
    }
    steps.push_back({{"op", "releaseEngine"}, {"engine", 0}});
    return {{"steps", steps}};
}

/** The two servers, and a thread that does them harm until it is told to stop. */
class FaultyServers
{
public:
    explicit FaultyServers(unsigned seed): m_random(seed)
    {
        for (int s = 0; s < kServers; ++s)
            m_sims.push_back(start({}));
        m_firstDocument = m_sims[0]->api();
    }

    ~FaultyServers()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    const std::vector<std::unique_ptr<AiServerSim>>& sims() const { return m_sims; }

    void startFaults() { m_thread = std::thread([this] { run(); }); }

    /** Stops the faults and leaves both servers running, unstalled and without REST faults. */
    void stopFaults()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int s = 0; s < kServers; ++s)
        {
            if (!m_sims[s] || !m_sims[s]->running())
                restart(s);
            try
            {
                m_sims[s]->stall(false);
                m_sims[s]->clearFaults();
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << "server " << s + 1 << " does not answer: " << e.what();
            }
        }
    }

    /**
     * Puts each running server's document back to its first state: a server keeps the channel,
     * zones and rules of every device id it has seen, and every configuration run reads that
     * document whole. Called between rounds, when no agent is left.
     */
    void resetDocuments()
    {
        const std::lock_guard<std::mutex> lock(m_simsMutex);
        for (const auto& sim: m_sims)
        {
            try
            {
                if (sim)
                    sim->setApi(m_firstDocument);
            }
            catch (const std::exception&)
            {
                // Killed a moment ago: it comes back with the first document anyway.
            }
        }
    }

    std::map<std::string, int> counts() const
    {
        const std::lock_guard<std::mutex> lock(m_countsMutex);
        return m_counts;
    }

private:
    std::unique_ptr<AiServerSim> start(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--metadata-per-frame", "generated"});
        // A port just freed by a killed server can take a moment to be bound again.
        for (int attempt = 0;; ++attempt)
        {
            try
            {
                return std::make_unique<AiServerSim>(simPath(), args, 10000);
            }
            catch (const std::exception&)
            {
                if (attempt >= 50)
                    throw;
                std::this_thread::sleep_for(100ms);
            }
        }
    }

    void restart(int s)
    {
        const std::string stream = std::to_string(m_sims[s]->streamPort());
        const std::string web = std::to_string(m_sims[s]->webPort());
        {
            const std::lock_guard<std::mutex> lock(m_simsMutex);
            m_sims[s].reset();
        }
        auto sim = start({"--stream-port", stream, "--web-port", web});
        const std::lock_guard<std::mutex> lock(m_simsMutex);
        m_sims[s] = std::move(sim);
    }

    void count(const std::string& what)
    {
        const std::lock_guard<std::mutex> lock(m_countsMutex);
        ++m_counts[what];
    }

    /** Sleeps, in short steps so that a stop is seen soon. */
    void pause(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }

    void garbage(AiServerSim& sim)
    {
        static const json kGarbage[] = {
            {{"kind", "badMagic"}},
            {{"kind", "type4"}, {"text", "{\"ignored\":true}"}},
            {{"kind", "oversized"}, {"sendBody", false}},
            {{"kind", "frame"}, {"type", 3}, {"text", "{\"objects\": [ {\"typename\": "}},
            {{"kind", "truncated"}},
        };
        static const json kDocuments[] = {
            {{"text", "this is not JSON at all"}},
            {{"document", {{"objects", 5}}}},
            {{"document", json::array({1, 2, 3})}},
            {{"document", {{"objects", json::array({{{"typename", "zyl.meta.data.Object"},
                {"id", "seven"}, {"outline", "nowhere"}, {"meta", 3}}})}}}},
            {{"document", {{"timestamp", "yesterday"}, {"objects", json::array({
                {{"typename", "zyl.meta.data.Event"}, {"objects", {{"a", 1}}}}})}}}},
        };
        if (pick(0, 2) == 0)
        {
            sim.inject(kGarbage[pick(0, 4)]);
            count("garbage frames");
        }
        else
        {
            sim.sendMetadata(kDocuments[pick(0, 4)]);
            count("garbage documents");
        }
    }

    void run()
    {
        while (!m_stop)
        {
            pause(pick(300, 1500));
            if (m_stop)
                break;
            const int s = pick(0, kServers - 1);
            try
            {
                switch (pick(0, 9))
                {
                    case 0: //< killed without warning, back after a while on the same ports
                        kill(m_sims[s]->pid(), SIGKILL);
                        m_sims[s]->waitExit(5000);
                        count("kills");
                        pause(pick(500, 3000));
                        restart(s);
                        break;
                    case 1: //< a stalled server: reads nothing, so the plug-in's writes back up
                        m_sims[s]->stall(true);
                        count("stalls");
                        pause(pick(1000, 4000));
                        m_sims[s]->stall(false);
                        break;
                    case 2:
                        m_sims[s]->closeConnections();
                        count("closed connections");
                        break;
                    case 3:
                        m_sims[s]->addFault({{"path", "/api/*"}, {"status", 500},
                            {"count", pick(1, 5)}});
                        count("REST faults");
                        break;
                    case 4:
                        m_sims[s]->addFault({{"path", "/api.json"}, {"delayMs", pick(200, 1500)},
                            {"count", pick(1, 3)}});
                        count("REST delays");
                        break;
                    default:
                        garbage(*m_sims[s]);
                        break;
                }
            }
            catch (const std::exception&)
            {
                // A server that is down or has no connection to aim at: the next fault comes.
            }
        }
    }

    // The fault thread replaces servers while it runs, the test thread only after stopping it;
    // every replacement takes the mutex, under which the test thread's resets read the list.
    std::mutex m_simsMutex;
    std::vector<std::unique_ptr<AiServerSim>> m_sims;
    nlohmann::json m_firstDocument;
    std::mt19937 m_random;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_countsMutex;
    std::map<std::string, int> m_counts;
};

/** Waits until the host's output holds count markers, the host ends, or the time is up. */
bool waitForMarkers(ChildProcess& host, const std::string& outPath, std::size_t count,
    int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (countOf(test_support::readTextFile(outPath), "\"kind\":\"pluginSideSettings\"")
            >= count)
        {
            return true;
        }
        if (!host.running())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

int liveConnections(const AiServerSim& sim)
{
    int n = 0;
    for (const auto& conn: sim.connections())
    {
        if (!conn.value("closed", false))
            ++n;
    }
    return n;
}

TEST(Soak, SixteenCamerasSurviveServerFaultsAndReleaseEverything)
{
    if (simPath().empty())
        GTEST_SKIP() << "ai_server_sim is not built";
    const int seconds = envInt("SOAK_SECONDS", 40, 20, 7 * 24 * 3600);
    const unsigned seed = static_cast<unsigned>(envInt("SOAK_SEED",
        static_cast<int>(std::random_device{}() & 0x7fffffff), 0, 0x7fffffff));
    const int rounds = std::max(3, seconds / kRoundSeconds);
    std::cout << "soak: " << rounds << " rounds of " << kRoundSeconds << " s, "
              << kCameras << " cameras, seed " << seed << std::endl;

    TempDir dir;
    FaultyServers servers(seed);
    const std::string scenarioPath = dir.write("scenario.json",
        scenario(servers.sims(), rounds).dump());
    const std::string outPath = dir.file("out.jsonl");

    // Two allocator arenas: with one per thread, the heaps of threads that come and go grow
    // the resident memory for long after the first rounds without any leak.
    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenarioPath,
        "--out", outPath}, dir.path(),
        {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}, {"MALLOC_ARENA_MAX", "2"},
            // Freed thread stacks and heap tops go back to the system at once, so that what the
            // host keeps shows as its resident memory.
            {"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0:glibc.malloc.trim_threshold=131072"}});
    ASSERT_TRUE(host.started()) << host.error();
    // SOAK_FAULTS=0 runs the same rounds on healthy servers, to tell the cost of the faults
    // from that of the load.
    if (envInt("SOAK_FAULTS", 1, 0, 1) == 1)
        servers.startFaults();

    // Each round takes its frames' time, plus the plug-in-side probe (up to 2 s per server) and
    // the pause after the marker; the rest is slack for a loaded machine.
    const int roundLimitMs = (kRoundSeconds + 2 + 10) * 1000 + kMarkerPauseMs;
    const int pauseSampleMs = kMarkerPauseMs / 2;

    // The memory after every round, for the record of a long run: the servers' documents are
    // put back first, then the host idles in its pause after the marker.
    std::vector<long> rssKb;
    const auto sampleAfterRound =
        [&](int round)
        {
            servers.resetDocuments();
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseSampleMs));
            rssKb.push_back(residentKb(host.pid()));
            std::cout << "soak memory: round " << round << ": " << rssKb.back() << " kB"
                << std::endl;
        };

    ASSERT_TRUE(waitForMarkers(host, outPath, 1, 30000 + roundLimitMs))
        << "the first round did not end";
    sampleAfterRound(1);
    bool allMarkers = true;
    for (int r = 2; r < rounds && allMarkers; ++r)
    {
        allMarkers = waitForMarkers(host, outPath, r, roundLimitMs);
        if (r == rounds - 1)
            servers.stopFaults(); //< the last round runs on healthy servers
        sampleAfterRound(r);
    }
    if (!allMarkers)
        servers.stopFaults();
    allMarkers = allMarkers && waitForMarkers(host, outPath, rounds, roundLimitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseSampleMs));
    const long rssEndKb = residentKb(host.pid());
    // The first rounds still set up what the process keeps for good (the allocator's heaps for
    // the agents' threads among it, which can settle late in a long run), so the early point is
    // the end of the second round or of the middle round, whichever is later: a leak grows
    // through the second half of the run as well.
    const std::size_t earlyRound = std::max<std::size_t>(1, rssKb.size() / 2);
    const long rssEarlyKb = rssKb[std::min<std::size_t>(earlyRound, rssKb.size() - 1)];

    // Every agent of the last round is gone, so no stream connection is left on the servers.
    int left = -1;
    for (const auto& sim: servers.sims())
    {
        EXPECT_TRUE(sim->waitFor([&] { return (left = liveConnections(*sim)) == 0; }, 5000))
            << left << " stream connections still open on port " << sim->streamPort();
    }

    const auto result = host.wait(60000);
    const auto faults = servers.counts();
    std::cout << "soak faults:";
    for (const auto& [what, n]: faults)
        std::cout << " " << what << " " << n << ";";
    std::cout << std::endl;

    EXPECT_TRUE(allMarkers) << "not every round ended";
    ASSERT_FALSE(result.timedOut) << "the host did not end";
    ASSERT_EQ(result.termSignal, 0) << "the host crashed\n" << result.stderrText.substr(0, 4000);
    EXPECT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);

    const auto lines = test_support::readJsonLines(outPath);
    EXPECT_EQ(test_support::countKind(lines, "end"), 1u);
    for (const auto& error: test_support::ofKind(lines, "error"))
        ADD_FAILURE() << "host error: " << error.dump();
    EXPECT_EQ(test_support::countKind(lines, "agentManifest"),
        static_cast<std::size_t>(rounds * kCameras));

    // Every agent the host obtained was destroyed (the agent says so on its way out).
    EXPECT_EQ(countOf(result.stdoutText, "DeviceAgent::~DeviceAgent()"),
        static_cast<std::size_t>(rounds * kCameras));

    // After the faults every camera of the last round got metadata again (one pass over the
    // lines: a long run writes hundreds of thousands of them).
    std::map<std::string, std::size_t> objectPackets;
    for (const auto& line: lines)
    {
        if (test_support::kindOf(line) == "objectPacket" && line.contains("deviceId")
            && line["deviceId"].is_string())
        {
            ++objectPackets[line["deviceId"].get<std::string>()];
        }
    }
    std::size_t faultyRoundPackets = 0;
    for (int r = 0; r + 1 < rounds; ++r)
    {
        for (int c = 0; c < kCameras; ++c)
            faultyRoundPackets += objectPackets[deviceId(r, c)];
    }
    EXPECT_GT(faultyRoundPackets, 0u) << "no metadata at all while the faults ran";
    for (int c = 0; c < kCameras; ++c)
    {
        EXPECT_GT(objectPackets[deviceId(rounds - 1, c)], 0u)
            << deviceId(rounds - 1, c) << " got no object metadata in the calm round";
    }

    rssKb.push_back(rssEndKb);
    std::cout << "soak memory: host VmRSS after each round (kB):";
    for (const long kb: rssKb)
        std::cout << " " << kb;
    std::cout << std::endl;
    ASSERT_GT(rssEarlyKb, 0);
    ASSERT_GT(rssEndKb, 0);
    if (SOAK_UNDER_SANITIZER)
    {
        std::cout << "soak: memory margin not checked under a sanitizer" << std::endl;
        return;
    }
    // The host's own part is the same after every round, so this is the plug-in's growth.
    EXPECT_LE(rssEndKb, rssEarlyKb + kRssMarginKb)
        << "the plug-in's memory in the host grew by " << rssEndKb - rssEarlyKb
        << " kB from round " << earlyRound + 1 << " to the end (at most " << kRssMarginKb
        << " kB)";
}

} // namespace
