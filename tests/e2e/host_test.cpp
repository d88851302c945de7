// vms_host as a program: its command line, the checks of a scenario before anything is loaded,
// the loading of the library, and a run against the built plug-in (manifests, settings, the
// plug-in-side settings), plus the plug-in library's exported symbols.

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/jsonl.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using test_support::ofKind;
using test_support::RunResult;
using test_support::TempDir;

// Passed to all four runProcess calls of this file, the one for nm included. It has to stay well
// above the longest wait a scenario here can really spend, the 10000 ms of the per-device waitFor
// test, or a slow but correct run would be cut short.
constexpr int kHostTimeoutMs = 60000;
// The directory does not exist either, so the loader has nothing to open. The loading test also
// looks for this exact path in the error text.
constexpr const char* kMissingLibrary = "/nonexistent/libvideo_analytics_plugin.so";

// What a run leaves behind: the process outcome and the parsed output file. The tests read the
// exit status first, because it tells the stages apart: 2 for a refused command line or scenario,
// 1 for a library that cannot be used, 3 for a wait that timed out, 0 for a full run.
struct HostRun
{
    RunResult result;
    // One JSON value per line of the output file, in file order. Stays empty when the program
    // ended without creating the file, so an empty list does not tell a missing file from an empty
    // one.
    std::vector<json> lines;
};

/** Runs vms_host in the directory with the scenario; the plug-in finds no ini file there. */
HostRun runHost(const TempDir& dir, const std::string& scenario,
    const std::string& plugin = PLUGIN_PATH)
{
    // The program takes the scenario as a path, so the text goes to a file first. Both files live
    // in the caller's TempDir, which must stay alive until this function has read the output back.
    const std::string scenarioPath = dir.write("scenario.json", scenario);
    const std::string outPath = dir.file("out.jsonl");
    HostRun run;
    run.result = test_support::runProcess(
        {VMS_HOST_PATH, "--plugin", plugin, "--scenario", scenarioPath, "--out", outPath},
        kHostTimeoutMs, dir.path(), {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}});
    // A refused run may leave no output file. Reading only an existing one lets the refusal tests
    // check for empty lines instead of stumbling over the missing file here.
    if (access(outPath.c_str(), F_OK) == 0)
        run.lines = test_support::readJsonLines(outPath);
    return run;
}

// Case-sensitive substring search. An empty part is found in any text, so an empty expected
// message would make a check pass without testing anything.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

//-------------------------------------------------------------------------------------------------
// Command line.

struct CommandLineCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands of parameter names.
    const char* name;
    std::vector<std::string> args; //< "SCENARIO" and "OUT" stand for files of the test.
    // A part of the expected stderr text, not the whole of it. It must not be null here, since it
    // is turned into a std::string without a check; only ScenarioCase gives null a meaning.
    const char* message;
};

class HostCommandLineTest: public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(HostCommandLineTest, IsRefusedWithExitStatus2)
{
    TempDir dir;
    // A sound scenario without steps, so that the arguments stay the only thing the program can
    // object to.
    const std::string scenario = dir.write("scenario.json", R"({"steps": []})");
    std::vector<std::string> argv = {VMS_HOST_PATH};
    // Only an argument that is exactly a placeholder is replaced; the table is built before the
    // temporary directory exists and cannot hold its paths. For "noOut" the result is the program,
    // --plugin, the plug-in path, --scenario and the path of scenario.json in the directory.
    for (const auto& arg: GetParam().args)
    {
        if (arg == "SCENARIO")
            argv.push_back(scenario);
        else if (arg == "OUT")
            argv.push_back(dir.file("out.jsonl"));
        else
            argv.push_back(arg);
    }
    const RunResult result = test_support::runProcess(argv, kHostTimeoutMs, dir.path());
    EXPECT_EQ(result.exitCode, 2) << result.stderrText;
    EXPECT_TRUE(contains(result.stderrText, GetParam().message)) << result.stderrText;
    // Refusals must keep stdout empty and speak on stderr only, whereas the requested help goes to
    // stdout.
    EXPECT_TRUE(result.stdoutText.empty()) << result.stdoutText;
}

// Most rows break one thing and keep the rest valid, so the message can only come from that fault.
// "positional" is different: --scenario and --out are absent as well, yet the unknown argument has
// to be named. "noValue" puts --plugin last so that nothing follows it, while "emptyValue" passes
// an empty argument and expects the same message. "outNotCreatable" asks only for the path in the
// text and leaves the wording open.
const CommandLineCase kCommandLineCases[] = {
    {"nothing", {}, "--plugin is missing"},
    {"noOut", {"--plugin", PLUGIN_PATH, "--scenario", "SCENARIO"}, "--out is missing"},
    {"noScenario", {"--plugin", PLUGIN_PATH, "--out", "OUT"}, "--scenario is missing"},
    {"noValue", {"--scenario", "SCENARIO", "--out", "OUT", "--plugin"}, "--plugin needs a value"},
    {"emptyValue", {"--plugin", "", "--scenario", "SCENARIO", "--out", "OUT"},
        "--plugin needs a value"},
    {"unknownArgument", {"--plugin", PLUGIN_PATH, "--scenario", "SCENARIO", "--out", "OUT",
        "--verbose"}, "unknown argument \"--verbose\""},
    {"positional", {"extra", "--plugin", PLUGIN_PATH}, "unknown argument \"extra\""},
    {"twice", {"--out", "OUT", "--plugin", PLUGIN_PATH, "--scenario", "SCENARIO", "--out",
        "OUT"}, "--out is given twice"},
    {"scenarioMissing", {"--plugin", PLUGIN_PATH, "--scenario", "/nonexistent/s.json", "--out",
        "OUT"}, "cannot read the scenario \"/nonexistent/s.json\""},
    {"outNotCreatable", {"--plugin", PLUGIN_PATH, "--scenario", "SCENARIO", "--out",
        "/nonexistent/out.jsonl"}, "/nonexistent/out.jsonl"},
};

// The lambda names a test after its row instead of its index, giving for example
// Cases/HostCommandLineTest.IsRefusedWithExitStatus2/noOut, which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, HostCommandLineTest, ::testing::ValuesIn(kCommandLineCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostProgramTest, HelpPrintsTheUsage)
{
    const RunResult result = test_support::runProcess({VMS_HOST_PATH, "--help"}, kHostTimeoutMs);
    EXPECT_EQ(result.exitCode, 0);
    // Looks for one option name only, so the usage text can be reworded without touching the test.
    EXPECT_TRUE(contains(result.stdoutText, "--plugin")) << result.stdoutText;
}

//-------------------------------------------------------------------------------------------------
// Scenario checks. They come before the library is loaded: with a library that does not exist,
// a sound scenario ends with status 1, a bad one with status 2.

struct ScenarioCase
{
    const char* name;
    // The raw JSON text, written to the file as it stands. It need not parse: "notJson" is cut off
    // in the middle of its list.
    const char* scenario;
    const char* message; //< Null for a sound scenario.
};

class HostScenarioCheckTest: public ::testing::TestWithParam<ScenarioCase>
{
};

// Despite the name, this also runs the sound rows, which take the early return below.
TEST_P(HostScenarioCheckTest, BadScenarioIsRefusedNamingTheStep)
{
    TempDir dir;
    const HostRun run = runHost(dir, GetParam().scenario, kMissingLibrary);
    if (!GetParam().message)
    {
        EXPECT_EQ(run.result.exitCode, 1) << run.result.stderrText;
        return;
    }
    EXPECT_EQ(run.result.exitCode, 2) << run.result.stderrText;
    EXPECT_TRUE(contains(run.result.stderrText, GetParam().message)) << run.result.stderrText;
    // Shows that the loader was not reached. The words match the start of "cannot load the plug-in
    // library", which a loading test expects; if the program's wording changes, this check would
    // keep passing without testing anything, so change both together.
    EXPECT_FALSE(contains(run.result.stderrText, "cannot load")) << run.result.stderrText;
    EXPECT_TRUE(run.lines.empty());
}

// Steps count from 0 and are checked in order against the engines and devices known so far. In
// "releasedEngine" step 0 makes engine 0, step 1 releases it without naming it, because "engine"
// defaults to 0, and step 2 is refused. A releaseInHandler counts as the release from its own step
// on, whenever the handler runs: "handlerOfAReleasedAgent" gives away agent "c" in step 2, so step
// 3 may not use it. Limits are inclusive: "framesTooMany" asks for 1000000001, one above the
// maximum. Rows with nullptr must pass all checks, so extend "sound" when an op gains a member.
const ScenarioCase kScenarioCases[] = {
    {"sound", R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings", "engine": 0, "values": {"a": "b"}, "defaults": false},
        {"op": "pluginSideSettings", "engine": 0},
        {"op": "agent", "engine": 0, "device": {"id": "c1", "name": "n", "vendor": "v",
            "model": "m", "firmware": "f", "url": "u"}},
        {"op": "agentSettings", "deviceId": "c1", "values": {}, "defaults": true},
        {"op": "neededMetadataTypes", "deviceId": "c1", "eventTypeIds": ["e"],
            "objectTypeIds": []},
        {"op": "frames", "deviceId": "c1", "count": 3, "fps": 30, "size": 10, "codec": "H265",
            "width": 640, "height": 480, "startUs": 0, "realtime": false, "background": true},
        {"op": "frames", "deviceIds": ["c1"], "count": 1},
        {"op": "sleep", "ms": 0},
        {"op": "waitFor", "kind": "objectPacket", "deviceId": "c1", "count": 1,
            "timeoutMs": 10},
        {"op": "releaseAgent", "deviceId": "c1"},
        {"op": "releaseEngine", "engine": 0}
    ]})", nullptr},
    {"emptySteps", R"({"steps": []})", nullptr},
    {"notJson", R"({"steps": [)", "not JSON"},
    {"notAnObject", R"([{"op": "engine"}])", "must be an object"},
    {"noSteps", R"({})", "\"steps\" is missing"},
    {"stepsNotAList", R"({"steps": {"op": "engine"}})", "\"steps\" must be a list"},
    {"unknownTopMember", R"({"steps": [], "stpes": []})", "unknown member \"stpes\""},
    {"stepNotAnObject", R"({"steps": [{"op": "engine"}, "sleep"]})",
        "step 1: must be an object"},
    {"noOp", R"({"steps": [{"ms": 1}]})", "step 0: \"op\" is missing"},
    {"opNotText", R"({"steps": [{"op": 3}]})", "step 0: \"op\" must be a text"},
    {"unknownOp", R"({"steps": [{"op": "engine"}, {"op": "engine"}, {"op": "sleep", "ms": 1},
        {"op": "agnt"}]})", "step 3 (\"agnt\"): unknown op"},
    {"engineAsText", R"({"steps": [{"op": "engine"}, {"op": "engineSettings", "engine": "0"}]})",
        "step 1 (\"engineSettings\"): \"engine\" must be an integer"},
    {"valueNotText", R"({"steps": [{"op": "engine"},
        {"op": "engineSettings", "values": {"Server1.Port": 3030}}]})",
        "step 1 (\"engineSettings\"): \"values\": the value of \"Server1.Port\" must be a text"},
    {"valuesNotObject", R"({"steps": [{"op": "engine"},
        {"op": "engineSettings", "values": ["a"]}]})", "\"values\" must be an object"},
    {"defaultsNotBoolean", R"({"steps": [{"op": "engine"},
        {"op": "engineSettings", "defaults": "yes"}]})", "\"defaults\" must be true or false"},
    {"unknownEngine", R"({"steps": [{"op": "engine"}, {"op": "engineSettings", "engine": 1}]})",
        "step 1 (\"engineSettings\"): unknown engine 1"},
    {"engineBeforeItsStep", R"({"steps": [{"op": "pluginSideSettings"}, {"op": "engine"}]})",
        "step 0 (\"pluginSideSettings\"): unknown engine 0"},
    {"negativeEngine", R"({"steps": [{"op": "engine"}, {"op": "releaseEngine", "engine": -1}]})",
        "\"engine\" must be from 0"},
    {"releasedEngine", R"({"steps": [{"op": "engine"}, {"op": "releaseEngine"},
        {"op": "agent", "device": {"id": "c"}}]})",
        "step 2 (\"agent\"): engine 0 has been released"},
    {"unknownDevice", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c1"}},
        {"op": "agentSettings", "deviceId": "c9"}]})",
        "step 2 (\"agentSettings\"): unknown deviceId \"c9\""},
    {"releasedDevice", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c1"}},
        {"op": "releaseAgent", "deviceId": "c1"}, {"op": "frames", "deviceId": "c1",
        "count": 1}]})", "step 3 (\"frames\"): the agent of deviceId \"c1\" has been released"},
    {"deviceTwice", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c1"}},
        {"op": "agent", "device": {"id": "c1"}}]})", "step 2 (\"agent\"): deviceId \"c1\" already"},
    {"waitForUnknownDevice", R"({"steps": [{"op": "waitFor", "kind": "eventPacket",
        "deviceId": "c1"}]})", "step 0 (\"waitFor\"): unknown deviceId \"c1\""},
    {"deviceNotObject", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": "c1"}]})",
        "\"device\" must be an object"},
    {"deviceIdNumber", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": 1}}]})",
        "\"device\".\"id\" must be a text"},
    {"deviceUnknownMember", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c", "serial": "s"}}]})",
        "unknown member \"device\".\"serial\""},
    {"deviceIdMissing", R"({"steps": [{"op": "releaseAgent"}]})",
        "step 0 (\"releaseAgent\"): \"deviceId\" is missing"},
    {"typeIdsNotTexts", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "neededMetadataTypes", "deviceId": "c", "eventTypeIds": [1]}]})",
        "\"eventTypeIds\" must hold only texts"},
    {"typeIdsNotList", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "neededMetadataTypes", "deviceId": "c", "objectTypeIds": "o"}]})",
        "\"objectTypeIds\" must be a list of texts"},
    {"framesNoDevice", R"({"steps": [{"op": "frames", "count": 1}]})",
        "step 0 (\"frames\"): \"deviceId\" or \"deviceIds\" is missing"},
    {"framesBothDeviceForms", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c", "deviceIds": ["c"], "count": 1}]})", "not both"},
    {"framesEmptyDeviceList", R"({"steps": [{"op": "frames", "deviceIds": [], "count": 1}]})",
        "\"deviceIds\" is empty"},
    {"framesDeviceListedTwice", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceIds": ["c", "c"], "count": 1}]})", "listed twice"},
    {"framesNoCount", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c"}]})", "\"count\" is missing"},
    {"framesNegativeCount", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}}, {"op": "frames", "deviceId": "c",
        "count": -1}]})", "\"count\" must be from 0"},
    {"framesFractionalCount", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}}, {"op": "frames", "deviceId": "c",
        "count": 2.5}]})", "\"count\" must be an integer"},
    {"framesZeroFps", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c", "count": 1, "fps": 0}]})",
        "\"fps\" must be at least 0.001, not 0"},
    {"framesTooMany", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c", "count": 1000000001}]})",
        "\"count\" must be from 0 to 1000000000"},
    {"framesHugeSize", R"({"steps": [{"op": "engine"}, {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c", "count": 1, "size": 4294967296}]})",
        "\"size\" must be from 0 to 1073741824"},
    {"framesRealtimeText", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceId": "c", "count": 1, "realtime": "no"}]})",
        "\"realtime\" must be true or false"},
    {"sleepNoMs", R"({"steps": [{"op": "sleep"}]})", "step 0 (\"sleep\"): \"ms\" is missing"},
    {"sleepNegative", R"({"steps": [{"op": "sleep", "ms": -5}]})", "\"ms\" must be from 0"},
    {"waitForEndless", R"({"steps": [{"op": "waitFor", "kind": "end",
        "timeoutMs": 9223372036854775807}]})", "\"timeoutMs\" must be from 0 to 10000000000"},
    {"waitForNoKind", R"({"steps": [{"op": "waitFor", "count": 1}]})", "\"kind\" is missing"},
    {"misspeltMember", R"({"steps": [{"op": "waitFor", "kind": "end", "timeoutMS": 5}]})",
        "step 0 (\"waitFor\"): unknown member \"timeoutMS\""},
    {"memberOfAnotherOp", R"({"steps": [{"op": "engine", "engine": 0}]})",
        "step 0 (\"engine\"): unknown member \"engine\""},
    {"unloadAndReleasesInHandlers", R"({"unload": true, "steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "releaseInHandler", "handler": "agentMetadata", "deviceId": "c",
            "releaseEngine": 0},
        {"op": "releaseInHandler", "handler": "agentDiagnostic", "deviceId": "c",
            "releaseAgent": "c"}]})", nullptr},
    {"unloadNotBoolean", R"({"steps": [], "unload": 1})", "\"unload\" must be true or false"},
    {"handlerUnknown", R"({"steps": [{"op": "engine"},
        {"op": "releaseInHandler", "handler": "engine", "releaseEngine": 0}]})",
        "\"handler\" must be \"engineDiagnostic\""},
    {"handlerDropsNothing", R"({"steps": [{"op": "engine"},
        {"op": "releaseInHandler", "handler": "engineDiagnostic"}]})",
        "give \"releaseAgent\" or \"releaseEngine\", one of them"},
    {"handlerOfAReleasedAgent", R"({"steps": [{"op": "engine"},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "releaseInHandler", "handler": "engineDiagnostic", "releaseAgent": "c"},
        {"op": "releaseInHandler", "handler": "agentMetadata", "deviceId": "c",
            "releaseEngine": 0}]})",
        "step 3 (\"releaseInHandler\"): the agent of deviceId \"c\" has been released"},
    {"engineGivenToAHandlerIsReleased", R"({"steps": [{"op": "engine"},
        {"op": "releaseInHandler", "handler": "engineDiagnostic", "releaseEngine": 0},
        {"op": "releaseEngine"}]})",
        "step 2 (\"releaseEngine\"): engine 0 has been released"},
};

// The prefix "Cases" can be used again because the fixture differs; the full test names stay
// distinct.
INSTANTIATE_TEST_SUITE_P(Cases, HostScenarioCheckTest, ::testing::ValuesIn(kScenarioCases),
    [](const auto& info) { return std::string(info.param.name); });

//-------------------------------------------------------------------------------------------------
// Loading the library.

TEST(HostLoadingTest, ALibraryThatDoesNotExistEndsWithStatus1AndTheLoaderMessage)
{
    TempDir dir;
    // The scenario is sound, so the run gets past the checks and the status comes from loading.
    const HostRun run = runHost(dir, R"({"steps": [{"op": "engine"}]})", kMissingLibrary);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.stderrText;
    EXPECT_TRUE(contains(run.result.stderrText, kMissingLibrary)) << run.result.stderrText;
    // The system's English text for a missing file, passed on from the dynamic loader. It shows
    // that the loader's own reason reaches the user and not just the path.
    EXPECT_TRUE(contains(run.result.stderrText, "No such file or directory"))
        << run.result.stderrText;
    EXPECT_TRUE(run.lines.empty());
}

TEST(HostLoadingTest, AFileThatIsNotALibraryEndsWithStatus1)
{
    TempDir dir;
    // The file exists and can be read but lacks the ELF header, so the loader rejects its content.
    // This is another failure than the missing file above.
    const std::string notLibrary = dir.write("libnot.so", "this is text, not ELF\n");
    // With no steps at all the program must still load the library, otherwise this run would end
    // with status 0.
    const HostRun run = runHost(dir, R"({"steps": []})", notLibrary);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.stderrText;
    EXPECT_TRUE(contains(run.result.stderrText, "cannot load the plug-in library"))
        << run.result.stderrText;
    EXPECT_TRUE(contains(run.result.stderrText, notLibrary)) << run.result.stderrText;
}

TEST(HostLoadingTest, ALibraryWithoutTheEntryPointEndsWithStatus1)
{
    // Any shared library that is not a plug-in will do; zlib is on every machine that builds us.
    const std::string library = "/lib/x86_64-linux-gnu/libz.so.1";
    // The path is the one of Debian-style x86-64 systems. On other layouts the test is skipped,
    // since a missing file would fail for the wrong reason.
    if (access(library.c_str(), R_OK) != 0)
        GTEST_SKIP() << library << " is not on this machine";
    TempDir dir;
    const HostRun run = runHost(dir, R"({"steps": [{"op": "engine"}]})", library);
    EXPECT_EQ(run.result.exitCode, 1) << run.result.stderrText;
    // Here the library itself loads and the lookup of the entry point fails. The message has to
    // carry the symbol's name along with the loader's "undefined symbol".
    EXPECT_TRUE(contains(run.result.stderrText, "createNxPlugin")) << run.result.stderrText;
    EXPECT_TRUE(contains(run.result.stderrText, "undefined symbol")) << run.result.stderrText;
    EXPECT_TRUE(run.lines.empty());
}

//-------------------------------------------------------------------------------------------------
// Against the built plug-in.

/** Every "name" in a settings model, through "items" and "sections" at any depth. */
void collectNames(const json& node, std::vector<std::string>* names)
{
    // Ends the recursion for list entries that are not objects, such as plain texts.
    if (!node.is_object())
        return;
    // The node's own name is added before those of its children, and repeated names are kept,
    // because the caller compares the total with the number of distinct ones.
    if (node.contains("name") && node["name"].is_string())
        names->push_back(node["name"]);
    for (const char* children: {"items", "sections"})
    {
        // The contains test must come first: node is const, and operator[] on a const json object
        // with an absent key is undefined behaviour.
        if (node.contains(children) && node[children].is_array())
        {
            for (const auto& child: node[children])
                collectNames(child, names);
        }
    }
}

// The ASSERT macros need a void function and leave only this one when they fail. The calling test
// goes on, so it has to make its own size checks before it indexes the lines.
void expectWellFormedLines(const std::vector<json>& lines)
{
    // Starting from 0 also rules out a negative first time. Equal times are allowed: 0, 5, 5
    // passes, while 5, 4 fails at the second line.
    int64_t previousMs = 0;
    for (const auto& line: lines)
    {
        ASSERT_TRUE(line.contains("kind") && line["kind"].is_string()) << line;
        ASSERT_TRUE(line.contains("tMs") && line["tMs"].is_number_integer()) << line;
        EXPECT_GE(line["tMs"].get<int64_t>(), previousMs) << line;
        previousMs = line["tMs"];
    }
}

TEST(HostPluginTest, WritesTheManifestsOfPluginAndEngine)
{
    TempDir dir;
    const HostRun run = runHost(dir, R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings", "values": {"Server1.Address": "0.0.0.0"}},
        {"op": "releaseEngine", "engine": 0}
    ]})");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.stderrText;
    // The three lines are the plug-in manifest, the engine manifest and the end line; the settings
    // and release steps add none. This must be an ASSERT because the code below indexes up to 2.
    ASSERT_EQ(run.lines.size(), 3u) << run.result.stderrText;
    expectWellFormedLines(run.lines);

    const json& pluginLine = run.lines[0];
    EXPECT_EQ(pluginLine["kind"], "pluginManifest");
    // The manifest travels as a text inside the line's JSON, so it needs a second parse.
    const json pluginManifest = json::parse(pluginLine["text"].get<std::string>());
    EXPECT_EQ(pluginManifest["id"], "jov.videoa.server1");
    ASSERT_TRUE(pluginManifest["engineSettingsModel"]["items"].is_array());
    // Counts the top-level items only; settings nested in a group are not included. The count must
    // follow any change to the plug-in's model.
    EXPECT_EQ(pluginManifest["engineSettingsModel"]["items"].size(), 25u);

    const json& engineLine = run.lines[1];
    EXPECT_EQ(engineLine["kind"], "engineManifest");
    EXPECT_EQ(engineLine["engine"], 0);
    const json engineManifest = json::parse(engineLine["text"].get<std::string>());
    ASSERT_TRUE(engineManifest["eventTypes"].is_array());
    EXPECT_EQ(engineManifest["eventTypes"].size(), 21u);
    std::vector<std::string> names;
    collectNames(engineManifest["deviceAgentSettingsModel"], &names);
    const std::set<std::string> distinct(names.begin(), names.end());
    // Both counts are needed: together they prove that no setting name occurs twice. One repeated
    // name among 979 distinct ones would leave this check passing and make the next see 980.
    EXPECT_EQ(distinct.size(), 979u);
    EXPECT_EQ(names.size(), 979u);

    // The line's own time is put into the expected object, so any time is accepted but an
    // additional member is not.
    EXPECT_EQ(run.lines[2], (json{{"kind", "end"}, {"tMs", run.lines[2]["tMs"]}}));
}

TEST(HostPluginTest, WritesThePluginSideSettings)
{
    // No slot has a usable address, so no AI server is asked.
    TempDir dir;
    const HostRun run = runHost(dir, R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings", "values": {"Server1.Address": "0.0.0.0"}},
        {"op": "pluginSideSettings", "engine": 0}
    ]})");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.stderrText;
    expectWellFormedLines(run.lines);
    const auto lines = ofKind(run.lines, "pluginSideSettings");
    // Exactly one line for the one step, and the guard for taking the first element below.
    ASSERT_EQ(lines.size(), 1u);
    const json& line = lines[0];
    EXPECT_EQ(line["engine"], 0);
    ASSERT_TRUE(line["values"].is_object()) << line;
    for (const auto& [name, value]: line["values"].items())
        EXPECT_TRUE(value.is_string()) << name;
    // Covers Engine.ServeApiResult1 to Engine.ServeApiResult4.
    for (int n = 1; n <= 4; ++n)
    {
        const std::string result = "Engine.ServeApiResult" + std::to_string(n);
        // Must stop the test when the name is absent, because line is const and the next statement
        // indexes it by that name.
        ASSERT_TRUE(line["values"].contains(result)) << line;
        EXPECT_EQ(line["values"][result], "") << result;
    }
    ASSERT_TRUE(line["elapsedMs"].is_number_integer()) << line;
    // The duration varies from run to run, so only its type and sign can be checked.
    EXPECT_GE(line["elapsedMs"].get<int64_t>(), 0);
    EXPECT_EQ(run.lines.back()["kind"], "end");
}

TEST(HostPluginTest, ATimedOutWaitIsWrittenAndEndsWithStatus3)
{
    TempDir dir;
    // No agent is created, so no object packet can arrive and step 1 runs out after 20 ms. Step 2
    // waits for a line that step 0 has already caused, and must succeed at once: earlier lines
    // count too.
    const HostRun run = runHost(dir, R"({"steps": [
        {"op": "engine"},
        {"op": "waitFor", "kind": "objectPacket", "count": 1, "timeoutMs": 20},
        {"op": "waitFor", "kind": "engineManifest", "count": 1, "timeoutMs": 20}
    ]})");
    EXPECT_EQ(run.result.exitCode, 3) << run.result.stderrText;
    const auto timeouts = ofKind(run.lines, "timeout");
    // One timeout, not two, shows that the run went on after step 1 and that step 2 was satisfied.
    // The end line is still written, and the failure shows in the exit status.
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["step"], 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back()["kind"], "end");
}

TEST(HostPluginTest, AWaitForADeviceSeesThatDevicesLines)
{
    // The program counts lines per device only for the devices its waitFor steps name.
    TempDir dir;
    // Step 3 gives c2 time to deliver its manifest. Step 4 then asks for two from c2 without
    // waiting and must fail, as c2 has sent only one. If the manifest of c1 were counted as well,
    // there would be two, step 4 would pass and the status would not be 3.
    const HostRun run = runHost(dir, R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "c1"}},
        {"op": "agent", "device": {"id": "c2"}},
        {"op": "waitFor", "kind": "agentManifest", "deviceId": "c2", "count": 1,
            "timeoutMs": 10000},
        {"op": "waitFor", "kind": "agentManifest", "deviceId": "c2", "count": 2, "timeoutMs": 0}
    ]})");
    EXPECT_EQ(run.result.exitCode, 3) << run.result.stderrText;
    const auto timeouts = ofKind(run.lines, "timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["step"], 4);
}

TEST(HostPluginTest, ExportsOnlyTheEntryPointAndTheLibraryContext)
{
    // Lists the dynamic symbols that the library itself defines, leaving out those it imports.
    const RunResult result =
        test_support::runProcess({"nm", "-D", "--defined-only", PLUGIN_PATH}, kHostTimeoutMs);
    // Without this, a missing nm would show up as a confusing difference between symbol sets;
    // result.error is printed along with stderr to explain such a failure.
    ASSERT_EQ(result.exitCode, 0) << result.error << result.stderrText;
    std::set<std::string> names;
    std::istringstream lines(result.stdoutText);
    std::string text;
    while (std::getline(lines, text))
    {
        // "<value> <type> <name>[@<version>]"
        std::istringstream fields(text);
        std::string value;
        std::string type;
        std::string name;
        // Skips lines with fewer than three fields, such as empty ones.
        if (!(fields >> value >> type >> name))
            continue;
        // Cuts off a version suffix: "nxLibContext@@V1" has its first '@' at 12 and becomes
        // "nxLibContext". Without an '@', find returns npos and substr keeps the whole name.
        names.insert(name.substr(0, name.find('@')));
    }
    // Compares for equality, so a symbol that is no longer exported fails the test just as a newly
    // exported one does. A deliberate change of the exports has to be made here too.
    EXPECT_EQ(names, (std::set<std::string>{
        "createNxPlugin", "nxLibContext", "nxSdkVersion", "nxSetUnitTestOptions"}))
        << result.stdoutText;
}

} // namespace
