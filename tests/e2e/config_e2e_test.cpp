// Configuration of the AI server from a camera's settings, end to end: the built plug-in inside
// the real vms_host configures the simulated AI server over REST, and the server's document
// ("/api.json") and its record of requests are checked.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/camera_settings.h"
#include "../support/jsonl.h"
#include "../support/markers.h"
#include "../support/process.h"
#include "../support/sanitizer.h"
#include "../support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::RunResult;
using test_support::sendMarker;
using test_support::TempDir;
using test_support::waitForMarkerStep;

// Upper bound on the wait for the host process to end. It has to exceed the sleeps of the longest
// scenario, which add up to 3000 + 1500 + 2000 = 6500 ms, plus start-up and shutdown.
constexpr int kHostLimitMs = 35000;
constexpr int kWaitMs = 15000;

//-------------------------------------------------------------------------------------------------
// Running the host beside the simulated server.

json cameraSteps(const AiServerSim& sim, const std::string& deviceId, const json& values)
{
    // The steps are a plain JSON array, so a test can append its own sleeps and further settings.
    // The stream port is read from the simulator here, so it must be constructed before the steps
    // are built.
    return json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"values", {{"Server1.Address", "127.0.0.1"},
            {"Server1.Port", std::to_string(sim.streamPort())}}}},
        {{"op", "agent"}, {"device", {{"id", deviceId}, {"name", "Camera " + deviceId}}}},
        {{"op", "agentSettings"}, {"deviceId", deviceId}, {"values", values}},
        {{"op", "neededMetadataTypes"}, {"deviceId", deviceId},
            {"eventTypeIds", {"jov.videoa.objectInTheArea"}}},
    });
}

/** vms_host with its own working directory, which is also where the plug-in finds its files. */
class LiveHost
{
public:
    /** Files to put in the working directory before the host starts: name, text, mode. */
    struct File
    {
        std::string name;
        std::string text;
        // Permission bits as chmod takes them, written in octal by the callers.
        mode_t mode;
    };

    /** Where the plug-in is told to look for its files. */
    enum class FilesDir
    {
        workDir, //< VIDEO_ANALYTICS_INI_DIR names the working directory
        otherDir, //< VIDEO_ANALYTICS_INI_DIR names a directory apart; the files go there
        unset, //< VIDEO_ANALYTICS_INI_DIR is empty: the working directory is looked at
    };

    // Starts the host as its last action. The files, their modes and the scenario must be in place
    // by then, because the child process may read them as soon as it runs.
    explicit LiveHost(const json& steps, const std::vector<File>& files = {},
        FilesDir filesDir = FilesDir::workDir)
    {
        // Both workDir and unset put the files in the working directory; they differ in the value
        // given to the environment variable below.
        const TempDir& fileDir = filesDir == FilesDir::otherDir ? m_otherDir : m_dir;
        for (const auto& f: files)
        {
            const std::string path = fileDir.write(f.name, f.text);
            // The mode is set explicitly because chmod is not subject to the process's umask,
            // which could otherwise strip the group and other bits that some cases rely on.
            chmod(path.c_str(), f.mode);
        }
        // The scenario and the output stay in the working directory even when the plug-in's files
        // go to the other one.
        const std::string scenario = m_dir.write("scenario.json", json{{"steps", steps}}.dump());
        m_out = m_dir.file("out.jsonl");
        const std::string envDir = filesDir == FilesDir::unset ? "" : fileDir.path();
        m_host = std::make_unique<ChildProcess>(std::vector<std::string>{VMS_HOST_PATH, "--plugin",
            PLUGIN_PATH, "--scenario", scenario, "--out", m_out}, m_dir.path(),
            std::map<std::string, std::string>{{"VIDEO_ANALYTICS_INI_DIR", envDir}});
    }

    bool started() const { return m_host->started(); }

    std::vector<json> finish(RunResult* result, int limitMs = kHostLimitMs)
    {
        *result = m_host->wait(limitMs);
        if (access(m_out.c_str(), F_OK) != 0)
            return {};
        m_outText = test_support::readTextFile(m_out);
        return test_support::readJsonLines(m_out);
    }

    const std::string& outText() const { return m_outText; }

private:
    TempDir m_dir;
    TempDir m_otherDir;
    std::string m_out;
    std::string m_outText;
    // Declared last, so it is destroyed first, while the directories given to the process still
    // exist.
    std::unique_ptr<ChildProcess> m_host;
};

/** The channel that the server gave the camera, once its channel is open; -1 before. */
int openChannel(const AiServerSim& sim, const std::string& deviceId)
{
    for (const auto& conn: sim.connections())
    {
        // The order of the conditions matters: operator[] on a const json requires the member to
        // exist, so "channel" is looked up only for a connection that reports its channel open.
        if (conn.value("deviceId", "") == deviceId && conn.value("channelOpen", false)
            && conn["channel"].is_number_integer())
        {
            return conn["channel"].get<int>();
        }
    }
    // Zero counts as a valid channel, so callers poll for a result >= 0 rather than for a non-zero
    // one.
    return -1;
}

/** The members of a collection ("zones", "observables") that belong to the channel. */
std::map<int, json> ofChannel(const json& api, const char* collection, int channel)
{
    // JSON object keys are strings; turning them into int gives ids that can be compared directly
    // with members such as "zone" or "input", and a map that can be compared as a whole between
    // two snapshots.
    std::map<int, json> result;
    if (!api.contains(collection))
        return result;
    for (const auto& [key, value]: api[collection].items())
    {
        // An item without a channel gets -1, which cannot match an open channel, since those are
        // >= 0.
        if (value.value("channel", -1) == channel)
            result[std::stoi(key)] = value;
    }
    return result;
}

/** The one item whose member has the value; fails the test when there is not exactly one. */
std::pair<int, json> only(const std::map<int, json>& items, const char* member, const json& value)
{
    std::vector<std::pair<int, json>> found;
    for (const auto& [id, item]: items)
    {
        if (item.contains(member) && item[member] == value)
            found.emplace_back(id, item);
    }
    // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
    // function that has a result. After a failure the caller gets -1 with a null item, or the
    // match with the lowest id when there are several.
    EXPECT_EQ(found.size(), 1u) << member << " = " << value << " in " << json(items).dump();
    return found.empty() ? std::pair<int, json>{-1, json()} : found.front();
}

/** The requests, cut into configuration runs: each run begins with its GET "/api.json". */
std::vector<std::vector<json>> runsOf(const json& requests)
{
    std::vector<std::vector<json>> runs;
    for (const auto& r: requests)
    {
        // The GET opens the new run and is then stored in it by the push_back below, so a run that
        // sends nothing has size 1. For example GET, PUT, GET gives runs of 2 and 1 requests.
        if (r.value("method", "") == "GET" && r.value("path", "") == "/api.json")
            runs.emplace_back();
        if (runs.empty())
            runs.emplace_back(); //< requests before the first run: kept so that they show
        runs.back().push_back(r);
    }
    return runs;
}

// One "METHOD path" line per request, used as the message of failed checks.
std::string describe(const std::vector<json>& run)
{
    std::string text;
    for (const auto& r: run)
        text += r.value("method", "") + " " + r.value("path", "") + "\n";
    return text;
}

// A figure setting is itself a string of serialized JSON inside the settings, hence the dump().
// The direction is left out unless given; the areas here pass none.
std::string figure(const std::string& label, const json& points, const std::string& color,
    const char* direction = nullptr)
{
    json f = {{"points", points}, {"color", color}};
    if (direction)
        f["direction"] = direction;
    return json{{"label", label}, {"figure", f}}.dump();
}

// Corners as fractions of the frame's width and height. The same constants feed the settings and
// expectedPoints(), so input and expectation cannot drift apart.
const json kAreaPoints = json::array({{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.6}, {0.1, 0.6}});
const json kLinePoints = json::array({{0.5, 0.1}, {0.5, 0.9}});

// The area's event is the only value that varies. Two calls with the same argument therefore give
// identical settings, and a different argument changes exactly one entry, which is what the test
// of repeated configuration depends on.
json cameraSettings(const std::string& areaEvent)
{
    return {
        {"va.tracking.engine", "DL Object Tracker"},
        {"va.Polygon1", figure("Gate", kAreaPoints, "#e040fb")},
        {"va.PEvent1", areaEvent},
        {"va.PEvent1.Dlot.Person", "true"},
        {"va.PEvent1.Confidence.Threshold", "40"},
        {"va.PEvent1.Loitering.Threshold", "5"},
        {"va.Line1", figure("Door", kLinePoints, "#ff6d00", "right")},
        {"va.LEvent1", "Counting Line"},
        {"va.LEvent1.Counter", "false"},
        {"va.Counter1.Enable", "true"},
        {"va.Counter1.Name", "Visitors"},
        {"va.Counter1.Increment", "Line1"},
        {"va.Counter1.ThresholdOperator", "Greater than"},
        {"va.Counter1.ThresholdValue", "12"},
        {"va.Counter1.Position.X", "1000"},
        {"va.Counter1.Position.Y", "2000"},
    };
}

json expectedPoints(const json& points)
{
    json result = json::array();
    for (const auto& p: points)
    {
        result.push_back({{"x", static_cast<int>(p[0].get<double>() * 65535.0)},
            {"y", static_cast<int>(p[1].get<double>() * 65535.0)}});
    }
    return result;
}

//-------------------------------------------------------------------------------------------------

TEST(ConfigE2e, AreaLineAndCounterReachTheServerAndOnlyChangesAreSentAgain)
{
    AiServerSim sim;
    const std::string camera = "cfg-area-line-counter";
    // The host delivers the next settings, and at last releases the camera, on a status marker
    // that the test sends once the run before has written all it writes.
    json steps = cameraSteps(sim, camera, cameraSettings("Intrusion"));
    steps.push_back(waitForMarkerStep(camera, 1));
    steps.push_back({{"op", "agentSettings"}, {"deviceId", camera},
        {"values", cameraSettings("Intrusion")}});
    steps.push_back(waitForMarkerStep(camera, 2));
    steps.push_back({{"op", "agentSettings"}, {"deviceId", camera},
        {"values", cameraSettings("Loitering")}});
    steps.push_back(waitForMarkerStep(camera, 3));
    LiveHost host(steps);
    ASSERT_TRUE(host.started());

    int channel = -1;
    ASSERT_TRUE(sim.waitFor([&] { return (channel = openChannel(sim, camera)) >= 0; }, kWaitMs));
    // The first run ends with the counter, the last observable it creates.
    json first;
    ASSERT_TRUE(sim.waitFor([&]
        {
            first = sim.api();
            return ofChannel(first, "observables", channel).size() >= 4;
        }, kWaitMs)) << first.dump(1);

    // The channel document: rewritten from the settings, the server's own members kept.
    const json& document = first["channels"][std::to_string(channel)];
    EXPECT_EQ(document.value("tracking_engine", ""), "dl_object_tracker") << document;
    EXPECT_EQ(document.value("name", ""), "Channel " + std::to_string(channel)) << document;
    EXPECT_TRUE(document.contains("tamper") && document["tamper"].is_object()) << document;

    const auto zones = ofChannel(first, "zones", channel);
    ASSERT_EQ(zones.size(), 2u) << first.dump(1);
    const auto [gateId, gate] = only(zones, "name", "Gate");
    EXPECT_EQ(gate["polygon"], true);
    EXPECT_EQ(gate["detection"], true);
    EXPECT_EQ(gate["colour"], (json{{"r", 224}, {"g", 64}, {"b", 251}}));
    EXPECT_EQ(gate["points"], expectedPoints(kAreaPoints));
    const auto [doorId, door] = only(zones, "name", "Door");
    EXPECT_EQ(door["polygon"], false);
    EXPECT_EQ(door["detection"], true);
    EXPECT_EQ(door["colour"], (json{{"r", 255}, {"g", 109}, {"b", 0}}));
    EXPECT_EQ(door["points"], expectedPoints(kLinePoints));

    const auto observables = ofChannel(first, "observables", channel);
    ASSERT_EQ(observables.size(), 4u) << first.dump(1);
    const auto [presenceId, presence] = only(observables, "typename", "zyl.observable.Presence");
    EXPECT_EQ(presence["name"], "Gate Intrusion");
    EXPECT_EQ(presence["zone"], gateId);
    EXPECT_EQ(presence["triggers_action"], false) << "a filter follows it";
    const auto [filterId, filter] = only(observables, "typename", "zyl.observable.ObjectFilter");
    EXPECT_EQ(filter["name"], "Gate Intrusion");
    EXPECT_EQ(filter["filters"], json::array({"person"}));
    EXPECT_EQ(filter["input"], presenceId);
    EXPECT_DOUBLE_EQ(filter.value("confidence_threshold", -1.0), 0.4);
    EXPECT_EQ(filter["triggers_action"], true);
    const auto [lineId, line] = only(observables, "typename", "zyl.observable.Line_Counter");
    EXPECT_EQ(line["name"], "Door Counting Line");
    EXPECT_EQ(line["zone"], doorId);
    EXPECT_EQ(line["direction"], "a");
    EXPECT_EQ(line["triggers_action"], true);
    const auto [counterId, counter] = only(observables, "typename", "zyl.observable.Counter");
    EXPECT_EQ(counter["name"], "Visitors");
    EXPECT_EQ(counter["increment_inputs"], json::array({lineId}));
    EXPECT_EQ(counter["decrement_inputs"], json::array());
    EXPECT_EQ(counter["threshold_operator"], ">");
    EXPECT_EQ(counter["threshold_value"], 12);
    EXPECT_EQ(counter["x"], 1000);
    EXPECT_EQ(counter["y"], 2000);
    // The server's version (2.1.0 by default) takes no "dependents".
    for (const auto& [id, o]: observables)
        EXPECT_FALSE(o.contains("dependents")) << o;

    // Each run has ended once its last request is answered: the first writes ten, the second
    // only reads, the third writes four.
    const auto ended = [&](size_t run, size_t requests)
    {
        return sim.waitFor([&]
            {
                const auto runs = runsOf(sim.requests());
                if (runs.size() <= run || runs[run].size() < requests)
                    return false;
                for (const auto& r: runs[run])
                {
                    if (r.value("outcome", "") != "answered")
                        return false;
                }
                return true;
            }, kWaitMs);
    };
    EXPECT_TRUE(ended(0, 10)) << sim.requests().dump(1);
    sendMarker(sim, camera, 1);
    EXPECT_TRUE(ended(1, 1)) << sim.requests().dump(1);
    sendMarker(sim, camera, 2);
    EXPECT_TRUE(ended(2, 5)) << sim.requests().dump(1);
    sendMarker(sim, camera, 3);

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    EXPECT_TRUE(test_support::ofKind(lines, "diagnostic").empty()) << host.outText();

    const auto runs = runsOf(sim.requests());
    ASSERT_EQ(runs.size(), 3u) << sim.requests().dump(1);
    // The first run: the channel document, two zones, four observables, nothing to delete.
    const auto count = [](const std::vector<json>& run, const std::string& method,
        const std::string& path)
    {
        int n = 0;
        for (const auto& r: run)
        {
            if (r.value("method", "") == method && r.value("path", "") == path)
                ++n;
        }
        return n;
    };
    EXPECT_EQ(count(runs[0], "PUT", "/api/channels/" + std::to_string(channel)), 1)
        << describe(runs[0]);
    // A zone is created, then written again under its new id; an observable is only created.
    EXPECT_EQ(count(runs[0], "POST", "/api/zones.json"), 2) << describe(runs[0]);
    EXPECT_EQ(count(runs[0], "PUT", "/api/zones/" + std::to_string(gateId)), 1)
        << describe(runs[0]);
    EXPECT_EQ(count(runs[0], "PUT", "/api/zones/" + std::to_string(doorId)), 1)
        << describe(runs[0]);
    EXPECT_EQ(count(runs[0], "POST", "/api/observables.json"), 4) << describe(runs[0]);
    EXPECT_EQ(runs[0].size(), 10u) << describe(runs[0]);
    // The same settings again: the state is read and found the same; nothing is sent.
    EXPECT_EQ(runs[1].size(), 1u) << describe(runs[1]);
    // The changed event: its observable goes, with the filter that reads it (first), and both
    // are created anew.
    EXPECT_EQ(count(runs[2], "DELETE", "/api/observables/" + std::to_string(presenceId)), 1)
        << describe(runs[2]);
    EXPECT_EQ(count(runs[2], "DELETE", "/api/observables/" + std::to_string(filterId)), 1)
        << describe(runs[2]);
    EXPECT_EQ(count(runs[2], "POST", "/api/observables.json"), 2) << describe(runs[2]);
    EXPECT_EQ(runs[2].size(), 5u) << describe(runs[2]);
    const auto position = [&](const std::string& path)
    {
        for (size_t i = 0; i < runs[2].size(); ++i)
        {
            if (runs[2][i].value("method", "") == "DELETE" && runs[2][i].value("path", "") == path)
                return static_cast<int>(i);
        }
        return -1;
    };
    EXPECT_LT(position("/api/observables/" + std::to_string(filterId)),
        position("/api/observables/" + std::to_string(presenceId)))
        << "the filter reads the event observable, so it goes first\n" << describe(runs[2]);

    // The area's event changed: its observables are replaced; zones, line and counter stay.
    for (const auto& r: runs[2])
    {
        const std::string path = r.value("path", "");
        EXPECT_NE(path.rfind("/api/zones", 0), 0u) << describe(runs[2]);
        EXPECT_NE(path.rfind("/api/channels", 0), 0u) << describe(runs[2]);
        EXPECT_GE(r.value("status", 0), 200) << r;
        EXPECT_LE(r.value("status", 0), 299) << r;
    }
    const json last = sim.api();
    EXPECT_EQ(ofChannel(last, "zones", channel), zones);
    const auto after = ofChannel(last, "observables", channel);
    ASSERT_EQ(after.size(), 4u) << last.dump(1);
    EXPECT_EQ(after.count(presenceId), 0u) << "the Intrusion observable must be gone";
    const auto [dwellId, dwell] = only(after, "typename", "zyl.observable.Dwell");
    EXPECT_EQ(dwell["name"], "Gate Loitering");
    EXPECT_EQ(dwell["zone"], gateId);
    EXPECT_EQ(dwell["interval"], 5000);
    const auto [newFilterId, newFilter] = only(after, "typename", "zyl.observable.ObjectFilter");
    EXPECT_EQ(newFilter["name"], "Gate Loitering");
    EXPECT_EQ(newFilter["input"], dwellId);
    EXPECT_EQ(after.at(lineId), line);
    EXPECT_EQ(after.at(counterId), counter);
    (void) newFilterId;
}

/** The requests of the record that are GET "/api.json": one per run that has begun. */
size_t runsBegun(const json& requests)
{
    size_t n = 0;
    for (const auto& r: requests)
    {
        if (r.value("method", "") == "GET" && r.value("path", "") == "/api.json")
            ++n;
    }
    return n;
}

// A logical rule whose first input goes through a Previous loses its second input: the run that
// sees the deletion removes the rule's Previous and And, and the next run with the same settings
// finds the channel as that run left it and writes nothing. The host moves on to its next
// delivery of settings on a status marker that the test sends once the run before has begun
// (each run reads the settings when it begins, and runs of one camera follow one another); a
// last delivery that renames the counter ends the run under test, as its write shows.
TEST(ConfigE2e, TheRunAfterARuleLosesItsSecondInputLeavesNothingToSend)
{
    AiServerSim sim;
    const std::string camera = "cfg-rule-input-deleted";
    const json before = {
        {"va.tracking.engine", "DL Object Tracker"},
        {"va.Polygon1", figure("Gate", kAreaPoints, "#e040fb")},
        {"va.PEvent1", "Intrusion"},
        {"va.Polygon2", figure("Yard", kAreaPoints, "#00c853")},
        {"va.PEvent2", "Enter"},
        {"va.Line1", figure("Door", kLinePoints, "#ff6d00", "right")},
        {"va.LEvent1", "Line Crossing"},
        {"va.LogicalRule1", json{{"label", "Gate then door"}, {"clauses", json::array({
            {{"inputa", {{"id", "va.Polygon1"}, {"prev", {{"enable", true}, {"threshold", 3}}}}},
                {"inputb", {{"id", "va.Line1"}}}}})}}.dump()},
        {"va.Counter1.Enable", "true"},
        {"va.Counter1.Name", "Through"},
        {"va.Counter1.Increment", "LR1,Zone2"},
    };
    json after = before;
    after.erase("va.Line1"); //< the settings model's empty line: the figure is deleted
    json renamed = after;
    renamed["va.Counter1.Name"] = "Through the gate";

    const auto waitForMarker = [&](int count)
    {
        return json{{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", camera},
            {"count", count}, {"timeoutMs", 30000}};
    };
    const auto deliver = [&](const json& values)
    {
        return json{{"op", "agentSettings"}, {"deviceId", camera}, {"values", values}};
    };
    json steps = cameraSteps(sim, camera, before);
    steps.push_back(waitForMarker(1));
    steps.push_back(deliver(after));
    steps.push_back(waitForMarker(2));
    steps.push_back(deliver(after));
    steps.push_back(waitForMarker(3));
    steps.push_back(deliver(renamed));
    steps.push_back(waitForMarker(4));
    LiveHost host(steps);
    ASSERT_TRUE(host.started());

    int channel = -1;
    ASSERT_TRUE(sim.waitFor([&] { return (channel = openChannel(sim, camera)) >= 0; }, kWaitMs));
    const auto marker = [&](int n) { sendMarker(sim, camera, n); };
    const auto begun = [&](size_t runs)
    {
        return sim.waitFor([&] { return runsBegun(sim.requests()) >= runs; }, kWaitMs);
    };

    // The first run ends with the counter, the last observable that it creates.
    json first;
    ASSERT_TRUE(sim.waitFor([&]
        {
            first = sim.api();
            for (const auto& [id, o]: ofChannel(first, "observables", channel))
            {
                if (o.value("typename", "") == "zyl.observable.Counter")
                    return true;
            }
            return false;
        }, kWaitMs)) << first.dump(1);
    const auto firstObservables = ofChannel(first, "observables", channel);
    const int previousId = only(firstObservables, "typename", "zyl.observable.Previous").first;
    const int andId = only(firstObservables, "typename", "zyl.observable.And").first;
    const auto zones = ofChannel(first, "zones", channel);
    ASSERT_EQ(zones.size(), 3u) << first.dump(1);

    marker(1); //< the deletion
    ASSERT_TRUE(begun(2));
    marker(2); //< the same settings again
    ASSERT_TRUE(begun(3));
    marker(3); //< the renamed counter
    ASSERT_TRUE(sim.waitFor([&]
        {
            const auto runs = runsOf(sim.requests());
            return runs.size() >= 4
                && describe(runs[3]).find("PUT /api/observables/") != std::string::npos;
        }, kWaitMs)) << sim.requests().dump(1);
    marker(4);

    RunResult result;
    host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    // Only the first run starts the channel afresh (the agent knew no tracking engine yet);
    // every later one finds the channel as the agent remembers it.
    size_t clearings = 0;
    const std::string clearing = "clear all zones and observables";
    for (size_t at = result.stdoutText.find(clearing); at != std::string::npos;
        at = result.stdoutText.find(clearing, at + 1))
    {
        ++clearings;
    }
    EXPECT_EQ(clearings, 1u);

    const auto runs = runsOf(sim.requests());
    ASSERT_EQ(runs.size(), 4u) << sim.requests().dump(1);
    // The deletion run: the line's zone and observable go, and so do the rule's Previous and
    // And, which the rule no longer builds.
    const std::string deletion = describe(runs[1]);
    for (const int id: {previousId, andId})
    {
        EXPECT_NE(deletion.find("DELETE /api/observables/" + std::to_string(id) + "\n"),
            std::string::npos) << id << "\n" << deletion;
    }
    // The run after it reads the server and writes nothing: no DELETE, POST or PUT.
    EXPECT_EQ(describe(runs[2]), "GET /api.json\n");
    // The renamed counter is all that the last run writes.
    const json last = sim.api();
    const auto lastObservables = ofChannel(last, "observables", channel);
    const int counterId = only(lastObservables, "typename", "zyl.observable.Counter").first;
    EXPECT_EQ(describe(runs[3]),
        "GET /api.json\nPUT /api/observables/" + std::to_string(counterId) + "\n");

    // The areas keep their zones; the rule's observables are gone.
    const auto lastZones = ofChannel(last, "zones", channel);
    EXPECT_EQ(lastZones.size(), 2u) << last.dump(1);
    for (const auto& [id, zone]: lastZones)
        EXPECT_EQ(zones.count(id), 1u) << "the area " << zone << " was built anew";
    for (const auto& [id, observable]: lastObservables)
    {
        EXPECT_NE(observable.value("typename", ""), "zyl.observable.Previous") << observable;
        EXPECT_NE(observable.value("typename", ""), "zyl.observable.And") << observable;
    }
}

struct CredentialsCase
{
    const char* name;
    mode_t mode;
    LiveHost::FilesDir where;
    bool sent; //< whether the requests carry the user and password
};

void checkCredentials(const CredentialsCase& c)
{
    const std::string password = "Pa55-word-e2e-7731";
    AiServerSim sim({"--auth", "camuser:" + password});
    const std::string camera = std::string("cfg-credentials-") + c.name;
    json steps = cameraSteps(sim, camera, {
        {"va.Polygon1", figure("Yard", kAreaPoints, "#00c853")}, {"va.PEvent1", "Intrusion"}});
    // The host releases the camera on a status marker that the test sends once the run has
    // ended. A refused run ends with its first answer; the host then stays a while, in which a
    // refused run must send nothing more.
    steps.push_back(waitForMarkerStep(camera, 1));
    if (!c.sent)
        steps.push_back({{"op", "sleep"}, {"ms", 2500}});
    LiveHost host(steps,
        {{"video_analytics_plugin.credentials", "camuser:" + password + "\n", c.mode}}, c.where);
    ASSERT_TRUE(host.started());
    int channel = -1;
    ASSERT_TRUE(sim.waitFor([&] { return (channel = openChannel(sim, camera)) >= 0; }, kWaitMs));
    ASSERT_TRUE(sim.waitFor([&] { return !sim.requests().empty(); }, kWaitMs));
    // An accepted run ends with its observable, the last thing it creates.
    if (c.sent)
    {
        EXPECT_TRUE(sim.waitFor([&]
            { return !ofChannel(sim.api(), "observables", channel).empty(); }, kWaitMs))
            << sim.requests().dump(1);
    }
    sendMarker(sim, camera, 1);

    RunResult result;
    host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    const json requests = sim.requests();
    ASSERT_FALSE(requests.empty());
    if (c.sent)
    {
        // Any authentication method the server offers: a request may first go out bare, and
        // only the server's 401 challenge makes it come again with the user and password.
        for (size_t i = 0; i < requests.size(); ++i)
        {
            const json& r = requests[i];
            if (r.value("credentials", false))
            {
                EXPECT_TRUE(r.value("credentialsOk", false)) << r;
                continue;
            }
            EXPECT_EQ(r.value("status", 0), 401) << r;
            ASSERT_LT(i + 1, requests.size()) << "a challenged request was not repeated: " << r;
            const json& again = requests[i + 1];
            EXPECT_EQ(again.value("method", ""), r.value("method", "")) << again;
            EXPECT_EQ(again.value("path", ""), r.value("path", "")) << again;
            EXPECT_TRUE(again.value("credentialsOk", false)) << again;
        }
    }
    else
    {
        for (const auto& r: requests)
            EXPECT_FALSE(r.value("credentials", true)) << r;
    }
    const json api = sim.api();
    if (c.sent)
    {
        EXPECT_EQ(ofChannel(api, "zones", channel).size(), 1u) << api.dump(1);
        EXPECT_EQ(ofChannel(api, "observables", channel).size(), 1u) << api.dump(1);
    }
    else
    {
        // Refused: "/api.json" answers 401 and the run stops there.
        EXPECT_EQ(requests.size(), 1u) << requests.dump(1);
        EXPECT_EQ(requests[0].value("status", 0), 401) << requests[0];
        EXPECT_TRUE(ofChannel(api, "zones", channel).empty()) << api.dump(1);
        const std::string output = result.stdoutText + result.stderrText;
        EXPECT_NE(output.find("video_analytics_plugin.credentials"), std::string::npos)
            << "the refusal names the file";
    }
    for (const std::string& text: {result.stdoutText, result.stderrText, host.outText()})
        EXPECT_EQ(text.find(password), std::string::npos) << "the password was written out";
}

TEST(ConfigE2e, RequestsCarryTheCredentialsOnlyFromAPrivateFile)
{
    // 0600 gives access to the owner alone; 0640 adds reading by the group and 0644 by everyone,
    // and either is enough for the file to be refused. The accepted mode is tried with each of the
    // three directory choices.
    const CredentialsCase cases[] = {
        {"private", 0600, LiveHost::FilesDir::workDir, true},
        {"privateInTheNamedDir", 0600, LiveHost::FilesDir::otherDir, true},
        {"privateInTheWorkDir", 0600, LiveHost::FilesDir::unset, true},
        {"groupReadable", 0640, LiveHost::FilesDir::workDir, false},
        {"worldReadable", 0644, LiveHost::FilesDir::otherDir, false},
    };
    for (const auto& c: cases)
    {
        // Adds the case's name to every failure reported inside the call, which would otherwise
        // look alike for all five.
        SCOPED_TRACE(c.name);
        checkCredentials(c);
    }
}

/** The counters of a channel: the last observables that a camera's first run creates. */
size_t countersOf(const json& api, int channel)
{
    size_t n = 0;
    for (const auto& [id, o]: ofChannel(api, "observables", channel))
        n += o.value("typename", "") == "zyl.observable.Counter" ? 1 : 0;
    return n;
}

/** The recorded creations of counters that the server accepted. */
size_t countersCreated(const json& requests)
{
    size_t n = 0;
    for (const auto& r: requests)
    {
        if (r.value("method", "") != "POST" || r.value("path", "") != "/api/observables.json"
            || r.value("status", 0) < 200 || r.value("status", 0) > 299)
        {
            continue;
        }
        const json body = json::parse(r.value("body", ""), nullptr, /*allow_exceptions*/ false);
        if (body.is_object() && body.value("typename", "") == "zyl.observable.Counter")
            ++n;
    }
    return n;
}

std::set<std::string> keysOf(const json& collection)
{
    std::set<std::string> keys;
    for (const auto& [key, value]: collection.items())
        keys.insert(key);
    return keys;
}

// A server of many channels, each configured as a camera's channel (copies of it made by the
// simulator): 128 channels configured as fully as the settings allow, and 300 channels of the
// full configuration. The first camera configures its channel on a server of one channel; the
// channel is copied; a second camera then takes over a channel that holds a copy and gets it
// configured anew, and the settings page counts every channel of the server. The host moves on
// to the second camera, and then to the settings page, on markers that the test sends once the
// run before has written its last counter.
TEST(ConfigE2e, ServersOfManyFullyConfiguredChannelsGetTheirCamerasConfiguredAndCounted)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> settings;
        int channels;
    };
    const Case cases[] = {
        {"fullest", test_support::fullestConfiguration(), 128},
        {"full", test_support::fullConfiguration(), 300},
    };
    // The sanitizer build reads and writes the large documents several times more slowly.
    const int waitMs = test_support::kUnderAsan ? 180000 : 60000;
    const int hostLimitMs = 3 * waitMs;
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        AiServerSim sim({"--channels", "1"});
        const std::string first = std::string("cfg-many-first-") + c.name;
        const std::string second = std::string("cfg-many-second-") + c.name;
        const json values(c.settings);
        const auto waitForMarker = [&](const std::string& deviceId)
        {
            return json{{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", deviceId},
                {"count", 1}, {"timeoutMs", waitMs}};
        };
        const auto frames = [&](const std::string& deviceId)
        {
            return json{{"op", "frames"}, {"deviceId", deviceId}, {"count", 10}, {"fps", 25},
                {"size", 2000}};
        };
        json steps = cameraSteps(sim, first, values);
        steps.push_back(frames(first));
        steps.push_back(waitForMarker(first));
        steps.push_back({{"op", "agent"}, {"device", {{"id", second}, {"name", "Camera 2"}}}});
        steps.push_back({{"op", "agentSettings"}, {"deviceId", second}, {"values", values}});
        steps.push_back({{"op", "neededMetadataTypes"}, {"deviceId", second},
            {"eventTypeIds", {"jov.videoa.objectInTheArea"}}});
        steps.push_back(frames(second));
        steps.push_back(waitForMarker(second));
        steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});
        LiveHost host(steps);
        ASSERT_TRUE(host.started());
        const auto marker = [&](const std::string& deviceId) { sendMarker(sim, deviceId, 0); };

        // The first camera's channel, configured on a server of one channel.
        int source = -1;
        ASSERT_TRUE(sim.waitFor([&] { return (source = openChannel(sim, first)) >= 0; }, waitMs));
        json one;
        ASSERT_TRUE(sim.waitFor([&]
            {
                one = sim.api();
                return countersOf(one, source) >= 10;
            }, waitMs)) << one.dump(1);
        const auto sourceZones = ofChannel(one, "zones", source);
        const auto sourceObservables = ofChannel(one, "observables", source);
        ASSERT_GE(sourceZones.size(), 20u) << one.dump(1);

        // The server of many channels: the copies hold ids of their own.
        sim.control("POST", "/_sim/copy-channel",
            {{"channel", source}, {"copies", c.channels - 1}});
        const json copied = sim.api();
        ASSERT_EQ(copied["channels"].size(), static_cast<size_t>(c.channels));
        const std::set<std::string> copiedZoneIds = keysOf(copied["zones"]);
        const std::set<std::string> copiedObservableIds = keysOf(copied["observables"]);
        sim.clearRequests();
        marker(first);

        // The second camera gets the next channel, which holds a copy; its run clears that and
        // builds the camera's own configuration, which ends with its counters.
        int taken = -1;
        ASSERT_TRUE(sim.waitFor([&] { return (taken = openChannel(sim, second)) >= 0; }, waitMs));
        EXPECT_NE(taken, source);
        EXPECT_FALSE(ofChannel(copied, "zones", taken).empty()) << "a channel holding a copy";
        ASSERT_TRUE(sim.waitFor([&] { return countersCreated(sim.requests()) >= 10; }, waitMs,
            100)) << describe(sim.requests().get<std::vector<json>>());

        const AiServerSim::Reply document = sim.call("GET", "/api.json");
        ASSERT_EQ(document.status, 200);
        const json& api = document.body;
        const auto zones = ofChannel(api, "zones", taken);
        const auto observables = ofChannel(api, "observables", taken);
        // Both cameras have the same settings: their channels hold alike, read in one document
        // (the first camera's run may still have written after its counters were seen).
        EXPECT_EQ(zones.size(), ofChannel(api, "zones", source).size());
        EXPECT_EQ(observables.size(), ofChannel(api, "observables", source).size());
        EXPECT_GE(zones.size(), sourceZones.size());
        EXPECT_GE(observables.size(), sourceObservables.size());
        for (const auto& [id, zone]: zones)
            EXPECT_EQ(copiedZoneIds.count(std::to_string(id)), 0u) << "a zone of the copy stayed";
        for (const auto& [id, o]: observables)
        {
            EXPECT_EQ(copiedObservableIds.count(std::to_string(id)), 0u)
                << "an observable of the copy stayed";
        }
        marker(second);

        RunResult result;
        const auto lines = host.finish(&result, hostLimitMs);
        ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
        EXPECT_TRUE(test_support::ofKind(lines, "timeout").empty()) << host.outText();
        const json page = test_support::firstOfKind(lines, "pluginSideSettings");
        ASSERT_TRUE(page.is_object()) << host.outText().substr(0, 4000);
        const json& shown = page["values"];
        const size_t held = api["channels"].size();
        EXPECT_EQ(held, static_cast<size_t>(c.channels));
        // The sanitizer build on a busy machine may read and parse a document of megabytes
        // past the probe's 2 s: the slot then shows no channels, as for a silent server.
        const bool probeTimedOut = test_support::kUnderAsan && page.value("elapsedMs", 0LL) >= 2000;
        if (!probeTimedOut)
        {
            EXPECT_EQ(json::parse(shown.value("Server1.ServerState", "null")),
                (json{{"channels", held}})) << shown.dump();
        }
        EXPECT_EQ(shown.value("Server1.AssignedChannels", ""), "2") << shown.dump();
        printf("[ channels ] %s: %zu channels, %zu bytes of /api.json, settings call %lld ms\n",
            c.name, held, document.text.size(), page.value("elapsedMs", -1LL));
    }
}

} // namespace
