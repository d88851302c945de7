// What the plug-in writes out, end to end: the built plug-in inside the real vms_host beside the
// simulated AI server, and the host's standard output, standard error and lines read whole. Its
// debug lines stay short however large the bodies it sends, a server's address reaches it in
// every form the VMS user may type, and no credentials typed into an address are ever written.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/jsonl.h"
#include "../support/process.h"
#include "../support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::ofKind;
using test_support::RunResult;
using test_support::TempDir;

constexpr int kHostLimitMs = 90000;

/** The longest debug line the plug-in may write, its newline not counted. */
constexpr size_t kLongestDebugLine = 4094;

struct HostRun
{
    RunResult result;
    std::vector<json> lines;
    std::string outText;
};

/** vms_host with its own working directory (no ini, no credentials file) and the steps. */
HostRun runHost(const json& steps)
{
    TempDir dir;
    const std::string scenario = dir.write("scenario.json", json{{"steps", steps}}.dump());
    const std::string out = dir.file("out.jsonl");
    ChildProcess host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out",
        out}, dir.path(), {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}});
    HostRun run;
    run.result = host.wait(kHostLimitMs);
    if (access(out.c_str(), F_OK) == 0)
    {
        run.outText = test_support::readTextFile(out);
        run.lines = test_support::readJsonLines(out);
    }
    return run;
}

json engineSteps(const std::string& address, const AiServerSim& sim)
{
    return json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"values", {{"Server1.Address", address},
            {"Server1.Port", std::to_string(sim.streamPort())},
            {"Engine.Showerrormessage", "true"}}}},
    });
}

void addCamera(json& steps, const std::string& deviceId, const std::string& url = "")
{
    steps.push_back({{"op", "agent"},
        {"device", {{"id", deviceId}, {"name", "Camera " + deviceId}, {"url", url}}}});
    steps.push_back({{"op", "agentSettings"}, {"deviceId", deviceId}, {"values", json::object()}});
}

struct LineFigures
{
    size_t longest = 0;
    size_t bytes = 0;
};

LineFigures figuresOf(const std::string& text)
{
    LineFigures figures;
    figures.bytes = text.size();
    size_t begin = 0;
    while (begin < text.size())
    {
        const size_t end = std::min(text.find('\n', begin), text.size());
        figures.longest = std::max(figures.longest, end - begin);
        begin = end + 1;
    }
    return figures;
}

//-------------------------------------------------------------------------------------------------

TEST(OutputE2e, ChannelDocumentsOfAMegabytePutAgainAndAgainKeepEveryDebugLineShort)
{
    // Four cameras whose channel documents hold a megabyte each (their "/api.json" stays below
    // what makes a document large); every PUT of one fails, so every run sends its document
    // again, and each open command is answered by a burst of "opened" answers, each of which
    // asks for a run.
    constexpr size_t kDocumentBytes = 1000000;
    constexpr int kCameras = 4;
    AiServerSim sim;
    for (int channel = 0; channel < kCameras; ++channel)
    {
        const std::string path = "/api/channels/" + std::to_string(channel);
        json document = sim.call("GET", path).body;
        ASSERT_TRUE(document.is_object()) << path;
        document["notes"] = std::string(kDocumentBytes, 'n');
        ASSERT_EQ(sim.call("PUT", path, document).status, 200) << path;
    }
    sim.addFault({{"path", "/api/channels/*"}, {"method", "PUT"}, {"status", 500}});
    sim.setOpenReply({{"mode", "success"}, {"repeat", 20}});

    json steps = engineSteps("127.0.0.1", sim);
    std::vector<std::string> devices;
    for (int i = 0; i < kCameras; ++i)
    {
        devices.push_back("big" + std::to_string(i));
        addCamera(steps, devices.back());
    }
    // Ten seconds of frames: what the plug-in prints meanwhile is measured.
    steps.push_back({{"op", "frames"}, {"deviceIds", devices}, {"count", 250}, {"fps", 25},
        {"size", 2000}});
    const HostRun run = runHost(steps);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.stderrText.substr(0, 2000);

    const std::string& out = run.result.stdoutText;
    const LineFigures stdoutFigures = figuresOf(out);
    const LineFigures stderrFigures = figuresOf(run.result.stderrText);
    // A document of megabytes is shown cut, with its length: count the cut bodies that long.
    size_t puts = 0;
    for (size_t at = out.find("posthttpjson:json "); at != std::string::npos;
        at = out.find("posthttpjson:json ", at + 1))
    {
        ++puts;
    }
    size_t cutPuts = 0;
    for (size_t at = out.find("... ("); at != std::string::npos; at = out.find("... (", at + 1))
    {
        const size_t length = strtoull(out.c_str() + at + 5, nullptr, 10);
        if (length > kDocumentBytes && out.compare(at + 5 + std::to_string(length).size(), 7,
            " bytes)") == 0)
        {
            ++cutPuts;
        }
    }
    printf("[ output ] %zu PUTs of channel documents, %zu texts of a megabyte or more shown cut: "
        "standard output %zu bytes, longest line %zu bytes; standard error %zu bytes, longest "
        "line %zu bytes\n",
        puts, cutPuts, stdoutFigures.bytes, stdoutFigures.longest, stderrFigures.bytes,
        stderrFigures.longest);

    EXPECT_GE(puts, (size_t) kCameras) << "every camera sent its channel document";
    EXPECT_GE(cutPuts, puts) << "each was shown cut";
    EXPECT_LE(stdoutFigures.longest, kLongestDebugLine);
    EXPECT_LE(stderrFigures.longest, kLongestDebugLine);
    EXPECT_LE(stdoutFigures.bytes + stderrFigures.bytes, 20u * 1000 * 1000);
}

//-------------------------------------------------------------------------------------------------

struct TypedAddress
{
    const char* name;
    const char* address;
};

void PrintTo(const TypedAddress& typed, std::ostream* os) { *os << typed.address; }

class OutputE2eIpv6Test: public testing::TestWithParam<TypedAddress> {};

TEST_P(OutputE2eIpv6Test, AServerAtTheIpv6LoopbackShowsOnTheSettingsPageAndStreams)
{
    AiServerSim sim({"--listen", "::1", "--metadata-per-frame", "generated"});
    json steps = engineSteps(GetParam().address, sim);
    addCamera(steps, "v6cam");
    steps.push_back({{"op", "neededMetadataTypes"}, {"deviceId", "v6cam"},
        {"objectTypeIds", {"jov.videoa.person", "jov.videoa.car"}}});
    steps.push_back({{"op", "frames"}, {"deviceId", "v6cam"}, {"count", 250}, {"fps", 25},
        {"background", true}});
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", "v6cam"},
        {"count", 3}, {"timeoutMs", 30000}});
    // By now the stream's "opened" answer has given the engine the server's web port.
    steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});
    steps.push_back({{"op", "releaseAgent"}, {"deviceId", "v6cam"}});
    const HostRun run = runHost(steps);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.stdoutText.substr(0, 4000);

    EXPECT_GE(ofKind(run.lines, "objectPacket", "v6cam").size(), 3u) << "it streams";
    const auto settings = ofKind(run.lines, "pluginSideSettings");
    ASSERT_EQ(settings.size(), 1u);
    const json& values = settings[0]["values"];
    EXPECT_EQ(values.value("Server1.PackageVersion", "(none)"), "2.1.0") << values.dump();
    EXPECT_EQ(json::parse(values.value("Server1.ServerState", "{}")),
        json({{"channels", 4}})) << values.dump();
    EXPECT_EQ(values.value("Server1.AssignedChannels", ""), "1");

    // The configuration run reached the server's REST interface over IPv6 too: it sent the
    // camera's channel document, which only the run does.
    bool runSent = false;
    for (const auto& r: sim.requests())
    {
        runSent |= r.value("method", "") == "PUT"
            && r.value("path", "").rfind("/api/channels/", 0) == 0;
    }
    EXPECT_TRUE(runSent) << sim.requests().dump();
}

const TypedAddress kTypedAddresses[] = {
    {"bare", "::1"},
    {"inBrackets", "[::1]"},
};

INSTANTIATE_TEST_SUITE_P(Forms, OutputE2eIpv6Test, testing::ValuesIn(kTypedAddresses),
    [](const testing::TestParamInfo<TypedAddress>& info) { return std::string(info.param.name); });

//-------------------------------------------------------------------------------------------------

TEST(OutputE2e, CredentialsTypedIntoAnAddressAreNeverWrittenOut)
{
    // The stream connection cannot resolve such an address, so the server is reported
    // unreachable; the probe asks its REST interface at the default web port.
    const std::string password = "s3cretTyped";
    const std::string cameraPassword = "camS3cret";
    AiServerSim sim;
    json steps = engineSteps("admin:" + password + "@127.0.0.1", sim);
    addCamera(steps, "credcam", "rtsp://viewer:" + cameraPassword + "@127.0.0.1:554/live");
    steps.push_back({{"op", "pluginSideSettings"}, {"engine", 0}});
    steps.push_back({{"op", "waitFor"}, {"kind", "diagnostic"}, {"count", 1},
        {"timeoutMs", 30000}});
    steps.push_back({{"op", "releaseAgent"}, {"deviceId", "credcam"}});
    const HostRun run = runHost(steps);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.stdoutText.substr(0, 4000);

    EXPECT_EQ(ofKind(run.lines, "pluginSideSettings").size(), 1u);
    EXPECT_NE(run.result.stdoutText.find("http://***@127.0.0.1:8080"), std::string::npos)
        << "the probe's REST base is shown, masked";
    const auto diagnostics = ofKind(run.lines, "diagnostic");
    ASSERT_GE(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0].value("caption", ""), "One or more server cannot be connected");
    EXPECT_NE(diagnostics[0].value("description", "").find(
        "***@127.0.0.1:" + std::to_string(sim.streamPort())), std::string::npos)
        << diagnostics[0];
    EXPECT_NE(run.result.stdoutText.find("***@127.0.0.1"), std::string::npos)
        << "the address is still shown, masked";

    const std::pair<const char*, const std::string*> outputs[] = {
        {"standard output", &run.result.stdoutText},
        {"standard error", &run.result.stderrText},
        {"host lines", &run.outText},
    };
    for (const auto& [name, text]: outputs)
    {
        for (const std::string& secret: {password, cameraPassword})
        {
            const size_t at = text->find(secret);
            EXPECT_EQ(at, std::string::npos) << secret << " in the " << name << ": "
                << (at == std::string::npos ? "" : text->substr(at < 200 ? 0 : at - 200, 400));
        }
    }
}

} // namespace
