// The debug ini "video_analytics_plugin.ini" in the ini folder: what is read from it, what is
// refused in its place without waiting on it, and the engine capabilities it switches on. The
// plug-in reads the file once per process, so the engine's use of it runs in the VMS host, one
// process per case; the reading itself is tried on Ini objects of the test's own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nx/kit/debug.h>

#include "common/credentials.h"
#include "engine/ini.h"
#include "support/fifo.h"
#include "support/jsonl.h"
#include "support/process.h"

namespace {

using nx::vms_server_plugins::analytics::stub::Ini;
using nx::vms_server_plugins::analytics::stub::kRestCredentialsFileName;
using test_support::TempDir;

constexpr const char* kIniFileName = "video_analytics_plugin.ini";

/** Generous for a host that only creates an engine; a host blocked on a file is killed then. */
constexpr int kHostTimeoutMs = 30000;

/** Points the ini folder at a fresh directory while the test runs. */
class IniFolder: public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* previous = std::getenv("VIDEO_ANALYTICS_INI_DIR");
        m_hadPrevious = previous != nullptr;
        if (previous)
            m_previous = previous;
        setenv("VIDEO_ANALYTICS_INI_DIR", dir.path().c_str(), 1);
    }

    void TearDown() override
    {
        if (m_hadPrevious)
            setenv("VIDEO_ANALYTICS_INI_DIR", m_previous.c_str(), 1);
        else
            unsetenv("VIDEO_ANALYTICS_INI_DIR");
    }

    std::string iniPath() const { return dir.file(kIniFileName); }

    TempDir dir;

private:
    bool m_hadPrevious = false;
    std::string m_previous;
};

struct IniRead
{
    bool enableOutput;
    std::string needUncompressedVideoFrames;
    bool deviceDependent;
    int crashDeviceAgentOnFrameN;
    std::string debugText; //< what the reading wrote to the debug stream
};

/** Reads the ini folder's file as the plug-in's Ini does, with the debug stream captured. */
IniRead readIni()
{
    std::ostringstream debug;
    nx::kit::debug::setStream(&debug);
    IniRead result;
    {
        const Ini ini;
        result = {ini.enableOutput, ini.needUncompressedVideoFrames, ini.deviceDependent,
            ini.crashDeviceAgentOnFrameN, ""};
    }
    nx::kit::debug::setStream(nullptr);
    result.debugText = debug.str();
    return result;
}

const std::string kAllSet = "enableOutput=true\nneedUncompressedVideoFrames=rgb\n"
    "deviceDependent=1\ncrashDeviceAgentOnFrameN=7\n";

/** kAllSet padded with a comment to exactly size bytes. */
std::string allSetOfSize(size_t size)
{
    std::string text = kAllSet + "#";
    text += std::string(size - text.size() - 1, 'x');
    return text + "\n";
}

} // namespace

TEST_F(IniFolder, OnlyARegularFileOfBoundedSizeIsRead)
{
    enum class Put { nothing, text, fifo, directory };
    struct Case
    {
        const char* what;
        Put put;
        std::string text;
        const char* refusal; //< nullptr: the file is read and nothing is written
    };
    const Case cases[] = {
        {"no file", Put::nothing, "", nullptr},
        {"a regular file", Put::text, kAllSet, nullptr},
        {"a file of exactly 64 KiB", Put::text, allSetOfSize(64 * 1024), nullptr},
        {"a file one byte larger", Put::text, allSetOfSize(64 * 1024 + 1),
            " is larger than 65536 bytes; ignored\n"},
        {"a FIFO", Put::fifo, "", " is not a regular file; ignored\n"},
        {"a directory", Put::directory, "", " is not a regular file; ignored\n"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        unlink(iniPath().c_str());
        rmdir(iniPath().c_str());
        if (c.put == Put::text)
            dir.write(kIniFileName, c.text);
        if (c.put == Put::fifo)
        {
            ASSERT_EQ(mkfifo(iniPath().c_str(), 0600), 0);
        }
        if (c.put == Put::directory)
        {
            ASSERT_EQ(mkdir(iniPath().c_str(), 0700), 0);
        }

        std::optional<test_support::FifoRescue> rescue;
        if (c.put == Put::fifo)
            rescue.emplace(iniPath());
        const IniRead read = readIni();
        if (rescue)
        {
            EXPECT_FALSE(rescue->finish()) << "the reading blocked on the FIFO";
        }

        const bool readsAll = c.put == Put::text && !c.refusal;
        EXPECT_EQ(read.enableOutput, readsAll);
        EXPECT_EQ(read.needUncompressedVideoFrames, readsAll ? "rgb" : "");
        EXPECT_EQ(read.deviceDependent, readsAll);
        EXPECT_EQ(read.crashDeviceAgentOnFrameN, readsAll ? 7 : -1);
        EXPECT_EQ(read.debugText, c.refusal ? "ini file " + iniPath() + c.refusal : "");
    }
}

//-------------------------------------------------------------------------------------------------
// The engine in the VMS host

namespace {

struct HostRun
{
    test_support::RunResult result;
    std::string capabilities; //< of the engine manifest; "<none>" when the host wrote none
};

/** Creates one engine in a fresh host process whose ini folder is dir. */
HostRun runEngineInHost(const TempDir& dir)
{
    const TempDir work;
    const std::string scenario = work.write("scenario.json",
        R"({"steps": [{"op": "engine"}, {"op": "engineSettings", "values": {"Server1.Address": "0.0.0.0"}}]})");
    const std::string out = work.file("out.jsonl");
    HostRun run;
    run.result = test_support::runProcess(
        {VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", scenario, "--out", out},
        kHostTimeoutMs, work.path(), {{"VIDEO_ANALYTICS_INI_DIR", dir.path()}});
    run.capabilities = "<none>";
    if (access(out.c_str(), F_OK) != 0)
        return run;
    const auto manifests = test_support::ofKind(test_support::readJsonLines(out), "engineManifest");
    if (manifests.size() == 1 && manifests[0].contains("text"))
    {
        const auto manifest = nlohmann::json::parse(
            manifests[0]["text"].get<std::string>(), nullptr, /*allow_exceptions*/ false);
        if (manifest.is_object() && manifest.contains("capabilities"))
            run.capabilities = manifest["capabilities"];
    }
    return run;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(IniInTheHost, CapabilitiesFollowTheIniFile)
{
    struct Case
    {
        const char* ini; //< nullptr: no ini file
        const char* capabilities;
        const char* invalidPixelFormat; //< reported as invalid, or nullptr
    };
    const Case cases[] = {
        {nullptr, "", nullptr},
        {"deviceDependent=true\n", "deviceDependent", nullptr},
        {"deviceDependent=false\n", "", nullptr},
        {"needUncompressedVideoFrames=yuv420\n", "needUncompressedVideoFrames_yuv420", nullptr},
        // "deviceDependent" comes first, whatever the order of the file.
        {"needUncompressedVideoFrames=bgr\ndeviceDependent=1\n",
            "deviceDependent|needUncompressedVideoFrames_bgr", nullptr},
        {"needUncompressedVideoFrames=nv12\n", "", "nv12"},
        // Pixel-format names are compared exactly.
        {"deviceDependent=true\nneedUncompressedVideoFrames=YUV420\n", "deviceDependent", "YUV420"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.ini ? c.ini : "no ini file");
        const TempDir dir;
        if (c.ini)
            dir.write(kIniFileName, c.ini);
        const HostRun run = runEngineInHost(dir);
        ASSERT_EQ(run.result.exitCode, 0) << run.result.stderrText;
        EXPECT_EQ(run.capabilities, c.capabilities);
        EXPECT_NE(run.result.stdoutText.find(std::string("m_capabilities:") + c.capabilities + "\n"),
            std::string::npos) << run.result.stdoutText;

        const std::string invalidLine = "ERROR: Invalid value of needUncompressedVideoFrames in ";
        if (c.invalidPixelFormat)
        {
            EXPECT_EQ(occurrences(run.result.stderrText, invalidLine + dir.file(kIniFileName)
                + ": [" + c.invalidPixelFormat + "]."), 1u) << run.result.stderrText;
        }
        else
        {
            EXPECT_EQ(occurrences(run.result.stderrText, invalidLine), 0u) << run.result.stderrText;
        }
    }
}

TEST(IniInTheHost, FifosInPlaceOfTheIniAndCredentialsFilesDoNotHoldTheEngine)
{
    // Nobody writes into the FIFOs: an engine that opened either of them blocking would never be
    // created, and the host would be killed at its time limit.
    const TempDir dir;
    const std::string ini = dir.file(kIniFileName);
    const std::string credentials = dir.file(kRestCredentialsFileName);
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(credentials.c_str(), 0600), 0);

    const HostRun run = runEngineInHost(dir);
    ASSERT_FALSE(run.result.timedOut) << "the engine blocked on a FIFO";
    EXPECT_EQ(run.result.exitCode, 0) << run.result.stderrText;
    EXPECT_EQ(run.capabilities, "");
    const std::string all = run.result.stdoutText + run.result.stderrText;
    EXPECT_EQ(occurrences(all, "ini file " + ini + " is not a regular file; ignored\n"), 1u) << all;
    EXPECT_EQ(occurrences(all,
        "credentials file " + credentials + " is not a regular file; ignored\n"), 1u) << all;
}
