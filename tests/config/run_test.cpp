// Configuration runs of a real device agent against the simulated AI server: the agent connects
// to the simulator's stream port, the channel opens, and each opening or settings change runs the
// configuration over the simulator's REST interface on 127.0.0.1.

#include "config/apply_settings.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "common/rest_client.h"
#include "common/thread_name.h"
#include "config/configuration_run.h"
#include "config/server_state.h"
#include "device_agent/agent_test_support.h"
#include "support/engine_fixture.h"
#include "support/sim.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using nlohmann::json;
using Settings = std::map<std::string, std::string>;

/** Polls the predicate every millisecond until it holds or the time is up; its last value. */
template<class Predicate>
bool waitUntil(Predicate predicate, int timeoutMs = 10000)
{
    // The steady clock is used because it cannot be set back or forward: a change of the system
    // time during a test neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate())
    {
        // Once the time is up the predicate gets one last look, so a condition that became true
        // between the loop's check and this one still counts. A thread that was not scheduled for
        // a while therefore does not fail the wait by itself.
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Settings travel as text, so the figure is returned as a dumped JSON string. figure("Gate",
// {{0.2, 0.8}, {0.8, 0.8}}) gives an object whose "label" is "Gate" and whose "figure" holds the
// points [[0.2,0.8],[0.8,0.8]] and a fixed colour. The braces of the points become a JSON array of
// arrays because their first elements are numbers, not strings.
std::string figure(const std::string& label, json points)
{
    return json{{"label", label}, {"figure", {{"points", points}, {"color", "#e040fb"}}}}.dump();
}

/**
 * A camera with two areas (the second with an object filter), a line, a non-detection area and a
 * counter that reads the first area and the line: zones 0, 1, 10 and 20; observables 1 (Enter),
 * 1003 (Loitering) and 1502 (its object filter), 100000 (Line Crossing) and 400000 (the counter).
 */
Settings cameraSettings(Settings more = {})
{
    // The counter names its inputs by figure ("Zone1,Line1"), and Threshold and alarm_timeout are
    // given in seconds; the tests expect them on the server in milliseconds, so "20" here is 20000
    // there. A change to a figure or event here must be matched in kWantedZones and
    // kWantedObservables.
    Settings s = {
        {"va.tracking.engine", "DL Object Tracker"},
        {"va.Polygon1", figure("Door", {{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.5}})},
        {"va.PEvent1", "Enter"},
        {"va.Polygon2", figure("Yard", {{0.5, 0.5}, {0.9, 0.5}, {0.9, 0.9}, {0.5, 0.9}})},
        {"va.PEvent2", "Loitering"},
        {"va.PEvent2.Loitering.Threshold", "10"},
        {"va.PEvent2.Dlot.Person", "true"},
        {"va.PEvent2.Confidence.Threshold", "50"},
        {"va.Line1", figure("Gate", {{0.2, 0.8}, {0.8, 0.8}})},
        {"va.LEvent1", "Line Crossing"},
        {"va.ndPolygon1", figure("Tree", {{0.0, 0.0}, {0.1, 0.0}, {0.1, 0.1}})},
        {"va.Counter1.Enable", "true"},
        {"va.Counter1.Increment", "Zone1,Line1"},
        {"va.Counter1.Name", "People"},
        {"va.Counter1.ThresholdOperator", "Greater than"},
        {"va.Counter1.ThresholdValue", "5"},
        {"va.Counter1.Position.X", "32768"},
        {"va.Counter1.Position.Y", "16384"},
        {"va.Counter1.Visible", "true"},
        {"va.tamper.enabled", "true"},
        {"va.tamper.alarm_timeout", "20"},
        {"va.advanced.tracker.sensitivitythreshold", "4.3"},
    };
    // An entry of `more` replaces the default of the same key or adds a new key, but it cannot
    // take one away. Tests that need a figure gone erase its key from the returned map.
    for (auto& [key, value]: more)
        s[key] = value;
    return s;
}

// These are the agent's own indexes, the keys of m_zone_ids, and not the ids that the server hands
// out: 0 and 1 are the two areas, 10 is the line and 20 the non-detection area. After a rebuild
// the indexes stay the same while the ids behind them change.
const std::set<int> kWantedZones = {0, 1, 10, 20};
const std::set<int> kWantedObservables = {1, 1003, 1502, 100000, 400000};

// Takes maps whose values differ in type: m_zone_ids holds plain ids, m_observable_ids holds
// records and m_counter_visible is keyed by server id. Only the keys matter, so comparisons with
// the wanted sets do not depend on the ids that a run received.
template<class Map>
std::set<int> keysOf(const Map& map)
{
    std::set<int> keys;
    for (const auto& [key, value]: map)
        keys.insert(key);
    return keys;
}

// One request as the simulator recorded it, in a form that is easy to compare. A status of 0 means
// that no answer has been recorded for it, which is how held() recognises a request that a hanging
// fault keeps waiting.
struct Recorded
{
    std::string method;
    std::string path;
    json body; //< null when the body is not JSON
    int status = 0;
    std::string line() const { return method + " " + path; }
};

std::vector<Recorded> recordedRequests(const test_support::AiServerSim& sim)
{
    std::vector<Recorded> result;
    for (const json& r: sim.requests())
    {
        // The last argument of parse turns exceptions off: an empty or non-JSON body, such as that
        // of a GET, comes back as a discarded value instead of ending the test. It is then
        // replaced by null, on which is_object() and contains() simply answer false.
        Recorded rec{r.value("method", ""), r.value("path", ""),
            json::parse(r.value("body", ""), nullptr, false), r.value("status", 0)};
        if (rec.body.is_discarded())
            rec.body = nullptr;
        result.push_back(std::move(rec));
    }
    return result;
}

std::vector<std::string> linesOf(const std::vector<Recorded>& requests)
{
    std::vector<std::string> lines;
    for (const Recorded& r: requests)
        lines.push_back(r.line());
    return lines;
}

// Matches at the start of the line only, because rfind with position 0 looks nowhere else.
// "DELETE" thus counts every deletion, and "PUT /api/zones/" counts the updates of all zones
// whatever their ids are.
size_t count(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& l: lines)
        n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search goes on one character after the last hit, not after its end, so overlapping hits
    // count too: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

/** The items of a collection of the simulator's document that belong to the channel. */
json channelItems(const json& api, const char* collection, int channel)
{
    // A collection that the document lacks is read as an empty object, and a null result is turned
    // into one as well. Callers can then take size() as the number of items, 0 included, and hand
    // the result on as a collection.
    json items = GetChannelJson(api.value(collection, json::object()), channel);
    return items.is_null() ? json::object() : items;
}

/**
 * Threads of this process that carry the configuration thread's name; with asleepOnly, those of
 * them asleep in the kernel (state S in /proc): a run that waits for its channel, or for its run
 * mutex.
 */
int configurationThreads(bool asleepOnly = false)
{
    int n = 0;
    // With the error code the iterator does not throw when the directory cannot be opened; it
    // equals the end and the count is 0. A thread that ends during the walk leaves its files
    // unreadable, so its name stays empty and it is skipped.
    std::error_code ec;
    for (const auto& task: std::filesystem::directory_iterator("/proc/self/task", ec))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != kConfigThreadName)
            continue;
        if (!asleepOnly)
        {
            ++n;
            continue;
        }
        // "TID (NAME) STATE ...": the state follows the last parenthesis.
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        // The name in parentheses may itself contain a parenthesis, hence the search from the end.
        // In "4711 (name) S 1 ..." the three characters from the last parenthesis are ") S", which
        // counts; a running thread has ") R" there and does not. An empty text, from a thread that
        // has just ended, gives npos and adds nothing.
        const size_t close = stat.rfind(')');
        n += close != std::string::npos && stat.compare(close, 3, ") S") == 0 ? 1 : 0;
    }
    return n;
}

/** Runs the body with standard output captured; returns the output. */
template<class Action>
std::string captured(Action action)
{
    // The capture redirects the output of the whole process, so lines that the configuration
    // thread prints are caught as well. Only one capture may be open at a time. A failed ASSERT
    // inside the action returns from the function it stands in, not from here, so the capture is
    // still closed.
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// Holds one simulator, one engine and one agent for a test. The order of calls is startSim, then
// connect for the first run, then applySettings for each later one; finish takes everything down
// again, after which a loop over cases can call startSim anew. The tests look directly into the
// agent's members to compare what it remembers with what the simulator holds.
class ConfigurationRun: public ::testing::Test
{
protected:
    static constexpr int kChannel = 1;

    void SetUp() override
    {
        // These times are static to DeviceAgent, so they outlast the fixture and have to be put
        // back in TearDown. The short values make an agent whose connection was closed come back
        // within a fraction of a second.
        DeviceAgent::setTimingForTests(
            std::chrono::milliseconds(300), std::chrono::milliseconds(100));
    }

    void TearDown() override
    {
        finish();
        // Restored here for every test, because a test that lengthens the spacing may leave early
        // through a failed ASSERT. finish() comes first, so that the agent still ends under the
        // test's own timing.
        setConfigurationRunSpacingForTests(kMinConfigurationRunSpacing);
        DeviceAgent::setTimingForTests(kRecreationGuard, kRetryPause);
    }

    /** Releases the agent (waiting until it is destroyed), the engine and the simulator. */
    void finish()
    {
        // Each part is checked for null, so the call is harmless before the first startSim and
        // when TearDown repeats it. The order matters: the agent's threads may still use the
        // engine and talk to the simulator, so the agent goes first and the simulator last.
        if (m_agent)
        {
            m_agent->releaseRef();
            m_agent = nullptr;
        }
        if (m_fixture)
        {
            // Giving back the reference does not destroy the agent at once, since its threads hold
            // references of their own. The engine may go only when no agent is left alive.
            EXPECT_TRUE(waitUntil([&] { return agent_test::liveAgents(engine()) == 0; }, 20000));
            m_fixture.reset();
        }
        m_sim.reset();
    }

    /** The warnings of failed runs that the engine passed on to the VMS. */
    std::vector<test_support::Diagnostic> settingsWarnings() const
    {
        std::vector<test_support::Diagnostic> result;
        for (const auto& event: m_fixture->handler().events())
        {
            // Other events may reach the same handler, so the caption alone decides which ones are
            // warnings of a failed run.
            if (event.caption == kSettingsFailedCaption)
                result.push_back(event);
        }
        return result;
    }

    void startSim(std::vector<std::string> args = {})
    {
        // The channel is appended to whatever the test passes, so every simulator of this fixture
        // hands out kChannel unless a test replaces the open reply later.
        args.insert(args.end(), {"--channel", std::to_string(kChannel)});
        m_sim = std::make_unique<test_support::AiServerSim>(args);
        m_fixture = std::make_unique<test_support::EngineFixture>();
        // Only the stream port is configured. The REST port is the web_port member of the opening
        // reply, the same member that the flood test puts into the replies it makes itself.
        m_fixture->setSettings(agent_test::engineSettings({{"127.0.0.1", m_sim->streamPort()}}));
    }

    Engine* engine() const { return m_fixture->engine(); }
    test_support::AiServerSim& sim() { return *m_sim; }

    /**
     * At least `runs` runs were asked for and every run asked for has ended: read in one step
     * under the settings mutex, under which StartSettings counts a run and starts the thread, and
     * the thread, after its last run, finds none waiting and says that it ends.
     */
    bool runsEnded(int runs) const
    {
        const std::lock_guard<std::mutex> lock(m_agent->m_settings_mutex);
        // Both halves are needed: before the run is asked for no thread is running either, so the
        // flag alone would hold too early. The count is compared with >= because requests for runs
        // may be merged, and because an extra opening may ask for one more.
        return m_agent->m_configuration_runs >= runs && !m_agent->m_config_thread_running;
    }

    /** Creates the agent with the settings; returns when its first run (channel opening) ended. */
    void connect(const Settings& settings)
    {
        m_agent = agent_test::obtainAgent(
            m_fixture->iengine(), agent_test::uniqueDeviceId("cfg-run"), "Cam Run");
        ASSERT_NE(m_agent, nullptr);
        const auto start = std::chrono::steady_clock::now();
        agent_test::setAgentSettings(m_agent, settings);
        // The limit has to be longer than a run that sits out a REST time-out, as happens in the
        // test whose first zone POST is not answered.
        ASSERT_TRUE(waitUntil([&] { return runsEnded(1); }, 30000));
        m_lastRunMs = msSince(start);
    }

    /** New settings (or the same again); returns when the run that they start ended. */
    void applySettings(const Settings& settings)
    {
        // Read before the settings are handed over. If it were read afterwards, the new run might
        // already be included, and the wait for runs + 1 would be a wait for a run that nobody
        // asked for.
        const int runs = m_agent->m_configuration_runs;
        const auto start = std::chrono::steady_clock::now();
        agent_test::setAgentSettings(m_agent, settings);
        ASSERT_TRUE(waitUntil([&] { return runsEnded(runs + 1); }, 30000));
        m_lastRunMs = msSince(start);
    }

    static long long msSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count();
    }

    /** The agent's memory agrees with the server: the next run would find nothing changed. */
    void expectMemoryMatchesServer(int channel = kChannel)
    {
        const json api = sim().api();
        json observables = channelItems(api, "observables", channel);
        // Adds the observables that carry no channel of their own but read one of the channel's.
        // Without them a foreign reader would go unnoticed here, although a run takes it for a
        // change. The channel's own items must be collected first, since the readers are found
        // from them.
        GetRDependantsWOChannelJson(observables, api["observables"]);
        EXPECT_TRUE(IsSameZones(m_agent->m_zone_ids, channelItems(api, "zones", channel)));
        EXPECT_TRUE(IsSameObservables(m_agent->m_observable_ids, observables));
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        // The reverse of m_observable_ids: if index 400000 has the server id 12, the entry
        // expected is 12 -> 400000. Comparing whole maps also catches an id of a deleted
        // observable that was left behind. The counts mutex guards m_index_of_id.
        std::map<int, int> expected;
        for (const auto& [index, record]: m_agent->m_observable_ids)
            expected[record.id] = index;
        EXPECT_EQ(m_agent->m_index_of_id, expected);
    }

    /** The configuration that the camera settings ask for is what the server holds. */
    void expectFullyConfigured(int channel = kChannel)
    {
        // Three views are compared: the indexes that the agent remembers, the number of items on
        // the server and then the ids of both. The number alone would miss a swapped item, and the
        // agent's memory alone would miss a leftover on the server.
        EXPECT_EQ(keysOf(m_agent->m_zone_ids), kWantedZones);
        EXPECT_EQ(keysOf(m_agent->m_observable_ids), kWantedObservables);
        const json api = sim().api();
        EXPECT_EQ(channelItems(api, "zones", channel).size(), kWantedZones.size());
        EXPECT_EQ(channelItems(api, "observables", channel).size(), kWantedObservables.size());
        expectMemoryMatchesServer(channel);
    }

    /** The stream connection on which the agent's channel is open; 0 while none is. */
    uint64_t openConnection()
    {
        // The flag and the connection number are read under one lock, so they belong to the same
        // moment. A later connection has a larger number, which lets a test wait for a reopening
        // with a simple comparison.
        const std::lock_guard<std::mutex> lock(m_agent->m_channel_mutex);
        return m_agent->m_channel_open ? m_agent->m_channel_connection : 0;
    }

    /** The recorded request that is still held by a hanging fault, at that path. */
    bool held(const std::string& line)
    {
        // Only the last recorded request is looked at. That is enough because a run sends its
        // requests one after another: while one of them hangs, nothing follows it.
        const auto requests = recordedRequests(sim());
        return !requests.empty() && requests.back().line() == line && requests.back().status == 0;
    }

    std::unique_ptr<test_support::AiServerSim> m_sim;
    std::unique_ptr<test_support::EngineFixture> m_fixture;
    // Stands for the one reference that obtainAgent gave. A test that releases the agent itself
    // must set this to null right away, or finish() would release it a second time.
    DeviceAgent* m_agent = nullptr;
    // Wall time of the last connect or applySettings; it is only printed in the figures, and no
    // expectation depends on it.
    long long m_lastRunMs = 0;
};

//-------------------------------------------------------------------------------------------------
// A first run, an unchanged second run

TEST_F(ConfigurationRun, AFirstRunClearsTheChannelReadersFirstAndBuildsEverything)
{
    startSim();
    // Someone else's items: zone 1 and observables 3 and 4 on our channel (4 reads 3, and the
    // channel-less 5 reads 4), and zone 2 with observable 6 on another channel.
    json api = sim().api();
    api["zones"] = {
        {"1", {{"channel", kChannel}, {"name", "old"}}},
        {"2", {{"channel", 0}, {"name", "other channel"}}},
    };
    api["observables"] = {
        {"3", {{"channel", kChannel}, {"typename", "zyl.observable.Presence"}, {"zone", 1}}},
        {"4", {{"channel", kChannel}, {"typename", "zyl.observable.Not"}, {"input", 3}}},
        {"5", {{"typename", "zyl.observable.Counter"}, {"increment_inputs", {4}}}},
        {"6", {{"channel", 0}, {"typename", "zyl.observable.Presence"}, {"zone", 2}}},
    };
    // The foreign items must be in place before the agent connects, because the first run starts
    // as soon as the channel opens.
    sim().setApi(api);

    const std::string log = captured([&] { connect(cameraSettings()); });
    const auto requests = recordedRequests(sim());
    const auto lines = linesOf(requests);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "GET /api.json");
    // The four lines after the read. A reader has to go before what it reads: 5 reads 4, 4 reads
    // 3, and 3 lies in zone 1, so the order is 5, 4, 3 and then the zone.
    const std::vector<std::string> clearing(lines.begin() + 1, lines.begin() + 5);
    EXPECT_EQ(clearing,
        (std::vector<std::string>{"DELETE /api/observables/5", "DELETE /api/observables/4",
            "DELETE /api/observables/3", "DELETE /api/zones/1"}));
    EXPECT_EQ(lines[5], "PUT /api/channels/1");
    EXPECT_EQ(count(lines, "DELETE"), 4u) << "nothing of the other channel is deleted";
    // Each zone: POST then PUT of the same body; each observable: one POST.
    EXPECT_EQ(count(lines, "POST /api/zones.json"), kWantedZones.size());
    EXPECT_EQ(count(lines, "PUT /api/zones/"), kWantedZones.size());
    EXPECT_EQ(count(lines, "POST /api/observables.json"), kWantedObservables.size());
    // One read, four deletions and one channel document make 6; four zones take two requests each
    // and five observables one each, so the whole run is 6 + 8 + 5 = 19 requests. An extra request
    // of any kind shows up here.
    EXPECT_EQ(lines.size(), 6 + 2 * kWantedZones.size() + kWantedObservables.size());

    const json channel = sim().api()["channels"][std::to_string(kChannel)];
    // The tracker's display name from the settings becomes the server's identifier, and the
    // time-out of "20" seconds becomes 20000 milliseconds.
    EXPECT_EQ(channel["tracking_engine"], "dl_object_tracker");
    EXPECT_EQ(channel["tamper"]["alarm_timeout"], 20000);
    EXPECT_EQ(channel["name"], "Channel 1") << "members of the server's own are sent back";
    EXPECT_TRUE(sim().api()["zones"].contains("2"));
    EXPECT_TRUE(sim().api()["observables"].contains("6"));

    expectFullyConfigured();
    EXPECT_EQ(m_agent->m_last_tracking_engine, "DL Object Tracker");
    EXPECT_NE(log.find("something has been changed by abnormal way or changed tracking engine. "
                       "clear all zones and observables.\n"),
        std::string::npos);
    EXPECT_NE(log.find("***************end of setting..\n"), std::string::npos);
    EXPECT_TRUE(settingsWarnings().empty());
    // The figures are for the reader of the test's output only. The time stamps are the
    // simulator's, so the span between the first and the last request leaves out connecting and
    // opening the channel.
    const json record = sim().requests();
    std::cout << "[figures] first run: " << lines.size() << " requests, "
              << record.back()["tMs"].get<double>() - record.front()["tMs"].get<double>()
              << " ms from the first to the last request, " << m_lastRunMs
              << " ms from the settings (connection and channel opening included) to the end of"
                 " the run\n";
}

TEST_F(ConfigurationRun, AnUnchangedSecondRunOnlyReadsTheServerState)
{
    startSim();
    connect(cameraSettings());
    // Copies, not references: the run works on the agent's own maps, and a reference would only
    // compare them with themselves.
    const auto zonesBefore = m_agent->m_zone_ids;
    const auto observablesBefore = m_agent->m_observable_ids;
    const json apiBefore = sim().api();
    // Forgets the first run's requests, so that the list read below belongs to the second run
    // alone.
    sim().clearRequests();

    const std::string log = captured([&] { applySettings(cameraSettings()); });
    EXPECT_EQ(linesOf(recordedRequests(sim())), std::vector<std::string>{"GET /api.json"});
    EXPECT_EQ(m_agent->m_zone_ids, zonesBefore);
    EXPECT_EQ(m_agent->m_observable_ids, observablesBefore);
    EXPECT_EQ(sim().api(), apiBefore);
    EXPECT_NE(log.find("channel settings were not changed!\n"), std::string::npos);
    EXPECT_EQ(log.find("clear all zones"), std::string::npos);
    // One line for each item, 4 zones and 5 observables. This shows that the run compared every
    // item and found it equal, and did not merely leave before looking.
    EXPECT_EQ(occurrences(log, "zone not changed "), kWantedZones.size());
    EXPECT_EQ(occurrences(log, "obserable not changed "), kWantedObservables.size());
    expectMemoryMatchesServer();
    std::cout << "[figures] unchanged second run: 1 request, " << m_lastRunMs
              << " ms from the settings to the end of the run\n";
}

TEST_F(ConfigurationRun, ARemovedFigureIsDeletedWithItsChainAndTheReadersAreRebuilt)
{
    startSim();
    connect(cameraSettings());
    // The server ids have to be noted now: the run drops the removed items from the agent's maps,
    // and the rebuilt counter gets a new id.
    const int areaZone = m_agent->m_zone_ids.at(0);
    const int areaObservable = m_agent->m_observable_ids.at(1).id;
    const int counter = m_agent->m_observable_ids.at(400000).id;
    sim().clearRequests();

    // Area 1 goes; the counter, which read it, must be deleted before it and built again.
    Settings settings = cameraSettings();
    settings.erase("va.Polygon1");
    applySettings(settings);
    const auto lines = linesOf(recordedRequests(sim()));
    // The zone goes first, followed by its observables, the reader before what it reads: the
    // counter sums the area's observable, so it is deleted ahead of it. The length is asserted
    // before the first four lines are compared, as the range taken from them must exist.
    const std::vector<std::string> expectedStart = {"GET /api.json",
        "DELETE /api/zones/" + std::to_string(areaZone),
        "DELETE /api/observables/" + std::to_string(counter),
        "DELETE /api/observables/" + std::to_string(areaObservable)};
    ASSERT_GE(lines.size(), expectedStart.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expectedStart);
    EXPECT_EQ(count(lines, "POST /api/observables.json"), 1u) << "the counter, created again";
    EXPECT_EQ(count(lines, "POST /api/zones.json"), 0u);
    EXPECT_EQ(keysOf(m_agent->m_zone_ids), (std::set<int>{1, 10, 20}));
    EXPECT_EQ(keysOf(m_agent->m_observable_ids), (std::set<int>{1003, 1502, 100000, 400000}));
    // The counter keeps its index 400000 but has a new server id, which proves that it was really
    // deleted and created again. The items that do not depend on area 1 were neither deleted nor
    // posted.
    EXPECT_NE(m_agent->m_observable_ids.at(400000).id, counter);
    expectMemoryMatchesServer();
}

//-------------------------------------------------------------------------------------------------
// Repairs

TEST_F(ConfigurationRun, AChannelChangedBySomeoneElseIsClearedAndRebuiltByTheNextRun)
{
    startSim();
    connect(cameraSettings());
    // `change` edits a copy of the server's document the way another client might; the copy is
    // then written back with setApi. It gets the agent as well, to find the ids of the items it
    // edits.
    struct Case
    {
        const char* name;
        std::function<void(json& api, DeviceAgent& agent)> change;
    };
    // The id is looked up when the case runs, not when the table is built. Each case ends in a
    // rebuild that gives new ids, so ids taken once at the start would miss their items from the
    // second case on.
    const auto zoneKey = [](DeviceAgent& a, int index) { return std::to_string(a.m_zone_ids.at(index)); };
    const auto obKey = [](DeviceAgent& a, int index)
    {
        return std::to_string(a.m_observable_ids.at(index).id);
    };
    const Case cases[] = {
        {"a zone deleted", [&](json& api, DeviceAgent& a) { api["zones"].erase(zoneKey(a, 1)); }},
        {"a zone added to the channel",
            [](json& api, DeviceAgent&) { api["zones"]["900"] = {{"channel", kChannel}}; }},
        {"an observable deleted",
            [&](json& api, DeviceAgent& a) { api["observables"].erase(obKey(a, 100000)); }},
        {"an observable added to the channel",
            [](json& api, DeviceAgent&)
            {
                api["observables"]["901"] = {{"channel", kChannel}, {"typename", "zyl.observable.Presence"}};
            }},
        {"a channel-less observable reading one of ours",
            [&](json& api, DeviceAgent& a)
            {
                api["observables"]["902"] = {{"typename", "zyl.observable.Not"}, {"input", a.m_observable_ids.at(1).id}};
            }},
        {"an observable's type changed",
            [&](json& api, DeviceAgent& a)
            {
                api["observables"][obKey(a, 1003)]["typename"] = "zyl.observable.Elsewhere";
            }},
        {"an observable reading something else",
            [&](json& api, DeviceAgent& a)
            {
                api["observables"][obKey(a, 1502)]["input"] = a.m_observable_ids.at(1).id;
            }},
    };
    // Each case starts from the fully configured state that the case before it restored, which
    // expectFullyConfigured checks at the end of the loop.
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        json api = sim().api();
        c.change(api, *m_agent);
        sim().setApi(api);
        // The expected number of deletions is taken from the edited document, since a clearing
        // removes what is on the server and not what the agent remembers. With a foreign zone
        // added there are 5 zones to delete, with one of ours gone only 3; a foreign reader
        // without a channel makes 6 observables.
        json channelObservables = channelItems(api, "observables", kChannel);
        GetRDependantsWOChannelJson(channelObservables, api["observables"]);
        const size_t zonesOnServer = channelItems(api, "zones", kChannel).size();
        sim().clearRequests();
        const std::string log = captured([&] { applySettings(cameraSettings()); });
        const auto lines = linesOf(recordedRequests(sim()));
        EXPECT_NE(log.find("clear all zones and observables"), std::string::npos);
        EXPECT_EQ(count(lines, "DELETE /api/observables/"), channelObservables.size());
        EXPECT_EQ(count(lines, "DELETE /api/zones/"), zonesOnServer);
        EXPECT_EQ(count(lines, "POST /api/zones.json"), kWantedZones.size());
        EXPECT_EQ(count(lines, "POST /api/observables.json"), kWantedObservables.size());
        expectFullyConfigured();
    }
}

TEST_F(ConfigurationRun, AZoneEditedBySomeoneElseIsPutBackWithoutClearing)
{
    startSim();
    connect(cameraSettings());
    const std::string key = std::to_string(m_agent->m_zone_ids.at(10));
    json api = sim().api();
    // The ids on both sides still agree, so the run sees no foreign change of structure. It only
    // finds that the zone's content differs from the settings and sends that one zone again, under
    // the id it already has.
    api["zones"][key]["name"] = "renamed elsewhere";
    sim().setApi(api);
    sim().clearRequests();

    const std::string log = captured([&] { applySettings(cameraSettings()); });
    EXPECT_EQ(linesOf(recordedRequests(sim())),
        (std::vector<std::string>{"GET /api.json", "PUT /api/zones/" + key}));
    EXPECT_EQ(log.find("clear all zones"), std::string::npos);
    EXPECT_EQ(sim().api()["zones"][key]["name"], "Gate");
}

TEST_F(ConfigurationRun, ChangingTheTrackingEngineClearsTheChannel)
{
    startSim();
    connect(cameraSettings());
    // Kept to show below that every zone was built anew: the indexes stay the same, but none of
    // the ids may be the old one.
    const auto before = m_agent->m_zone_ids;
    sim().clearRequests();

    const std::string log = captured(
        [&] { applySettings(cameraSettings({{"va.tracking.engine", "DL People Tracker"}})); });
    const auto lines = linesOf(recordedRequests(sim()));
    EXPECT_NE(log.find("clear all zones and observables"), std::string::npos);
    EXPECT_EQ(count(lines, "DELETE /api/zones/"), kWantedZones.size());
    EXPECT_EQ(count(lines, "DELETE /api/observables/"), kWantedObservables.size());
    EXPECT_EQ(count(lines, "PUT /api/channels/1"), 1u);
    EXPECT_EQ(sim().api()["channels"]["1"]["tracking_engine"], "dl_people_tracker");
    EXPECT_EQ(m_agent->m_last_tracking_engine, "DL People Tracker");
    // The People Tracker has a class list of its own: the Dlot box no longer makes a filter.
    EXPECT_EQ(keysOf(m_agent->m_observable_ids), (std::set<int>{1, 1003, 100000, 400000}));
    for (const auto& [index, id]: m_agent->m_zone_ids)
        EXPECT_NE(id, before.at(index)) << "zone " << index << " was built anew";
    expectMemoryMatchesServer();
    // The counter built anew has a new server id: only its visibility is kept, not the old one's.
    const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
    EXPECT_EQ(keysOf(m_agent->m_counter_visible),
        std::set<int>{m_agent->m_observable_ids.at(400000).id});
}

//-------------------------------------------------------------------------------------------------
// The server's version and "dependents"

TEST(ServerVersion, DecidesWhetherObservablesGoWithoutDependents)
{
    // Wraps the version at the place where the tested function looks for it: software, zyl, box,
    // version. The parts are passed as JSON values, so a case can give a number where a text is
    // expected.
    const auto withVersion = [](json version)
    {
        return json{{"software", {{"zyl", {{"box", {{"version", version}}}}}}}};
    };
    const auto parts = [&](json major, json minor, json patch)
    {
        return withVersion({{"major", major}, {"minor", minor}, {"patch", patch}});
    };
    struct Case { const char* name; json api; bool omit; };
    // The limit lies between 2.0.99 and 2.1.0, and 2.0.100 already falls on the far side because a
    // patch of 100 amounts to one minor step. A version that cannot be read means leaving the
    // dependents out, and 0.0.0 is treated the same way although 0.0.1 keeps them. The largest int
    // in two parts checks that their weighted sum cannot wrap round to a small version.
    const Case cases[] = {
        {"2.0.99 keeps them", parts("2", "0", "99"), false},
        {"0.0.1 keeps them", parts("0", "0", "1"), false},
        {"1.5.3 keeps them", parts("1", "5", "3"), false},
        {"texts read as integers are read up to the first non-digit", parts(" 2", "0", "99beta"), false},
        {"2.1.0 drops them", parts("2", "1", "0"), true},
        {"3.0.0 drops them", parts("3", "0", "0"), true},
        {"0.0.0 drops them", parts("0", "0", "0"), true},
        {"a patch above 99 counts into the minor", parts("2", "0", "100"), true},
        {"numbers instead of texts", parts(2, 0, 99), true},
        {"a part missing", withVersion({{"major", "2"}, {"minor", "0"}}), true},
        {"a part without digits", parts("2", "x", "99"), true},
        {"a part beyond an int", parts("99999999999", "0", "0"), true},
        {"huge parts that would overflow the sum", parts("2147483647", "2147483647", "1"), true},
        {"a negative sum", parts("-2", "0", "0"), true},
        {"no version", json{{"software", {{"zyl", json::object()}}}}, true},
        {"not an object", json::array(), true},
        {"null", nullptr, true},
    };
    for (const Case& c: cases)
        EXPECT_EQ(omitDependentsFor(c.api), c.omit) << c.name;
}

TEST(RestBase, IsBuiltFromThePeerAddressAndTheWebPort)
{
    // An IPv6 address contains colons itself, so it needs brackets before the port can follow. An
    // address that already has them does not get a second pair.
    EXPECT_EQ(restBaseUrl("127.0.0.1", 8080), "http://127.0.0.1:8080");
    EXPECT_EQ(restBaseUrl("ai-box.local", 80), "http://ai-box.local:80");
    EXPECT_EQ(restBaseUrl("::1", 9000), "http://[::1]:9000");
    EXPECT_EQ(restBaseUrl("[fe80::1]", 9000), "http://[fe80::1]:9000");
    // A host name of 300 characters must come through whole, with the port still behind it.
    EXPECT_EQ(restBaseUrl(std::string(300, 'a'), 1), "http://" + std::string(300, 'a') + ":1");
}

TEST_F(ConfigurationRun, ServersUpTo2_0_99GetTheDependentsOfEveryObservable)
{
    struct Case { const char* version; bool withDependents; };
    for (const Case c: {Case{"2.0.99", true}, Case{"2.1.0", false}})
    {
        SCOPED_TRACE(c.version);
        // Each version needs a simulator and an agent of its own. On the first pass nothing has
        // been started yet and the call does nothing.
        finish();
        startSim({"--version", c.version});
        connect(cameraSettings());
        size_t posts = 0;
        for (const Recorded& r: recordedRequests(sim()))
        {
            if (r.line() != "POST /api/observables.json")
                continue;
            ++posts;
            EXPECT_EQ(r.body.contains("dependents"), c.withDependents) << r.body.dump();
        }
        EXPECT_EQ(posts, kWantedObservables.size());
        // The record keeps what each observable reads either way: the counter reads two.
        EXPECT_EQ(m_agent->m_observable_ids.at(400000).dependents.size(), 2u);
        sim().clearRequests();
        // The unchanged second run is checked for both versions: leaving out the dependents must
        // not make the server's items look different from the remembered ones, or every run would
        // send them again.
        applySettings(cameraSettings());
        EXPECT_EQ(linesOf(recordedRequests(sim())), std::vector<std::string>{"GET /api.json"});
    }
}

//-------------------------------------------------------------------------------------------------
// Runs of one agent, one after another

TEST_F(ConfigurationRun, SettingsThatArriveWhileARunWorksAreAppliedByOneRunBehindIt)
{
    startSim();
    connect(cameraSettings());
    sim().clearRequests();
    // The next run is held at its first request, so that the later settings arrive while it works.
    sim().addFault({{"path", "/api.json"}, {"hang", true}, {"count", 1}});
    const int runs = m_agent->m_configuration_runs;
    // The three settings carry the time-outs 11, 12 and 13, so the value that reaches the server
    // tells which of them was applied.
    for (int i = 1; i <= 3; ++i)
    {
        agent_test::setAgentSettings(
            m_agent, cameraSettings({{"va.tamper.alarm_timeout", std::to_string(10 + i)}}));
        // Waiting for each request to be counted before sending the next settings fixes their
        // order, so that 13 is certainly the last.
        ASSERT_TRUE(waitUntil([&] { return m_agent->m_configuration_runs >= runs + i; }));
        // The first of the three runs must be stuck in its read before the others arrive.
        // Otherwise the later settings might come before it has started, and the test would not
        // show what happens behind a working run.
        if (i == 1)
        {
            ASSERT_TRUE(waitUntil([&] { return held("GET /api.json"); }));
        }
    }
    // The handler of the last settings gives its reference back right after it asked.
    EXPECT_TRUE(waitUntil([&] { return m_agent->internalRefCount() == 2; }))
        << "the communication thread and one configuration thread";

    sim().clearFaults(); //< the held run fails its read; the run waiting behind it goes on
    // All three requests count, although only two runs take place: the held one and one that
    // stands for both later settings.
    ASSERT_TRUE(waitUntil([&] { return runsEnded(runs + 3); }, 30000));
    const auto lines = linesOf(recordedRequests(sim()));
    EXPECT_EQ(count(lines, "GET /api.json"), 2u) << "one run behind the held one, not three";
    const auto requests = recordedRequests(sim());
    // The held run ends at its failed read and sends no document, so the only PUT comes from the
    // run behind it: 13 seconds, sent as 13000. A second entry would mean that outdated settings
    // were applied on the way.
    std::vector<int> applied;
    for (const Recorded& r: requests)
    {
        if (r.line() == "PUT /api/channels/1")
            applied.push_back(r.body["tamper"]["alarm_timeout"].get<int>());
    }
    EXPECT_EQ(applied, std::vector<int>{13000}) << "the settings delivered last";
    EXPECT_EQ(sim().api()["channels"]["1"]["tamper"]["alarm_timeout"], 13000);
    expectFullyConfigured();
}

TEST_F(ConfigurationRun, AFloodOfOpeningsCostsOneThreadAndTwoRunsAndTheLastSettingsReachTheServer)
{
    startSim();
    connect(cameraSettings());
    sim().clearRequests();
    // A server whose REST interface stops answering while its stream keeps saying "opened".
    sim().addFault({{"path", "/api.json"}, {"hang", true}, {"count", 1}});
    const int runs = m_agent->m_configuration_runs;
    agent_test::setAgentSettings(m_agent, cameraSettings({{"va.tamper.alarm_timeout", "21"}}));
    ASSERT_TRUE(waitUntil([&] { return held("GET /api.json"); }));

    constexpr int kOpenings = 1000;
    // The same reply that opens the channel, for the same channel and web port, so each copy is
    // taken as an opening and asks for a run.
    const std::string opened = json{{"command", "zylopen2"}, {"result", true},
        {"zylch", kChannel}, {"web_port", sim().webPort()}}.dump();
    std::string bytes;
    for (int i = 0; i < kOpenings; ++i)
        bytes += agent_test::frameBytes(kResultFrame, opened);
    // The simulator takes raw bytes as hex text. Each byte becomes two digits, its upper four bits
    // first: the value 31 gives "1f". The bytes are read as unsigned char because a negative char
    // would give an index outside the digits.
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c: bytes)
        hex += {kHex[c >> 4], kHex[c & 15]};
    sim().inject({{"kind", "raw"}, {"hex", hex}});
    // One request from the settings that are held and one for each of the 1000 openings. If runs
    // was 1, the count must reach 1002 here, and 1003 after the next settings.
    ASSERT_TRUE(waitUntil([&] { return m_agent->m_configuration_runs >= runs + 1 + kOpenings; }));
    agent_test::setAgentSettings(m_agent, cameraSettings({{"va.tamper.alarm_timeout", "33"}}));
    ASSERT_TRUE(waitUntil([&] { return m_agent->m_configuration_runs >= runs + 2 + kOpenings; }));

    // The settings handler gives its reference back right after it asked.
    ASSERT_TRUE(waitUntil([&] { return m_agent->internalRefCount() <= 2; }))
        << m_agent->internalRefCount() << " internal references";
    // The thread of the opening's run may still be on its way out.
    EXPECT_TRUE(waitUntil([&] { return configurationThreads() == 1; })) << configurationThreads();

    sim().clearFaults();
    ASSERT_TRUE(waitUntil([&] { return runsEnded(runs + 2 + kOpenings); }, 30000));
    const auto lines = linesOf(recordedRequests(sim()));
    EXPECT_EQ(count(lines, "GET /api.json"), 2u) << "the held run and one behind it";
    // The held run fails its read and writes nothing, so one document in all is sent, with the 33
    // seconds that were delivered after the flood.
    EXPECT_EQ(count(lines, "PUT /api/channels/1"), 1u);
    EXPECT_EQ(sim().api()["channels"]["1"]["tamper"]["alarm_timeout"], 33000);
    expectFullyConfigured();
    // With no request left the thread ends by itself; it does not stay behind to wait for the next
    // one.
    EXPECT_TRUE(waitUntil([&] { return configurationThreads() == 0; }));
}

TEST_F(ConfigurationRun, ARunThatOutlivesItsConnectionWritesNothingMore)
{
    struct Case
    {
        const char* name;
        json reopening; //< the open reply of the next connection
        int channel; //< the channel that the next connection gets; -1: none
    };
    const Case cases[] = {
        {"the new connection gets the same channel number",
            {{"mode", "success"}, {"channel", kChannel}}, kChannel},
        {"the new connection gets another channel", {{"mode", "success"}, {"channel", 2}}, 2},
        {"no channel is opened again", {{"mode", "none"}}, -1},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        finish();
        startSim();
        connect(cameraSettings());
        const auto zonesBefore = m_agent->m_zone_ids;
        const auto observablesBefore = m_agent->m_observable_ids;
        // Remembered so that the reopening can be told from the connection that the held run
        // belongs to, even where the channel number is the same.
        const uint64_t connection = openConnection();
        ASSERT_NE(connection, 0u);
        sim().clearRequests();

        // Changes that the run sends in several steps: the channel document first (held), then
        // a zone and two observables.
        sim().addFault({{"path", "/api/channels/*"}, {"method", "PUT"}, {"hang", true},
            {"count", 1}});
        const int runs = m_agent->m_configuration_runs;
        // Three changes that touch different steps of the run: the channel document, the interval
        // of observable 1003 and the name of the line's zone 10. The document is sent first and
        // held, so the other two are still to come when the connection ends.
        Settings changed = cameraSettings({{"va.tamper.alarm_timeout", "25"},
            {"va.PEvent2.Loitering.Threshold", "12"},
            {"va.Line1", figure("Gate 2", {{0.2, 0.8}, {0.8, 0.8}})}});
        agent_test::setAgentSettings(m_agent, changed);
        ASSERT_TRUE(waitUntil([&] { return held("PUT /api/channels/1"); }));

        // Meanwhile the stream connection ends and the agent connects again.
        const int opens = sim().state()["stream"]["opens"].get<int>();
        // The new reply must be in place before the connections are closed. The agent reconnects
        // quickly and could otherwise still be answered with the old one.
        sim().setOpenReply(c.reopening);
        sim().closeConnections();
        if (c.channel >= 0)
        {
            ASSERT_TRUE(waitUntil([&] { return openConnection() > connection; }));
        }
        else
        {
            // Here no channel number will tell that the agent is back, so the simulator's count of
            // open requests has to rise above the value read before the closing.
            ASSERT_TRUE(sim().waitFor(
                [&] { return sim().state()["stream"]["opens"].get<int>() > opens; }));
            ASSERT_EQ(openConnection(), 0u);
        }
        // Everything up to here, the held PUT included, belongs to the old run. Whatever is
        // recorded behind this position was sent after the old connection had ended.
        const size_t before = recordedRequests(sim()).size();

        sim().clearFaults(); //< the held request ends without an answer
        // Where a channel opens again there are two runs to wait for, the held one and that of the
        // new opening. Without an opening there is only the held one.
        ASSERT_TRUE(waitUntil([&] { return runsEnded(runs + (c.channel >= 0 ? 2 : 1)); }, 30000));
        const auto requests = recordedRequests(sim());
        const std::vector<Recorded> after(requests.begin() + (long) before, requests.end());
        if (c.channel < 0)
        {
            // The text behind the expectation is evaluated only when it fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(after.empty()) << after.front().line();
            // Nothing was stored: the next run compares with what the last whole run left.
            EXPECT_EQ(m_agent->m_zone_ids, zonesBefore);
            EXPECT_EQ(m_agent->m_observable_ids, observablesBefore);
            continue;
        }

        // The new opening's run is the next to talk to the server, and only on its channel.
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.front().line(), "GET /api.json");
        for (const Recorded& r: after)
        {
            // Bodies that name a channel must name the new one. Deletions and the read carry no
            // body and are passed over here; for channel documents the path is checked instead.
            if (r.body.is_object() && r.body.contains("channel"))
            {
                EXPECT_EQ(r.body["channel"], c.channel) << r.line() << " " << r.body.dump();
            }
            if (r.path.rfind("/api/channels/", 0) == 0)
            {
                EXPECT_EQ(r.path, "/api/channels/" + std::to_string(c.channel));
            }
        }
        const json api = sim().api();
        EXPECT_EQ(api["channels"][std::to_string(c.channel)]["tamper"]["alarm_timeout"], 25000);
        expectFullyConfigured(c.channel);
        EXPECT_EQ(api["zones"][std::to_string(m_agent->m_zone_ids.at(10))]["name"], "Gate 2");
        // Shows that the change the old run could not finish was made by the new one: the
        // threshold of "12" seconds arrives as 12000.
        EXPECT_EQ(api["observables"][std::to_string(m_agent->m_observable_ids.at(1003).id)]
            ["interval"], 12000);
    }
}

TEST(RunGuardOfAClearing, ACameraThatGoesMidwayStopsTheDeletionsAtTheNextOne)
{
    struct Case
    {
        const char* name;
        // What happens to the camera in the middle of the clearing; it is called from the test's
        // thread while the run works in another one.
        std::function<void(DeviceAgent&)> go;
        const char* log;
    };
    const Case cases[] = {
        {"the agent is being released",
            [](DeviceAgent& agent) { agent.m_stopping = true; },
            "configuration run: the camera device-1 is being released, nothing more is sent\n"},
        {"the channel is no longer the agent's",
            [](DeviceAgent& agent)
            {
                // The run reads the channel's state from its own thread, so the change is made
                // under the channel mutex.
                const std::lock_guard<std::mutex> lock(agent.m_channel_mutex);
                agent.m_channel_open = false;
            },
            "configuration run: channel 0 of http://127.0.0.1:"},
    };
    // With a delay of 2 ms for each deletion the whole clearing would take at least 10 seconds. It
    // is therefore far from done when the camera goes after some 20 deletions.
    constexpr int kListed = 5000;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // A channel that lists far more zones than a camera ever has; each DELETE takes a little
        // while, so that the camera goes while the clearing is under way.
        test_support::AiServerSim sim(
            {"--listed-zones", json{{"channel", 0}, {"count", kListed}}.dump()});
        sim.addFault({{"path", "/api/zones/*"}, {"method", "DELETE"}, {"delayMs", 2}});
        // The simulator reports how many of the listed zones are left, so the number deleted is
        // the difference: 4980 left means 20 deleted.
        const auto deleted =
            [&] { return kListed - sim.state()["listedZones"]["left"].get<int>(); };

        const nx::sdk::Ptr<DeviceAgent> agent(new DeviceAgent(nullptr, nullptr));
        const ChannelTarget target{0, sim.webPort(), "127.0.0.1", 0, nullptr};
        {
            // Gives the agent the channel that the target names. A run stops as soon as its target
            // is no longer the agent's open channel, so without these values it would end before
            // the first deletion. The block gives the lock back before the run starts.
            const std::lock_guard<std::mutex> lock(agent->m_channel_mutex);
            agent->m_channel = target.channel;
            agent->m_rest_port = target.restPort;
            agent->m_channel_connection = target.connection;
            agent->m_channel_open = true;
        }
        testing::internal::CaptureStdout();
        std::thread run(
            [&]
            {
                ApplyChannelSettings(
                    cameraSettings(), "device-1", "Camera 1", nullptr, *agent, target);
            });
        const bool underWay = sim.waitFor([&] { return deleted() >= 20; }, 20000, 2);
        c.go(*agent);
        // Read after the camera has gone, not before: deletions that end in between are then not
        // counted against the run, and at most the one under way can still be added.
        const int deletedAtTheGo = deleted();
        // The join and the end of the capture come before the first ASSERT. Leaving the function
        // with a thread that has not been joined would end the whole process, and an open capture
        // would disturb the tests that follow.
        run.join();
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(underWay);

        // At most the DELETE in flight when the camera went, and nothing else after it.
        EXPECT_LE(deleted() - deletedAtTheGo, 1);
        EXPECT_LT(deleted(), kListed);
        for (const Recorded& r: recordedRequests(sim))
        {
            EXPECT_TRUE(r.method == "GET" || r.method == "DELETE") << r.line();
        }
        // Exactly one such line: the run says once why it stops and does not repeat it for each of
        // the thousands of zones left. A failure prints only the last 3000 characters of the log.
        EXPECT_EQ(occurrences(log, c.log), 1u) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
}

TEST_F(ConfigurationRun, TheAgentsStopWhileARunWaitsForTheChannelEndsItWithoutARequest)
{
    startSim();
    sim().setOpenReply({{"mode", "none"}}); //< the channel never opens
    m_agent = agent_test::obtainAgent(m_fixture->iengine(), agent_test::uniqueDeviceId("cfg-stop"));
    ASSERT_NE(m_agent, nullptr);
    agent_test::setAgentSettings(m_agent, cameraSettings());
    // An open request has reached the simulator, so the agent is connected and really waiting for
    // a reply, not still on its way to the server.
    ASSERT_TRUE(sim().waitFor([&] { return sim().state()["stream"]["opens"].get<int>() >= 1; }));

    testing::internal::CaptureStdout();
    m_agent->StartSettings();
    ASSERT_TRUE(waitUntil([&] { return m_agent->internalRefCount() == 2; }));
    // The count of references shows only that the thread exists. Its sleeping state shows that it
    // has come as far as the wait, which is the moment at which the release has to reach it.
    ASSERT_TRUE(waitUntil([&] { return configurationThreads(/*asleepOnly*/ true) == 1; }))
        << "the run waits on the channel";
    m_agent->releaseRef();
    m_agent = nullptr;
    const bool destroyed = waitUntil([&] { return agent_test::liveAgents(engine()) == 0; }, 10000);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(destroyed);
    const size_t enter = log.find("enter setting\n");
    const size_t failed = log.find("failed to get zyl channel\n");
    const size_t leave = log.find("leave setting\n");
    // The positions are asserted one by one because npos is the largest size_t: a missing "failed"
    // line would still pass a check that it comes after "enter".
    ASSERT_NE(enter, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(leave, std::string::npos) << log;
    EXPECT_LT(enter, failed);
    EXPECT_LT(failed, leave);
    EXPECT_TRUE(sim().requests().empty()) << sim().requests().dump();
}

TEST_F(ConfigurationRun, ARunThatWaitsOutTheSpacingEndsAtOnceWhenTheCameraIsReleased)
{
    // A spacing far longer than the test may wait: only the stop can end the pause in time.
    setConfigurationRunSpacingForTests(std::chrono::minutes(2));
    startSim();
    // The first run has no earlier run to keep its distance from, so the two minutes do not delay
    // it; connect() would give up after 30 seconds.
    connect(cameraSettings());
    const int runs = m_agent->m_configuration_runs;
    agent_test::setAgentSettings(m_agent, cameraSettings({{"va.tamper.alarm_timeout", "21"}}));
    // The run was asked for, and its thread holds the agent beside the communication thread.
    ASSERT_TRUE(waitUntil([&]
        {
            return m_agent->m_configuration_runs == runs + 1 && m_agent->internalRefCount() == 2;
        }));
    // The first run's requests are forgotten, so the empty record at the end speaks for the paused
    // run alone.
    sim().clearRequests();

    testing::internal::CaptureStdout();
    m_agent->releaseRef();
    m_agent = nullptr;
    // The limit of 20 seconds is far below the spacing of two minutes, so an agent that slept
    // through its pause would fail here.
    const bool destroyed = waitUntil([&] { return agent_test::liveAgents(engine()) == 0; }, 20000);
    const std::string log = testing::internal::GetCapturedStdout();
    setConfigurationRunSpacingForTests(kMinConfigurationRunSpacing);
    EXPECT_TRUE(destroyed) << "the pause went on after the release";
    // The run after the pause sends nothing: a stopped camera's run ends before any request.
    const size_t enter = log.find("enter setting\n");
    ASSERT_NE(enter, std::string::npos) << log;
    // The search starts at the "enter" line, so the position found also proves the order of the
    // two lines.
    EXPECT_NE(log.find("failed to get zyl channel\n", enter), std::string::npos) << log;
    EXPECT_TRUE(sim().requests().empty()) << sim().requests().dump();
}

//-------------------------------------------------------------------------------------------------
// Failures

TEST_F(ConfigurationRun, AnUnreadableServerStateEndsTheRunAndLeavesTheMemory)
{
    startSim();
    connect(cameraSettings());
    const auto zonesBefore = m_agent->m_zone_ids;
    const auto observablesBefore = m_agent->m_observable_ids;
    struct Case { const char* name; json fault; };
    // The deep document has kPeerJsonMaxDepth arrays inside an object, which makes it one level
    // deeper than the limit. The last one is valid JSON and only two bytes longer than the cap, so
    // it can be turned down for its size alone.
    const Case cases[] = {
        {"401", {{"path", "/api.json"}, {"status", 401}, {"body", R"({"error":"unauthorized"})"}}},
        {"500", {{"path", "/api.json"}, {"status", 500}}},
        {"not JSON", {{"path", "/api.json"}, {"notJson", true}}},
        {"nested deeper than a peer's JSON may", {{"path", "/api.json"}, {"body",
            "{\"zones\":" + std::string(kPeerJsonMaxDepth, '[') + std::string(kPeerJsonMaxDepth, ']')
                + "}"}}},
        {"a JSON document behind more blanks than the cap on REST answers",
            {{"path", "/api.json"}, {"body", std::string(kRestMaxAnswerBytes, ' ') + "{}"}}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // The fault of the case before must go first, or it might still answer in place of the new
        // one.
        sim().clearFaults();
        sim().addFault(c.fault);
        sim().clearRequests();
        const std::string log = captured(
            [&] { applySettings(cameraSettings({{"va.tamper.alarm_timeout", "30"}})); });
        EXPECT_EQ(linesOf(recordedRequests(sim())), std::vector<std::string>{"GET /api.json"});
        const std::string expected = "failed to get api json url:http://127.0.0.1:"
            + std::to_string(sim().webPort()) + " \n";
        const size_t failed = log.find(expected);
        ASSERT_NE(failed, std::string::npos) << log;
        EXPECT_NE(log.find("leave setting\n", failed), std::string::npos);
        // The run leaves right after the failed read. The closing line of a complete run must be
        // absent, as nothing was compared or sent.
        EXPECT_EQ(log.find("end of setting"), std::string::npos);
        EXPECT_EQ(m_agent->m_zone_ids, zonesBefore);
        EXPECT_EQ(m_agent->m_observable_ids, observablesBefore);
    }
    // Readable again: the next run sends the changed document and finds the rest unchanged.
    sim().clearFaults();
    sim().clearRequests();
    // None of the failed runs stored anything, so the time-out of 30 is still new to the server,
    // and one PUT of the channel document is all that is left to do.
    applySettings(cameraSettings({{"va.tamper.alarm_timeout", "30"}}));
    EXPECT_EQ(linesOf(recordedRequests(sim())),
        (std::vector<std::string>{"GET /api.json", "PUT /api/channels/1"}));
}

TEST_F(ConfigurationRun, FailedCreationsWarnAndTheNextRunRepairs)
{
    // `warns` tells whether the VMS is to be told. In this table a zone or observable that could
    // not be created gives a warning, while a failed PUT of a zone or of the channel document is
    // only logged.
    struct Case { const char* name; json fault; bool warns; const char* logLine; };
    const Case cases[] = {
        {"zone POST refused", {{"path", "/api/zones.json"}, {"method", "POST"}, {"status", 500}},
            true, "AddOrUpdateZone error post:500 "},
        {"observable POST refused",
            {{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 400}}, true,
            "AddOrUpdateObserable error post:400 "},
        {"observable POST answered with a text that is not JSON",
            {{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 201},
                {"notJson", true}}, true, "json::exception "},
        {"zone PUTs failing", {{"path", "/api/zones/*"}, {"method", "PUT"}, {"status", 500}},
            false, "AddOrUpdateZone error put:500 "},
        {"channel document PUT failing",
            {{"path", "/api/channels/*"}, {"method", "PUT"}, {"status", 503}}, false,
            "deviceputhttpjson channels.1 error :503 "},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        finish();
        startSim();
        // Set before the agent connects, so that the first run already meets it. There is no
        // count, so every matching request fails until the faults are cleared.
        sim().addFault(c.fault);
        const std::string log = captured([&] { connect(cameraSettings()); });
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        const auto events = settingsWarnings();
        if (c.warns)
        {
            // One event for the whole run, although the fault hits all of the run's creations of
            // that kind.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].level, 1);
            EXPECT_EQ(events[0].caption, "Orvo Ai settings failed");
            EXPECT_EQ(events[0].description, "Orvo Ai settings of the device Cam Run "
                + std::string(m_agent->m_device_id) + " failed.  The new event alarm are not "
                "correctly applied.");
        }
        else
        {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_NE(log.find("***************end of setting..\n"), std::string::npos);

        sim().clearFaults();
        // One run has to be enough to repair everything. The run after it proves this by sending
        // nothing but its read.
        applySettings(cameraSettings());
        expectFullyConfigured();
        EXPECT_EQ(sim().api()["channels"]["1"]["tamper"]["alarm_timeout"], 20000);
        sim().clearRequests();
        applySettings(cameraSettings());
        EXPECT_EQ(linesOf(recordedRequests(sim())), std::vector<std::string>{"GET /api.json"})
            << "repaired in one run";
    }
}

TEST_F(ConfigurationRun, FailedDeletionsLeaveTheItemForTheNextRunToClear)
{
    startSim();
    connect(cameraSettings());
    // The id of the non-detection area, read while the agent still knows it; after the next run
    // index 20 is gone from its memory.
    const std::string ndZone = std::to_string(m_agent->m_zone_ids.at(20));
    sim().addFault({{"path", "/api/zones/*"}, {"method", "DELETE"}, {"status", 500}});
    Settings settings = cameraSettings();
    settings.erase("va.ndPolygon1");
    const std::string log = captured([&] { applySettings(settings); });
    EXPECT_NE(log.find("deleting zones:500 " + ndZone + " "), std::string::npos) << log;
    EXPECT_TRUE(sim().api()["zones"].contains(ndZone));
    // The agent forgets the zone even though its deletion failed. This is what makes the next run
    // work: the server then holds a zone of the channel that the agent does not know, which is
    // taken for a foreign change and cleared.
    EXPECT_EQ(keysOf(m_agent->m_zone_ids), (std::set<int>{0, 1, 10}));

    sim().clearFaults();
    sim().clearRequests();
    applySettings(settings);
    const auto lines = linesOf(recordedRequests(sim()));
    EXPECT_EQ(count(lines, "DELETE /api/zones/" + ndZone), 1u);
    EXPECT_FALSE(sim().api()["zones"].contains(ndZone));
    EXPECT_EQ(keysOf(m_agent->m_zone_ids), (std::set<int>{0, 1, 10}));
    expectMemoryMatchesServer();
}

TEST_F(ConfigurationRun, AClearingWhoseDeletionsFailRemembersOnlyWhatItBuiltAndTheNextRunClearsAgain)
{
    startSim();
    connect(cameraSettings());
    // A copy of the zones from before the change. They stay on the server because their deletions
    // fail, while the agent builds four new ones beside them.
    const auto oldZones = m_agent->m_zone_ids;
    sim().addFault({{"path", "/api/zones/*"}, {"method", "DELETE"}, {"status", 500}});

    // Another tracking engine: the run clears the channel, and the zones' deletions fail.
    const Settings people = cameraSettings({{"va.tracking.engine", "DL People Tracker"}});
    const std::set<int> peopleObservables = {1, 1003, 100000, 400000}; //< no Dlot filter
    const std::string log = captured([&] { applySettings(people); });
    EXPECT_NE(log.find("clear all zones and observables"), std::string::npos);
    json api = sim().api();
    std::set<int> newIds;
    for (const auto& [index, id]: m_agent->m_zone_ids)
        newIds.insert(id);
    // Each old zone must show all three signs: its deletion was tried and failed, it is still on
    // the server, and its id is not among those the agent now remembers.
    for (const auto& [index, id]: oldZones)
    {
        EXPECT_NE(log.find("deleting zones:500 " + std::to_string(id) + " "), std::string::npos);
        EXPECT_TRUE(api["zones"].contains(std::to_string(id))) << "still on the server";
        EXPECT_EQ(newIds.count(id), 0u) << "zone " << id << " is not remembered";
    }
    EXPECT_EQ(keysOf(m_agent->m_zone_ids), kWantedZones);
    EXPECT_EQ(keysOf(m_agent->m_observable_ids), peopleObservables);

    // The zones left behind make the next run clear again, and then all is in line.
    sim().clearFaults();
    sim().clearRequests();
    const std::string again = captured([&] { applySettings(people); });
    EXPECT_NE(again.find("clear all zones and observables"), std::string::npos);
    const auto lines = linesOf(recordedRequests(sim()));
    for (const auto& [index, id]: oldZones)
        EXPECT_EQ(count(lines, "DELETE /api/zones/" + std::to_string(id)), 1u);
    api = sim().api();
    // The channel held eight zones after the failed clearing, four old and four new. This run
    // deletes them all and builds four again, so four are left.
    EXPECT_EQ(channelItems(api, "zones", kChannel).size(), kWantedZones.size());
    EXPECT_EQ(keysOf(m_agent->m_observable_ids), peopleObservables);
    expectMemoryMatchesServer();
    sim().clearRequests();
    applySettings(people);
    EXPECT_EQ(linesOf(recordedRequests(sim())), std::vector<std::string>{"GET /api.json"});
}

TEST_F(ConfigurationRun, ASettingThatIsNotANumberFailsOnlyTheChannelDocument)
{
    startSim();
    const std::string log = captured(
        [&] { connect(cameraSettings({{"va.tamper.alarm_timeout", "soon"}})); });
    const auto lines = linesOf(recordedRequests(sim()));
    // The text "soon" cannot be turned into a number, so the document is not sent at all, not even
    // with its other members. The zones and observables do not depend on it and are built as
    // usual.
    EXPECT_EQ(count(lines, "PUT /api/channels/"), 0u);
    EXPECT_NE(log.find("json::exception "), std::string::npos);
    EXPECT_NE(log.find("***************end of setting..\n"), std::string::npos);
    expectFullyConfigured();
}

TEST_F(ConfigurationRun, AServerThatStopsAnsweringHoldsTheRunOnlyUntilTheTimeOut)
{
    startSim();
    // The first zone's creation is accepted and never answered.
    sim().addFault({{"path", "/api/zones.json"}, {"method", "POST"}, {"hang", true}, {"count", 1}});
    // The hanging request is released by nobody here, so the run can only go on when the client's
    // own time-out ends it. The status 0 in the log stands for a request without an HTTP answer.
    const std::string log = captured([&] { connect(cameraSettings()); });
    EXPECT_NE(log.find("AddOrUpdateZone error post:0 "), std::string::npos);
    EXPECT_NE(log.find("***************end of setting..\n"), std::string::npos);
    EXPECT_EQ(settingsWarnings().size(), 1u);
    // Only the first area is missing, because the fault applied to a single request. The run went
    // on with the other three zones, and the next one fills the gap.
    EXPECT_EQ(keysOf(m_agent->m_zone_ids), (std::set<int>{1, 10, 20}));

    sim().clearFaults();
    applySettings(cameraSettings());
    expectFullyConfigured();
}

TEST_F(ConfigurationRun, TheRestCredentialsGoWithEveryRequestAndNeverToTheOutput)
{
    const char* const kSecret = "Zz9-very-secret";
    // The process id in the name keeps test processes that run side by side out of each other's
    // directory.
    const std::string dir = testing::TempDir() + "cfg-run-credentials-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string file = dir + "/video_analytics_plugin.credentials";
    {
        std::ofstream out(file);
        out << "operator:" << kSecret << "\n";
    }
    chmod(file.c_str(), 0600);
    const char* const previous = std::getenv("VIDEO_ANALYTICS_INI_DIR");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv has
    // changed the variable.
    const std::string saved = previous ? previous : "";
    setenv("VIDEO_ANALYTICS_INI_DIR", dir.c_str(), 1);
    // The engine is created inside this call, while the variable still points to the test's
    // directory. The simulator expects the same user and password as the file holds.
    startSim({"--auth", std::string("operator:") + kSecret});
    // An unset variable and an empty one are different things, so the variable is removed again if
    // it was not there before. It is put back at once so that the other tests in this process do
    // not see the directory.
    if (previous)
        setenv("VIDEO_ANALYTICS_INI_DIR", saved.c_str(), 1);
    else
        unsetenv("VIDEO_ANALYTICS_INI_DIR");

    json api = sim().api();
    // A foreign zone gives the first run something to clear, so that a DELETE is among the
    // requests whose credentials are checked.
    api["zones"] = {{"7", {{"channel", kChannel}}}};
    sim().setApi(api);
    const std::string log = captured([&] { connect(cameraSettings()); });
    size_t authenticated = 0;
    for (const json& r: sim().requests())
    {
        if (r["credentials"].get<bool>())
        {
            EXPECT_TRUE(r["credentialsOk"].get<bool>()) << r.dump();
            ++authenticated;
        }
    }
    // The read and the deletion of zone 7 make 2, the zones 2 * 4 = 8, the observables 5 and the
    // channel document 1: 16 requests, each of which must have carried the credentials.
    EXPECT_EQ(authenticated, 2 + 2 * kWantedZones.size() + kWantedObservables.size() + 1)
        << "the read, the clearing of zone 7, the document and every creation";
    expectFullyConfigured();
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    // The file goes before its directory, since rmdir removes only an empty one.
    unlink(file.c_str());
    rmdir(dir.c_str());
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
