// The host's parts, run inside the test process: the scenario runner against a small plug-in made
// from the SDK's ready-made classes (so that agents, frames and metadata packets can be driven
// before and beside the real plug-in), the output writer, the settings-model defaults, and the
// lines written for packets. The host's sources are compiled into this file; main.cpp (command
// line and library loading) is tested through the real program in host_test.cpp.

#include "../../tools/vms_host/host.cpp"
#include "../../tools/vms_host/host_objects.cpp"
#include "../../tools/vms_host/output.cpp"
#include "../../tools/vms_host/scenario.cpp"
#include "../../tools/vms_host/settings_model.cpp"

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nx/sdk/analytics/helpers.h>
#include <nx/sdk/analytics/metadata.h>

#include "support/jsonl.h"
#include "support/process.h"

namespace {

using nlohmann::json;
using namespace nx::sdk;
using namespace nx::sdk::analytics;
using test_support::TempDir;
using vms_host::DeviceDescription;

//-------------------------------------------------------------------------------------------------
// A plug-in that records what the host hands it and answers every frame with metadata.

struct FrameRecord
{
    // Filled by FakeAgent during the push, so that tests can check a frame after its packet is
    // gone. The values are copies; nothing here points into the packet.
    int64_t timestampUs = 0;
    int size = 0;
    int flags = 0;
    std::string codec;
    int width = 0;
    int height = 0;
    // The thread that made the push, taken inside the agent. Tests compare it to tell which thread
    // fed which device.
    std::thread::id thread;
    // Stays -1 for an empty frame, which keeps "no data" apart from a first byte of 0.
    int firstByte = -1;
    // True when each byte is one more than the byte before it, modulo 256, counted from firstByte.
    // An empty frame holds the pattern trivially.
    bool patternHolds = false;
};

// What the fake plug-in, its engines and its agents saw, kept outside them because they are
// destroyed before the tests look. The fakes write under the mutex, since frames arrive on several
// threads; the test bodies read without it, which works because they look after the host has
// finished.
struct Recorder
{
    std::mutex mutex;
    std::string homeDir;
    std::string serverSdkVersion;
    int engineCreations = 0;
    // Compared with engineCreations before that counter goes up, so -1 matches no creation. A test
    // sets it in its body, after SetUp has reset the recorder and before the scenario runs.
    int failingEngineCreation = -1; //< The creation (0-based) that is refused.
    // One entry per call, in call order and across all engines, unlike agentSettings, where a
    // later call for the same device replaces the earlier one.
    std::vector<std::map<std::string, std::string>> engineSettings;
    std::map<std::string, DeviceDescription> devices;
    std::map<std::string, std::map<std::string, std::string>> agentSettings;
    std::map<std::string, std::vector<std::string>> neededEventTypes;
    std::map<std::string, std::vector<std::string>> neededObjectTypes;
    std::map<std::string, bool> neededEmpty;
    // Keyed by device id, in order of arrival. FakeAgent takes the size of its list as the index
    // of the next frame, so a second agent with the same id would go on counting where the first
    // one stopped.
    std::map<std::string, std::vector<FrameRecord>> frames;
    // The number of frames an agent had received when its destructor ran. It shows whether an
    // agent went away while frames were still on their way.
    std::map<std::string, size_t> framesAtDestruction;
    // Labels such as "agent cam1", "engine 0" and "plugin", appended by the destructors, so the
    // order of the list is the order of destruction.
    std::vector<std::string> destroyed;
    // Fakes created and not yet destroyed. It is atomic because the constructors raise it without
    // taking the mutex.
    std::atomic<int> live{0};

    // The recorder lives as long as the process, so whatever one test leaves behind would show up
    // in the next. Call it only while no fake object is alive: a destructor running afterwards
    // would take live below zero and add a stray label to destroyed.
    void reset()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        homeDir.clear();
        serverSdkVersion.clear();
        engineCreations = 0;
        failingEngineCreation = -1;
        engineSettings.clear();
        devices.clear();
        agentSettings.clear();
        neededEventTypes.clear();
        neededObjectTypes.clear();
        neededEmpty.clear();
        frames.clear();
        framesAtDestruction.clear();
        destroyed.clear();
        live = 0;
    }
};

// A function-local static is built on first use, and the language makes that first use safe
// against several threads at once.
Recorder& recorder()
{
    static Recorder instance;
    return instance;
}

// A null list gives an empty vector. The texts are copied into strings, so the result stays valid
// after the list is released.
std::vector<std::string> toVector(const IStringList* list)
{
    std::vector<std::string> result;
    for (int i = 0; list && i < list->count(); ++i)
        result.push_back(list->at(i));
    return result;
}

// Holds one case for each place a default can be found: directly in items, inside a group that has
// no name itself, and inside a section. The expected engine settings in the first test list these
// defaults one by one, so both must change together.
constexpr const char* kFakePluginManifest = R"({
    "id": "test.fake",
    "engineSettingsModel": {
        "type": "Settings",
        "items": [
            {"type": "TextField", "name": "Server1.Address", "defaultValue": "127.0.0.1"},
            {"type": "SpinBox", "name": "Server1.Port", "defaultValue": 3030},
            {"type": "CheckBox", "name": "Engine.Showerrormessage", "defaultValue": false},
            {"type": "GroupBox", "caption": "group", "items": [
                {"type": "TextField", "name": "nested", "defaultValue": ""}
            ]}
        ],
        "sections": [
            {"type": "Section", "caption": "s", "items": [
                {"type": "TextField", "name": "inSection", "defaultValue": "s"}
            ]}
        ]
    }
})";

// The device-agent model adds the harder cases: a section within a section, a default that is a
// JSON object, a negative number, an item without a default, and quotes inside a text. The tests
// compare the manifest line with this literal character by character, so even its white space
// counts.
constexpr const char* kFakeEngineManifest = R"({
    "eventTypes": [{"id": "test.event", "name": "Event"}],
    "deviceAgentSettingsModel": {
        "type": "Settings",
        "items": [
            {"type": "GroupBox", "caption": "notice", "items": []},
            {"type": "ComboBox", "name": "va.server.selected", "defaultValue": "Auto",
                "range": ["Auto", "Server 1"]},
            {"type": "PolygonFigure", "name": "va.Polygon1", "caption": "Name",
                "defaultValue": {"label": "VA Area 1", "points": [], "color": "#e040fb"}}
        ],
        "sections": [
            {"type": "Section", "caption": "outer", "sections": [
                {"type": "Section", "caption": "inner", "items": [
                    {"type": "GroupBox", "caption": "g", "items": [
                        {"type": "DoubleSpinBox", "name": "va.double", "defaultValue": 4.5},
                        {"type": "SpinBox", "name": "va.negative", "defaultValue": -7},
                        {"type": "CheckBox", "name": "va.flag", "defaultValue": true}
                    ]}
                ]}
            ]},
            {"type": "Section", "caption": "texts", "items": [
                {"type": "TextField", "name": "va.noDefault"},
                {"type": "TextField", "name": "va.text", "defaultValue": "a \"quoted\" text"}
            ]}
        ]
    },
    "preferredStream": "secondary"
})";

/** The track id of frame i: bytes i, 1, 2, ..., 15. */
Uuid frameTrackId(int64_t frameIndex)
{
    std::array<uint8_t, Uuid::kSize> bytes{};
    for (int k = 0; k < Uuid::kSize; ++k)
        bytes[k] = (uint8_t) k;
    // Overwrites the 0 that the loop put there. The cast keeps the low eight bits, so frames 0 and
    // 256 share a track id, while frame 1 gives 01 01 02 03 and so on up to 0f.
    bytes[0] = (uint8_t) frameIndex;
    return Uuid(bytes);
}

// Values such as 0.1F have no exact binary form, so a writer that drops digits shows up when the
// tests compare the numbers read back.
const Rect kBox{0.1F, 0.2F, 0.30000001F, 1.0F / 3};

// Stands in for a real device agent. Each pushed frame is recorded first and then answered at
// once, on the pushing thread, with one object packet; the first frame also brings an event packet
// and a diagnostic event.
class FakeAgent: public ConsumingDeviceAgent
{
public:
    // The id is copied into m_id, which is the key for everything this agent records. It must not
    // be a bare pointer, since it is still needed in the destructor.
    FakeAgent(const IDeviceInfo* info): ConsumingDeviceAgent(info, false), m_id(info->id())
    {
        ++recorder().live;
    }

    ~FakeAgent() override
    {
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().destroyed.push_back("agent " + m_id);
        // Indexing creates an empty list for an agent that never got a frame, so the number
        // recorded for it is 0.
        recorder().framesAtDestruction[m_id] = recorder().frames[m_id].size();
        --recorder().live;
    }

protected:
    std::string manifestString() const override { return R"({"capabilities":""})"; }

    Result<const ISettingsResponse*> settingsReceived() override
    {
        // Taking the lock here means that currentSettings() is copied into the recorder before a
        // test or another thread can see a half-written map.
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().agentSettings[m_id] = currentSettings();
        // An empty result reports success without a settings response.
        return {};
    }

    void doSetNeededMetadataTypes(Result<void>*, const IMetadataTypes* types) override
    {
        // Both lists are held in smart pointers until the end of the call, so they are alive while
        // toVector copies them and are released on return.
        const Ptr<const IStringList> events(types->eventTypeIds());
        const Ptr<const IStringList> objects(types->objectTypeIds());
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().neededEventTypes[m_id] = toVector(events.get());
        recorder().neededObjectTypes[m_id] = toVector(objects.get());
        // Kept beside the two lists because isEmpty() is an answer of its own from the host's
        // object, and could disagree with the lists.
        recorder().neededEmpty[m_id] = types->isEmpty();
    }

    bool pushCompressedVideoFrame(const ICompressedVideoPacket* packet) override
    {
        FrameRecord frame;
        frame.timestampUs = packet->timestampUs();
        frame.size = packet->dataSize();
        frame.flags = packet->flags();
        frame.codec = packet->codec();
        frame.width = packet->width();
        frame.height = packet->height();
        frame.thread = std::this_thread::get_id();
        const auto* data = reinterpret_cast<const uint8_t*>(packet->data());
        // The size is tested first because an empty frame has no byte to read.
        frame.firstByte = frame.size > 0 ? data[0] : -1;
        frame.patternHolds = true;
        for (int j = 0; j < frame.size; ++j)
        {
            // With a first byte of 4, byte 251 must be 255 and byte 252 must be 0 again. The cast
            // makes the comparison one between values from 0 to 255.
            if (data[j] != (uint8_t) ((frame.firstByte + j) % 256))
                frame.patternHolds = false;
        }
        // The index is the length of the list before the push, read and extended under one lock.
        // The lock ends with the block, before any packet is pushed: the mutex is not recursive,
        // so calling out to the host while holding it could deadlock if the call led back to the
        // recorder.
        int64_t index = 0;
        {
            const std::lock_guard<std::mutex> lock(recorder().mutex);
            auto& frames = recorder().frames[m_id];
            index = (int64_t) frames.size();
            frames.push_back(frame);
        }

        auto objects = makePtr<ObjectMetadataPacket>();
        objects->setTimestampUs(frame.timestampUs);
        // A fixed length that does not follow the frame rate. The test that pushes at 10 frames
        // per second still expects 40000.
        objects->setDurationUs(40000);
        // Two objects per packet let the tests see that items keep their order. Both carry the
        // same track id, because it depends on the frame alone.
        for (const char* typeId: {"test.person", "test.car"})
        {
            auto object = makePtr<ObjectMetadata>();
            object->setTypeId(typeId);
            object->setTrackId(frameTrackId(index));
            object->setBoundingBox(kBox);
            object->addAttribute(makePtr<Attribute>(IAttribute::Type::string, "Color", "Red"));
            // 0.75 can be stored exactly in a float, so the tests can compare it directly. The
            // other two attributes pass no confidence and are expected to come out as 1.0.
            object->addAttribute(
                makePtr<Attribute>(IAttribute::Type::number, "Speed", "12.5", 0.75F));
            object->addAttribute(makePtr<Attribute>(IAttribute::Type::boolean, "Moving", "true"));
            objects->addItem(std::move(object));
        }
        // releasePtr() gives this function's reference away and leaves the pointer empty, so the
        // packet must not be touched after this line.
        pushMetadataPacket(objects.releasePtr());

        // One event and one diagnostic per device, however many frames follow. Tests rely on that:
        // a wait for a single eventPacket of cam2 succeeds after one frame, and five frames still
        // give exactly one event line.
        if (index == 0)
        {
            auto events = makePtr<EventMetadataPacket>();
            events->setTimestampUs(frame.timestampUs);
            events->setDurationUs(0);
            // No track id is set, so the event line is expected to show 32 zeros for it.
            auto event = makePtr<EventMetadata>();
            event->setTypeId("test.event");
            event->setCaption("Intrusion");
            event->setDescription("in area 1");
            event->setIsActive(true);
            events->addItem(std::move(event));
            pushMetadataPacket(events.releasePtr());
            pushPluginDiagnosticEvent(IPluginDiagnosticEvent::Level::error, "agent caption",
                "agent description");
        }
        return true;
    }

private:
    const std::string m_id;
};

// The number is the position in the order of creation, counted from 0. It appears in the
// destruction labels, and the tests compare it with the engine number the host writes into its
// lines.
class FakeEngine: public Engine
{
public:
    explicit FakeEngine(int number): Engine(false), m_number(number) { ++recorder().live; }

    ~FakeEngine() override
    {
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().destroyed.push_back("engine " + std::to_string(m_number));
        --recorder().live;
    }

protected:
    std::string manifestString() const override { return kFakeEngineManifest; }

    Result<const ISettingsResponse*> settingsReceived() override
    {
        {
            // The inner block releases the mutex before the diagnostic event is pushed, for the
            // same reason as in the agent's frame handling.
            const std::lock_guard<std::mutex> lock(recorder().mutex);
            recorder().engineSettings.push_back(currentSettings());
        }
        // Gives the tests an engine-level diagnostic on demand: one for each engineSettings step
        // that reaches an engine. Scenarios without such a step see diagnostics from agents alone.
        pushPluginDiagnosticEvent(
            IPluginDiagnosticEvent::Level::warning, "engine caption", "engine description");
        return {};
    }

    void getPluginSideSettings(Result<const ISettingsResponse*>* outResult) const override
    {
        // One of the two values is empty on purpose, so that the test can tell a value kept as
        // empty text from one that was dropped.
        auto response = makePtr<SettingsResponse>();
        response->setValue("Server1.PackageVersion", "1.2.3");
        response->setValue("Engine.ServeApiResult1", "");
        *outResult = response.releasePtr();
    }

    void doObtainDeviceAgent(Result<IDeviceAgent*>* outResult, const IDeviceInfo* info) override
    {
        {
            const std::lock_guard<std::mutex> lock(recorder().mutex);
            // The members are filled by position, and all of them are texts, so swapping two would
            // still compile and put, say, the model into the vendor. The device is recorded before
            // the refusal below, so refused devices appear here too.
            recorder().devices[info->id()] = DeviceDescription{info->id(), info->name(),
                info->vendor(), info->model(), info->firmware(), info->url(), info->login(),
                info->password()};
        }
        // Making a string compares the characters instead of the pointers. This id is how a
        // scenario asks for a failed agent step; a refused device gets no FakeAgent, so neither
        // live nor destroyed changes for it.
        if (std::string(info->id()) == "refuse")
        {
            *outResult = error(ErrorCode::otherError, "refused on purpose");
            return;
        }
        *outResult = new FakeAgent(info);
    }

private:
    const int m_number;
};

// The root of the fake objects. It is expected to be the last label in destroyed, because the host
// lets go of agents and engines first.
class FakePlugin: public Plugin
{
public:
    FakePlugin() { ++recorder().live; }

    ~FakePlugin() override
    {
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().destroyed.push_back("plugin");
        --recorder().live;
    }

protected:
    std::string manifestString() const override { return kFakePluginManifest; }

    Result<IEngine*> doObtainEngine() override
    {
        // The provider may be null, so each question to it is guarded. "(none)" is recorded when
        // there is no answer, which a test can tell from an empty text.
        const auto provider = utilityProvider();
        const Ptr<IString> homeDir(provider ? provider->homeDir() : nullptr);
        const Ptr<IString> version(provider ? provider->serverSdkVersion() : nullptr);
        const std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().homeDir = homeDir ? homeDir->str() : "(none)";
        recorder().serverSdkVersion = version ? version->str() : "(none)";
        // The number is used up even when the creation is then refused. With failingEngineCreation
        // at 1, three attempts give engine 0, an error and engine 2, which matches the numbering
        // expected from the host.
        const int number = recorder().engineCreations++;
        if (number == recorder().failingEngineCreation)
            return error(ErrorCode::internalError, "no engine on purpose");
        return new FakeEngine(number);
    }
};

// The entry function handed to Host::start(). The new plug-in belongs to whoever calls it; a host
// that failed to release it would leave live above zero and "plugin" missing from destroyed.
IPlugin* createFakePlugin()
{
    return new FakePlugin();
}

//-------------------------------------------------------------------------------------------------

struct ScenarioRun
{
    // Replaced by what Host::finish() returns. The tests expect 0 for a finished run, even one
    // with error lines, and 3 when a wait has timed out; -1 means that finish() was never reached.
    int status = -1;
    std::vector<json> lines;
};

/** Runs the scenario in this process against the fake plug-in. */
ScenarioRun runScenario(const std::string& scenario)
{
    // Declared outside the inner block so that the directory still exists when the file is read
    // back at the end.
    TempDir dir;
    const auto steps = vms_host::parseScenario(scenario);
    ScenarioRun run;
    {
        // The output is created before the host that gets a reference to it. Locals are destroyed
        // in reverse order, so the host goes first and cannot write to an output that is gone.
        vms_host::Output output(vms_host::Output::Clock::now());
        std::string error;
        // EXPECT and not ASSERT, because the fatal macros return without a value and this function
        // has to return a ScenarioRun.
        EXPECT_TRUE(output.open(dir.file("out.jsonl"), &error)) << error;
        vms_host::Host host(output, "/plugins/fake");
        EXPECT_TRUE(host.start(&createFakePlugin));
        for (const auto& step: steps)
            host.runStep(step);
        // finish() comes before close() because it still produces lines, among them "end", and a
        // line written after close() is dropped.
        run.status = host.finish();
        output.close();
    }
    // Read after the block, when both host and output have been destroyed and no thread of the
    // host can add to the file any more.
    run.lines = test_support::readJsonLines(dir.file("out.jsonl"));
    return run;
}

class HostRunnerTest: public ::testing::Test
{
protected:
    // Runs before each test body, so a body can set failingEngineCreation without the reset
    // undoing it.
    void SetUp() override { recorder().reset(); }
};

using test_support::ofKind;

TEST_F(HostRunnerTest, DrivesEngineAndAgentThroughTheirInterfaces)
{
    // The values replace one default, Server1.Address, and add "extra", which the model does not
    // know. The expected map therefore shows both that a value wins over its default and that
    // unknown names are passed on.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings", "values": {"Server1.Address": "10.0.0.1", "extra": "x"}},
        {"op": "agent", "engine": 0, "device": {"id": "cam1", "name": "Gate", "vendor": "V",
            "model": "M", "firmware": "1.0", "url": "rtsp://cam1"}},
        {"op": "agentSettings", "deviceId": "cam1", "values": {"va.flag": "false"}},
        {"op": "neededMetadataTypes", "deviceId": "cam1", "eventTypeIds": ["e1", "e2"],
            "objectTypeIds": ["o1"]},
        {"op": "frames", "deviceId": "cam1", "count": 5, "fps": 25, "size": 300,
            "codec": "HEVC", "width": 640, "height": 360, "startUs": 1000000,
            "realtime": false},
        {"op": "releaseAgent", "deviceId": "cam1"},
        {"op": "releaseEngine", "engine": 0}
    ]})");
    ASSERT_EQ(run.status, 0);
    auto& r = recorder();

    EXPECT_EQ(r.homeDir, "/plugins/fake");
    // The same text is expected from the utility provider's own test further down; a new SDK
    // version in the host means changing both.
    EXPECT_EQ(r.serverSdkVersion, "6.0.0 R7");

    // Engine settings: every default of the plug-in manifest's model as text, then the values.
    ASSERT_EQ(r.engineSettings.size(), 1u);
    const std::map<std::string, std::string> expectedEngine = {
        {"Server1.Address", "10.0.0.1"}, {"Server1.Port", "3030"},
        {"Engine.Showerrormessage", "false"}, {"nested", ""}, {"inSection", "s"},
        {"extra", "x"}};
    EXPECT_EQ(r.engineSettings[0], expectedEngine);

    // Agent settings: the defaults of the engine manifest's device-agent model.
    const std::map<std::string, std::string> expectedAgent = {
        {"va.server.selected", "Auto"},
        {"va.Polygon1", R"({"label":"VA Area 1","points":[],"color":"#e040fb"})"},
        {"va.double", "4.5"}, {"va.negative", "-7"}, {"va.flag", "false"},
        {"va.noDefault", ""}, {"va.text", "a \"quoted\" text"}};
    // The polygon default arrives as compact JSON with label, points and color in manifest order.
    // A parser that sorts its members would put color first and fail here. va.flag shows a
    // scenario value replacing a default of true.
    EXPECT_EQ(r.agentSettings["cam1"], expectedAgent);

    const DeviceDescription& device = r.devices["cam1"];
    EXPECT_EQ(device.name, "Gate");
    EXPECT_EQ(device.vendor, "V");
    EXPECT_EQ(device.model, "M");
    EXPECT_EQ(device.firmware, "1.0");
    EXPECT_EQ(device.url, "rtsp://cam1");
    // The scenario names no login, and the agent is given empty text for it.
    EXPECT_EQ(device.login, "");

    EXPECT_EQ(r.neededEventTypes["cam1"], (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(r.neededObjectTypes["cam1"], (std::vector<std::string>{"o1"}));
    EXPECT_FALSE(r.neededEmpty["cam1"]);

    // Frames: time stamps startUs + i * 1000000 / fps, byte j of frame i is (i + j) mod 256,
    // only frame 0 is a key frame.
    const auto& frames = r.frames["cam1"];
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        // At 25 frames per second the step is 1000000 / 25 = 40000, so the five frames run from
        // 1000000 to 1160000.
        EXPECT_EQ(frames[i].timestampUs, 1000000 + (int64_t) i * 40000);
        EXPECT_EQ(frames[i].size, 300);
        EXPECT_EQ(frames[i].flags, i == 0 ? ICompressedMediaPacket::keyFrame : 0);
        EXPECT_EQ(frames[i].codec, "HEVC");
        EXPECT_EQ(frames[i].width, 640);
        EXPECT_EQ(frames[i].height, 360);
        // Together with patternHolds this fixes each byte of the frame. The size of 300 is above
        // 256 on purpose, so the wrap from 255 to 0 is part of the check.
        EXPECT_EQ(frames[i].firstByte, (int) i);
        EXPECT_TRUE(frames[i].patternHolds);
    }

    // Released in order: the agent, then the engine, then the plug-in; nothing left alive.
    EXPECT_EQ(r.destroyed, (std::vector<std::string>{"agent cam1", "engine 0", "plugin"}));
    EXPECT_EQ(r.live.load(), 0);

    // The lines: manifests first, then what the plug-in handed back, "end" last.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.front()["kind"], "pluginManifest");
    EXPECT_EQ(run.lines.front()["text"], kFakePluginManifest);
    // The time is copied from the line itself, so any time passes, but a third member in the line
    // would not.
    EXPECT_EQ(run.lines.back(), (json{{"kind", "end"}, {"tMs", run.lines.back()["tMs"]}}));
    const auto engineManifests = ofKind(run.lines, "engineManifest");
    ASSERT_EQ(engineManifests.size(), 1u);
    EXPECT_EQ(engineManifests[0]["engine"], 0);
    EXPECT_EQ(engineManifests[0]["text"], kFakeEngineManifest);
    const auto agentManifests = ofKind(run.lines, "agentManifest");
    ASSERT_EQ(agentManifests.size(), 1u);
    EXPECT_EQ(agentManifests[0]["deviceId"], "cam1");
    EXPECT_EQ(agentManifests[0]["text"], R"({"capabilities":""})");
    EXPECT_EQ(ofKind(run.lines, "objectPacket", "cam1").size(), 5u);
    EXPECT_EQ(ofKind(run.lines, "eventPacket", "cam1").size(), 1u);
    EXPECT_TRUE(ofKind(run.lines, "error").empty());

    // Several lines may share a millisecond, so equal times are accepted and only a step backwards
    // fails.
    int64_t previousMs = 0;
    for (const auto& line: run.lines)
    {
        ASSERT_TRUE(line.contains("kind")) << line;
        ASSERT_TRUE(line["tMs"].is_number_integer()) << line;
        EXPECT_GE(line["tMs"].get<int64_t>(), previousMs) << line;
        previousMs = line["tMs"];
    }
}

TEST_F(HostRunnerTest, SettingsWithoutDefaultsAreTheValuesAlone)
{
    // "defaults": false turns off the filling from the manifest, and the agentSettings step has no
    // values either. The agent steps without an "engine" member go to engine 0.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings", "defaults": false, "values": {"Server1.Port": "9"}},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "agentSettings", "deviceId": "cam1", "defaults": false},
        {"op": "neededMetadataTypes", "deviceId": "cam1"}
    ]})");
    ASSERT_EQ(run.status, 0);
    auto& r = recorder();
    ASSERT_EQ(r.engineSettings.size(), 1u);
    EXPECT_EQ(r.engineSettings[0], (std::map<std::string, std::string>{{"Server1.Port", "9"}}));
    // Checked before the map is indexed, because indexing would create an empty entry. It proves
    // that the agent was called with no settings, as opposed to not being called.
    ASSERT_EQ(r.agentSettings.count("cam1"), 1u);
    EXPECT_TRUE(r.agentSettings["cam1"].empty());
    // A missing entry would read as false, so this also shows that the step reached the agent even
    // though both lists were left out.
    EXPECT_TRUE(r.neededEmpty["cam1"]);
    EXPECT_TRUE(r.neededEventTypes["cam1"].empty());
    // Released at the end all the same, agent first.
    EXPECT_EQ(r.destroyed, (std::vector<std::string>{"agent cam1", "engine 0", "plugin"}));
}

TEST_F(HostRunnerTest, MetadataAndDiagnosticLinesCarryWhatThePluginHandedOver)
{
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings"},
        {"op": "agent", "device": {"id": "cam7"}},
        {"op": "frames", "deviceId": "cam7", "count": 2, "startUs": 5000, "fps": 10,
            "realtime": false}
    ]})");
    ASSERT_EQ(run.status, 0);

    const auto objects = ofKind(run.lines, "objectPacket");
    ASSERT_EQ(objects.size(), 2u);
    // The second packet is used because its time and track id both depend on the frame index; for
    // frame 0, an ignored index would go unnoticed.
    const json& packet = objects[1];
    EXPECT_EQ(packet["deviceId"], "cam7");
    // Frame 1 at 10 frames per second lies 1000000 / 10 = 100000 after startUs.
    EXPECT_EQ(packet["timestampUs"], 5000 + 100000);
    EXPECT_EQ(packet["durationUs"], 40000);
    ASSERT_EQ(packet["items"].size(), 2u);
    EXPECT_EQ(packet["items"][0]["typeId"], "test.person");
    EXPECT_EQ(packet["items"][1]["typeId"], "test.car");
    const json& item = packet["items"][0];
    // Frame index 1 puts 01 into byte 0, in front of the fixed bytes 01 to 0f.
    EXPECT_EQ(item["trackId"], "010102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(item["box"].size(), 4u);
    // A float converts to double without loss, so exact equality is right here. Had the line been
    // written as 0.1, the double read back would differ from (double) 0.1F.
    const float expectedBox[] = {kBox.x, kBox.y, kBox.width, kBox.height};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(item["box"][k].get<double>(), (double) expectedBox[k]) << item["box"];
    const json expectedAttributes = json::parse(R"([
        {"name": "Color", "value": "Red", "type": "string", "confidence": 1.0},
        {"name": "Speed", "value": "12.5", "type": "number", "confidence": 0.75},
        {"name": "Moving", "value": "true", "type": "boolean", "confidence": 1.0}
    ])");
    // Members inside each object may come in any order, since this JSON type compares them by
    // name. The attributes themselves must be in the order in which the agent added them.
    EXPECT_EQ(item["attributes"], expectedAttributes);

    const auto events = ofKind(run.lines, "eventPacket");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["deviceId"], "cam7");
    EXPECT_EQ(events[0]["timestampUs"], 5000);
    EXPECT_EQ(events[0]["items"], json::parse(R"([{"typeId": "test.event",
        "caption": "Intrusion", "description": "in area 1", "isActive": true,
        "trackId": "00000000000000000000000000000000"}])"));

    const auto diagnostics = ofKind(run.lines, "diagnostic");
    ASSERT_EQ(diagnostics.size(), 2u);
    // The time differs from run to run, so it is removed before whole lines are compared. The
    // parameter is a copy, which leaves the recorded line as it was.
    const auto withoutTime =
        [](json line)
        {
            line.erase("tMs");
            return line;
        };
    // The engine's event comes first because the settings step runs before the frames step. It
    // belongs to no device, so its deviceId is null and not an empty text.
    EXPECT_EQ(withoutTime(diagnostics[0]), json::parse(R"({"kind": "diagnostic", "engine": 0,
        "deviceId": null, "level": "warning", "caption": "engine caption",
        "description": "engine description"})"));
    EXPECT_EQ(withoutTime(diagnostics[1]), json::parse(R"({"kind": "diagnostic", "engine": 0,
        "deviceId": "cam7", "level": "error", "caption": "agent caption",
        "description": "agent description"})"));
}

TEST_F(HostRunnerTest, AgentDiagnosticsNameTheirOwnEngine)
{
    // Neither engine gets settings, so no engine-level diagnostic is written; the single one comes
    // from the agent's first frame. The agent sits on engine 1, because a number stuck at the
    // default 0 would otherwise pass.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engine"},
        {"op": "agent", "engine": 1, "device": {"id": "cam2"}},
        {"op": "frames", "deviceId": "cam2", "count": 1, "realtime": false}
    ]})");
    ASSERT_EQ(run.status, 0);
    const auto diagnostics = ofKind(run.lines, "diagnostic", "cam2");
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0]["engine"], 1);
    const auto engineManifests = ofKind(run.lines, "engineManifest");
    ASSERT_EQ(engineManifests.size(), 2u);
    EXPECT_EQ(engineManifests[0]["engine"], 0);
    EXPECT_EQ(engineManifests[1]["engine"], 1);
    // Nothing is released by a step, so this is the order used at the end of a run: agents,
    // engines by rising number, then the plug-in.
    EXPECT_EQ(recorder().destroyed,
        (std::vector<std::string>{"agent cam2", "engine 0", "engine 1", "plugin"}));
}

TEST_F(HostRunnerTest, EachDeviceIsFedFromAThreadOfItsOwn)
{
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "a"}},
        {"op": "agent", "device": {"id": "b"}},
        {"op": "agent", "device": {"id": "c"}},
        {"op": "frames", "deviceIds": ["a", "b", "c"], "count": 30, "size": 10,
            "realtime": false}
    ]})");
    ASSERT_EQ(run.status, 0);
    std::set<std::thread::id> threads;
    for (const char* id: {"a", "b", "c"})
    {
        SCOPED_TRACE(id);
        // firstByte equals the frame index as long as the index is below 256, so with 30 frames it
        // also proves the order of arrival.
        const auto& frames = recorder().frames[id];
        ASSERT_EQ(frames.size(), 30u);
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ(frames[i].thread, frames[0].thread);
            EXPECT_EQ(frames[i].firstByte, (int) i); //< In order.
        }
        // A thread id may be used again once its thread has been joined, so three different ids
        // also depend on the host not joining one device's thread before it starts the next.
        threads.insert(frames[0].thread);
        EXPECT_EQ(ofKind(run.lines, "objectPacket", id).size(), 30u);
    }
    EXPECT_EQ(threads.size(), 3u);
    // The test's own thread runs the steps, and it must not be the one that pushes the frames.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(HostRunnerTest, BackgroundFramesOutliveTheReleaseOfTheirAgent)
{
    // The agent is released while its frames are still being pushed: the pushing holds its own
    // reference, so every frame arrives and the agent goes only after the last one.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "frames", "deviceId": "cam1", "count": 20, "fps": 400, "background": true},
        {"op": "releaseAgent", "deviceId": "cam1"},
        {"op": "waitFor", "kind": "objectPacket", "deviceId": "cam1", "count": 20,
            "timeoutMs": 20000}
    ]})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(recorder().frames["cam1"].size(), 20u);
    // Written by the agent's destructor, so 20 means that the last push had been received before
    // the agent was destroyed. At 400 frames per second the frames are 2.5 ms apart, and the
    // release step comes while most of them are still due.
    EXPECT_EQ(recorder().framesAtDestruction["cam1"], 20u);
    EXPECT_TRUE(ofKind(run.lines, "timeout").empty());
    EXPECT_EQ(run.lines.back()["kind"], "end");
}

TEST_F(HostRunnerTest, TheEndWaitsForBackgroundPushing)
{
    // There is no wait step here, so the scenario runs out of steps while frames are still due: 15
    // frames at 2 ms apart take about 28 ms. Finding all 15 packets before "end" shows that
    // finish() waited.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "frames", "deviceId": "cam1", "count": 15, "fps": 500, "background": true}
    ]})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(recorder().frames["cam1"].size(), 15u);
    EXPECT_EQ(ofKind(run.lines, "objectPacket", "cam1").size(), 15u);
    EXPECT_EQ(run.lines.back()["kind"], "end");
}

TEST_F(HostRunnerTest, EachFramesStepJoinsTheBackgroundPushersThatEnded)
{
    // A long scenario starts a pusher per device and frames step; the host must not keep the
    // stacks of all of them until its end.
    constexpr int kSteps = 20;
    // The steps are built as text, one frames step and one wait per round. Counts cover the whole
    // run, so round i waits for i packets in total; with a fixed count of 1, the later waits would
    // return at once and many pushers could still be running.
    std::string steps = R"({"op": "engine"}, {"op": "agent", "device": {"id": "cam1"}})";
    for (int i = 1; i <= kSteps; ++i)
    {
        steps += R"(, {"op": "frames", "deviceId": "cam1", "count": 1, "realtime": false,
            "background": true}, {"op": "waitFor", "kind": "objectPacket", "deviceId": "cam1",
            "timeoutMs": 20000, "count": )" + std::to_string(i) + "}";
    }
    // Does not use runScenario, because heldPushers() has to be asked between the last step and
    // finish().
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    vms_host::Host host(output, "/plugins/fake");
    ASSERT_TRUE(host.start(&createFakePlugin));
    for (const auto& step: vms_host::parseScenario(R"({"steps": [)" + steps + "]}"))
        host.runStep(step);
    // The last pusher, and at most one before it that had not quite ended when the last frames
    // step looked.
    EXPECT_LE(host.heldPushers(), 2u);
    EXPECT_EQ(host.finish(), 0);
    // Zero after finish() means that the last pushers were joined too.
    EXPECT_EQ(host.heldPushers(), 0u);
    EXPECT_EQ(recorder().frames["cam1"].size(), (size_t) kSteps);
}

struct WaitCase
{
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // The JSON text of one step, put unchanged at the end of the scenario's list of steps.
    const char* waitStep;
    bool timesOut;
};

// Inherits the recorder reset from HostRunnerTest and takes the parameter from the interface
// class, since a fixture may have just one base derived from ::testing::Test.
class HostWaitTest: public HostRunnerTest, public ::testing::WithParamInterface<WaitCase>
{
};

TEST_P(HostWaitTest, CountsLinesOfTheKindAndDevice)
{
    // Before the wait: 3 object packets of cam1, 1 of cam2, 2 engine manifests.
    const std::string scenario = std::string(R"({"steps": [
        {"op": "engine"},
        {"op": "engine"},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "agent", "device": {"id": "cam2"}},
        {"op": "frames", "deviceId": "cam1", "count": 3, "realtime": false},
        {"op": "frames", "deviceId": "cam2", "count": 1, "realtime": false},
        )") + GetParam().waitStep + "]}";
    const ScenarioRun run = runScenario(scenario);
    // A failed wait shows up twice: as a timeout line and in the status.
    const auto timeouts = ofKind(run.lines, "timeout");
    if (GetParam().timesOut)
    {
        EXPECT_EQ(run.status, 3);
        ASSERT_EQ(timeouts.size(), 1u);
        // Steps are counted from 0, and six steps stand before the wait. Adding one to the
        // scenario above changes this number.
        EXPECT_EQ(timeouts[0]["step"], 6);
    }
    else
    {
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(timeouts.empty());
    }
    EXPECT_EQ(run.lines.back()["kind"], "end");
}

// Waits that should succeed get a long limit, which costs nothing because they return as soon as
// the count is reached; waits that should fail get 30 ms or none. The numbers follow from the
// frames pushed before: 3 + 1 = 4 object packets satisfy a count of 4 but never 5. An
// engineManifest line has no deviceId, so a wait that names a device finds none.
const WaitCase kWaitCases[] = {
    {"allDevices", R"({"op": "waitFor", "kind": "objectPacket", "count": 4, "timeoutMs": 5000})",
        false},
    {"oneDeviceEnough", R"({"op": "waitFor", "kind": "objectPacket", "deviceId": "cam1",
        "count": 3, "timeoutMs": 5000})", false},
    {"otherDevicesDoNotCount", R"({"op": "waitFor", "kind": "objectPacket", "deviceId": "cam2",
        "count": 2, "timeoutMs": 30})", true},
    {"tooMany", R"({"op": "waitFor", "kind": "objectPacket", "count": 5, "timeoutMs": 30})",
        true},
    {"otherKind", R"({"op": "waitFor", "kind": "engineManifest", "count": 2, "timeoutMs": 5000})",
        false},
    {"deviceIdFiltersLinesWithoutOne", R"({"op": "waitFor", "kind": "engineManifest",
        "deviceId": "cam1", "timeoutMs": 30})", true},
    {"defaultCountIsOne", R"({"op": "waitFor", "kind": "eventPacket", "deviceId": "cam2"})",
        false},
    {"countZero", R"({"op": "waitFor", "kind": "neverWritten", "count": 0, "timeoutMs": 0})",
        false},
    {"neverWritten", R"({"op": "waitFor", "kind": "neverWritten", "timeoutMs": 0})", true},
};

// Names each test after its case, so a failure report shows the case and not just a position in
// the table.
INSTANTIATE_TEST_SUITE_P(Cases, HostWaitTest, ::testing::ValuesIn(kWaitCases),
    [](const auto& info) { return std::string(info.param.name); });

// A timeout changes the final status but does not stop the run: the steps after both waits still
// take effect, down to the frame that cam1 receives.
TEST_F(HostRunnerTest, EveryTimedOutWaitIsReportedAndTheRestStillRuns)
{
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "waitFor", "kind": "objectPacket", "timeoutMs": 0},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "waitFor", "kind": "nothing", "timeoutMs": 0},
        {"op": "frames", "deviceId": "cam1", "count": 1, "realtime": false}
    ]})");
    EXPECT_EQ(run.status, 3);
    const auto timeouts = ofKind(run.lines, "timeout");
    ASSERT_EQ(timeouts.size(), 2u);
    EXPECT_EQ(timeouts[0]["step"], 1);
    EXPECT_EQ(timeouts[1]["step"], 3);
    EXPECT_EQ(recorder().frames["cam1"].size(), 1u);
}

TEST_F(HostRunnerTest, AFailedAgentStepIsReportedAndTheHostGoesOn)
{
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "refuse"}},
        {"op": "agentSettings", "deviceId": "refuse"},
        {"op": "frames", "deviceId": "refuse", "count": 3, "realtime": false},
        {"op": "releaseAgent", "deviceId": "refuse"},
        {"op": "agent", "device": {"id": "refuse"}},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "frames", "deviceId": "cam1", "count": 2, "realtime": false}
    ]})");
    // Failed steps are reported as lines and leave the status at 0, unlike a wait that times out.
    EXPECT_EQ(run.status, 0);
    const auto errors = ofKind(run.lines, "error");
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0]["step"], 1);
    EXPECT_EQ(errors[0]["op"], "agent");
    EXPECT_NE(errors[0]["message"].get<std::string>().find("refused on purpose"),
        std::string::npos) << errors[0];
    // The steps that need the missing agent fail one by one. Step 4, the release, writes no error,
    // so the next one is step 5, where the same id may be tried again because the first attempt
    // left no agent behind.
    EXPECT_EQ(errors[1]["step"], 2);
    EXPECT_EQ(errors[2]["step"], 3);
    EXPECT_EQ(errors[3]["step"], 5);
    EXPECT_TRUE(ofKind(run.lines, "agentManifest", "refuse").empty());
    EXPECT_EQ(recorder().frames["cam1"].size(), 2u);
    EXPECT_EQ(recorder().live.load(), 0);
}

TEST_F(HostRunnerTest, AFailedEngineKeepsItsNumberAndLaterEnginesTheirs)
{
    // The second creation is refused, so engine number 1 exists for the scenario but has no engine
    // behind it.
    recorder().failingEngineCreation = 1;
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engine"},
        {"op": "engine"},
        {"op": "engineSettings", "engine": 1},
        {"op": "agent", "engine": 1, "device": {"id": "x"}},
        {"op": "agent", "engine": 2, "device": {"id": "y"}},
        {"op": "pluginSideSettings", "engine": 1}
    ]})");
    EXPECT_EQ(run.status, 0);
    const auto manifests = ofKind(run.lines, "engineManifest");
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_EQ(manifests[0]["engine"], 0);
    EXPECT_EQ(manifests[1]["engine"], 2);
    // Step 1 is the refused engine itself; 3, 4 and 6 are the steps addressed to it. Step 5 uses
    // engine 2 and must not appear.
    std::vector<int> failedSteps;
    for (const auto& line: ofKind(run.lines, "error"))
        failedSteps.push_back(line["step"]);
    EXPECT_EQ(failedSteps, (std::vector<int>{1, 3, 4, 6}));
    EXPECT_EQ(ofKind(run.lines, "agentManifest", "y").size(), 1u);
    // Shows that the settings meant for engine 1 were not delivered to one of the other two
    // engines instead.
    EXPECT_TRUE(recorder().engineSettings.empty());
}

TEST_F(HostRunnerTest, PluginSideSettingsLineHoldsTheResponseValues)
{
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "pluginSideSettings", "engine": 0}
    ]})");
    ASSERT_EQ(run.status, 0);
    const auto lines = ofKind(run.lines, "pluginSideSettings");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["engine"], 0);
    // The empty value has to be in the line, not left out.
    EXPECT_EQ(lines[0]["values"], json::parse(
        R"({"Server1.PackageVersion": "1.2.3", "Engine.ServeApiResult1": ""})"));
    // The duration differs between runs, so just its type and sign are checked.
    ASSERT_TRUE(lines[0]["elapsedMs"].is_number_integer());
    EXPECT_GE(lines[0]["elapsedMs"].get<int64_t>(), 0);
    EXPECT_EQ(recorder().live.load(), 0);
}

TEST_F(HostRunnerTest, ReleasedObjectsGoAtTheirStepNotAtTheEnd)
{
    // Engine 1 is released while its agent cam2 still lives, which is the reverse of the usual
    // order. The last step then uses that agent, and what no step released goes at the end.
    const ScenarioRun run = runScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engine"},
        {"op": "agent", "engine": 0, "device": {"id": "cam1"}},
        {"op": "agent", "engine": 1, "device": {"id": "cam2"}},
        {"op": "releaseEngine", "engine": 1},
        {"op": "releaseAgent", "deviceId": "cam1"},
        {"op": "agentSettings", "deviceId": "cam2"}
    ]})");
    ASSERT_EQ(run.status, 0);
    // The fake agent keeps no reference to its engine, so engine 1 goes at its release step;
    // its agent still gets the defaults of that engine's manifest afterwards.
    EXPECT_EQ(recorder().destroyed,
        (std::vector<std::string>{"engine 1", "agent cam1", "agent cam2", "engine 0", "plugin"}));
    // at() throws when the name is missing, where indexing would quietly add an empty text.
    EXPECT_EQ(recorder().agentSettings["cam2"].at("va.server.selected"), "Auto");
}

//-------------------------------------------------------------------------------------------------
// The output writer.

TEST(HostOutputTest, LinesFromManyThreadsStayWholeAndCounted)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // The counter t is captured by value because the loop changes it while earlier threads are
        // running; the output is shared by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back(
            [&output, t]()
            {
                for (int i = 0; i < kLines; ++i)
                {
                    vms_host::Line line = vms_host::Output::line("objectPacket");
                    line["deviceId"] = "cam" + std::to_string(t);
                    line["i"] = i;
                    // A long run of one letter per thread makes mixed-up writes visible: a line
                    // broken by another one would fail to parse or have the wrong length.
                    line["padding"] = std::string(200, (char) ('a' + t));
                    output.write(std::move(line));
                }
            });
    }
    // The counts are final once the writers have ended. A std::thread destroyed without being
    // joined would also terminate the process.
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(output.count("objectPacket"), kThreads * kLines);
    EXPECT_EQ(output.count("objectPacket", std::string("cam3")), kLines);
    EXPECT_EQ(output.count("objectPacket", std::string("nobody")), 0);
    output.close();

    const auto lines = test_support::readJsonLines(dir.file("out.jsonl"));
    ASSERT_EQ(lines.size(), (size_t) (kThreads * kLines));
    std::map<std::string, int> nextIndex;
    int64_t previousMs = 0;
    for (const auto& line: lines)
    {
        const std::string device = line["deviceId"];
        // The map starts each device at 0 and the index goes up with each of its lines, so a lost,
        // doubled or swapped line fails at the place where it happened.
        EXPECT_EQ(line["i"], nextIndex[device]++); //< Each thread's lines in its order.
        EXPECT_EQ(line["padding"].get<std::string>().size(), 200u);
        // Holds across all threads, so the order of the times has to match the order of the lines
        // in the file, not just within one writer.
        EXPECT_GE(line["tMs"].get<int64_t>(), previousMs);
        previousMs = line["tMs"];
    }
}

TEST(HostOutputTest, KindAndTimeComeFirstAndTextThatIsNotUtf8IsKept)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    vms_host::Line line = vms_host::Output::line("diagnostic");
    // The bytes ff and fe cannot occur in UTF-8, and nlohmann's dump() throws on such text by
    // default. The space after \xfe matters as well: a hex escape takes in every hex digit that
    // follows, so a "b" right behind it would become part of the number.
    line["caption"] = std::string("bad \xff\xfe byte");
    line["description"] = "ok";
    output.write(std::move(line));
    output.close();

    const std::string text = test_support::readTextFile(dir.file("out.jsonl"));
    // rfind with position 0 tests for a prefix. The raw text is used because the order of members
    // can no longer be seen once the line has been parsed.
    EXPECT_EQ(text.rfind("{\"kind\":\"diagnostic\",\"tMs\":", 0), 0u) << text;
    const auto lines = test_support::readJsonLines(dir.file("out.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["description"], "ok");
    const std::string caption = lines[0]["caption"];
    // What stands in place of the two bad bytes is left open; the text on both sides of them must
    // survive.
    EXPECT_EQ(caption.rfind("bad ", 0), 0u);
    EXPECT_NE(caption.find("byte"), std::string::npos);
}

TEST(HostOutputTest, CountsPerDeviceOnlyTheDevicesItIsToldTo)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    // Called before the first line is written. It limits the counting per device; the total per
    // kind still includes cam2, and its lines still reach the file.
    output.countDevicesOnly({"cam1"});
    for (const char* device: {"cam1", "cam2", "cam2"})
    {
        vms_host::Line line = vms_host::Output::line("objectPacket");
        line["deviceId"] = device;
        output.write(std::move(line));
    }
    EXPECT_EQ(output.count("objectPacket"), 3);
    EXPECT_EQ(output.count("objectPacket", std::string("cam1")), 1);
    // Two lines of cam2 were written, yet the count is 0 because that device is not in the set. A
    // wait for a device therefore works only if its id was included.
    EXPECT_EQ(output.count("objectPacket", std::string("cam2")), 0);
    EXPECT_EQ(test_support::readJsonLines(dir.file("out.jsonl")).size(), 3u); //< all written
    // The ids come from the waitFor steps that name a device. cam1 appears in an agent step alone,
    // and the second wait names none, so cam2 is the whole set.
    EXPECT_EQ(vms_host::waitedDeviceIds(vms_host::parseScenario(R"({"steps": [
        {"op": "engine"}, {"op": "agent", "device": {"id": "cam1"}},
        {"op": "agent", "device": {"id": "cam2"}},
        {"op": "waitFor", "kind": "objectPacket", "deviceId": "cam2"},
        {"op": "waitFor", "kind": "objectPacket"}]})")), std::set<std::string>{"cam2"});
}

TEST(HostOutputTest, NothingIsWrittenAfterClose)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    output.write(vms_host::Output::line("end"));
    output.close();
    // The late line must leave no trace: it is missing from the file and from the count, so a wait
    // cannot be satisfied by something that was never written.
    output.write(vms_host::Output::line("diagnostic"));
    EXPECT_EQ(test_support::readJsonLines(dir.file("out.jsonl")).size(), 1u);
    EXPECT_EQ(output.count("diagnostic"), 0);
}

TEST(HostOutputTest, WaitForWakesUpWhenAnotherThreadWrites)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    std::thread writer(
        [&output]()
        {
            for (int i = 0; i < 3; ++i)
            {
                vms_host::Line line = vms_host::Output::line("eventPacket");
                line["deviceId"] = "cam1";
                output.write(std::move(line));
            }
        });
    // The writer may finish before this call starts or run during it, and both must give true. The
    // 20 seconds are an upper limit that matters only when the wake-up fails.
    EXPECT_TRUE(output.waitFor("eventPacket", std::string("cam1"), 3, std::chrono::seconds(20)));
    writer.join();
    // With no time to wait, the call just compares the counts: three lines exist and four are
    // asked for.
    EXPECT_FALSE(output.waitFor("eventPacket", std::string("cam1"), 4,
        std::chrono::milliseconds(0)));
}

TEST(HostOutputTest, OpenNamesTheFileThatCannotBeCreated)
{
    vms_host::Output output(vms_host::Output::Clock::now());
    std::string error;
    // The directory does not exist, so the file cannot be created. The message has to name the
    // path, as it is the user's hint at what went wrong.
    EXPECT_FALSE(output.open("/nonexistent-dir/out.jsonl", &error));
    EXPECT_NE(error.find("/nonexistent-dir/out.jsonl"), std::string::npos) << error;
}

//-------------------------------------------------------------------------------------------------
// Settings-model defaults.

struct DefaultsCase
{
    const char* name;
    const char* model;
    // Compared as a whole, so a name too many fails just like a missing one.
    std::map<std::string, std::string> expected;
};

class SettingsDefaultsTest: public ::testing::TestWithParam<DefaultsCase>
{
};

TEST_P(SettingsDefaultsTest, EveryNamedItemGetsItsDefaultAsText)
{
    // ordered_json keeps members as written, which the figure case depends on, since its object is
    // turned back into text.
    const auto model = nlohmann::ordered_json::parse(GetParam().model);
    EXPECT_EQ(vms_host::settingsModelDefaults(model), GetParam().expected);
}

// Two rules are easy to miss here. A default of null counts like a missing one and gives empty
// text, so the name is still in the result. Members of an unexpected type, such as a number in
// items, a name that is not text, or sections that are not a list, are passed over without
// stopping the items that follow.
const DefaultsCase kDefaultsCases[] = {
    {"text", R"({"items": [{"name": "a", "defaultValue": "x y"}]})", {{"a", "x y"}}},
    {"booleans", R"({"items": [{"name": "t", "defaultValue": true},
        {"name": "f", "defaultValue": false}]})", {{"t", "true"}, {"f", "false"}}},
    {"numbers", R"({"items": [{"name": "i", "defaultValue": 32768},
        {"name": "n", "defaultValue": -1}, {"name": "d", "defaultValue": 0.25}]})",
        {{"i", "32768"}, {"n", "-1"}, {"d", "0.25"}}},
    {"figureKeepsItsMemberOrder", R"({"items": [{"name": "p", "defaultValue":
        {"label": "VA Line 2", "points": [], "color": "#e040fb"}}]})",
        {{"p", R"({"label":"VA Line 2","points":[],"color":"#e040fb"})"}}},
    {"noDefault", R"({"items": [{"name": "e"}, {"name": "z", "defaultValue": null}]})",
        {{"e", ""}, {"z", ""}}},
    {"deepNesting", R"({"sections": [{"sections": [{"items": [{"items": [{"items": [
        {"name": "deep", "defaultValue": "d"}]}]}]}]}]})", {{"deep", "d"}}},
    {"itemsAndSections", R"({"items": [{"name": "top", "defaultValue": "1"}],
        "sections": [{"items": [{"name": "s1", "defaultValue": "2"}]},
        {"items": [{"name": "s2", "defaultValue": "3"}]}]})",
        {{"top", "1"}, {"s1", "2"}, {"s2", "3"}}},
    {"groupsWithoutNames", R"({"items": [{"type": "GroupBox", "caption": "c", "items": []}]})",
        {}},
    {"notAModel", R"([1, 2, 3])", {}},
    {"nullModel", R"(null)", {}},
    {"oddMembersAreSkipped", R"({"items": [1, "x", {"name": 5, "defaultValue": "n"},
        {"name": "ok", "defaultValue": "y"}], "sections": "none"})", {{"ok", "y"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettingsDefaultsTest, ::testing::ValuesIn(kDefaultsCases),
    [](const auto& info) { return std::string(info.param.name); });

//-------------------------------------------------------------------------------------------------
// The host's SDK objects.

TEST(HostObjectsTest, VideoPacketBytesFollowTheFrameIndex)
{
    vms_host::FramesRequest request;
    request.size = 600;
    request.codec = "MJPEG";
    request.width = 7;
    request.height = 9;
    // Chosen around the wrap at 256 and far beyond it: index 256 starts with byte 0 again, and
    // 1000001 starts with 65, since 256 * 3906 = 999936.
    for (const int64_t index: {0, 1, 255, 256, 300, 1000001})
    {
        SCOPED_TRACE(index);
        const auto packet = makePtr<vms_host::CompressedVideoPacket>(index, 42, request);
        ASSERT_EQ(packet->dataSize(), 600);
        const auto* data = reinterpret_cast<const uint8_t*>(packet->data());
        for (int j = 0; j < 600; ++j)
            ASSERT_EQ(data[j], (uint8_t) ((index + j) % 256)) << j;
        // Index 256 has the same bytes as index 0 but is no key frame, so the flag must come from
        // the index and not from the first byte.
        EXPECT_EQ(packet->flags(), index == 0 ? ICompressedMediaPacket::keyFrame : 0);
        EXPECT_EQ(packet->timestampUs(), 42);
        EXPECT_STREQ(packet->codec(), "MJPEG");
        EXPECT_EQ(packet->width(), 7);
        EXPECT_EQ(packet->height(), 9);
        EXPECT_TRUE(queryInterfacePtr<ICompressedVideoPacket>(packet.get()));
        EXPECT_TRUE(queryInterfacePtr<IDataPacket>(packet.get()));
        // A packet that claimed this interface too could be handled as raw pixels by a plug-in
        // that asks for it.
        EXPECT_FALSE(queryInterfacePtr<IUncompressedVideoFrame>(packet.get()));
    }
    request.size = 0;
    // An empty frame is allowed, and asking for its size must work with no bytes behind it.
    EXPECT_EQ(makePtr<vms_host::CompressedVideoPacket>(0, 0, request)->dataSize(), 0);
}

TEST(HostObjectsTest, FrameTimesFollowTheRate)
{
    struct Case { int64_t i; double fps; int64_t offsetUs; };
    // Fractions are cut off, not rounded: frame 2 at 7.5 per second is at 266666.67 and gives
    // 266666, and a third of a microsecond gives 0. Frame 1000000 at 25 gives 40000000000, which
    // does not fit into 32 bits.
    const Case cases[] = {
        {0, 25, 0}, {1, 25, 40000}, {3, 30, 100000}, {1, 30, 33333}, {2, 7.5, 266666},
        {1000000, 25, 40000000000}, {1, 1e6, 1}, {1, 3e6, 0},
    };
    for (const auto& c: cases)
        EXPECT_EQ(vms_host::frameOffsetUs(c.i, c.fps), c.offsetUs) << c.i << " @ " << c.fps;
}

TEST(HostObjectsTest, MetadataTypesHandEachListToTheCaller)
{
    const auto types = makePtr<vms_host::MetadataTypes>(
        std::vector<std::string>{"e"}, std::vector<std::string>{});
    // One filled list is enough to make the whole not empty; the last two checks cover the case of
    // both lists empty and of object types alone.
    EXPECT_FALSE(types->isEmpty());
    const Ptr<const IStringList> events(types->eventTypeIds());
    const Ptr<const IStringList> objects(types->objectTypeIds());
    ASSERT_TRUE(events);
    // A list without entries is still a list object and not null, so a plug-in can ask for its
    // count.
    ASSERT_TRUE(objects);
    EXPECT_EQ(toVector(events.get()), std::vector<std::string>{"e"});
    EXPECT_EQ(objects->count(), 0);
    // The caller holds the only reference.
    EXPECT_EQ(static_cast<const StringList*>(events.get())->refCount(), 1);
    EXPECT_TRUE(makePtr<vms_host::MetadataTypes>(
        std::vector<std::string>{}, std::vector<std::string>{})->isEmpty());
    EXPECT_FALSE(makePtr<vms_host::MetadataTypes>(
        std::vector<std::string>{}, std::vector<std::string>{"o"})->isEmpty());
}

TEST(HostObjectsTest, UtilityProviderAndDeviceInfoAnswerWhatTheyWereGiven)
{
    const auto provider = makePtr<vms_host::UtilityProvider>("/opt/plugins");
    const Ptr<IString> home(provider->homeDir());
    const Ptr<IString> version(provider->serverSdkVersion());
    EXPECT_STREQ(home->str(), "/opt/plugins");
    EXPECT_STREQ(version->str(), "6.0.0 R7");
    EXPECT_EQ(static_cast<const String*>(home.get())->refCount(), 1);

    // Filled by position; the last two empty texts are the login and the password.
    const auto info = makePtr<vms_host::DeviceInfo>(
        DeviceDescription{"id1", "name1", "vendor1", "model1", "fw1", "url1", "", ""});
    EXPECT_STREQ(info->id(), "id1");
    EXPECT_STREQ(info->name(), "name1");
    EXPECT_STREQ(info->vendor(), "vendor1");
    EXPECT_STREQ(info->model(), "model1");
    EXPECT_STREQ(info->firmware(), "fw1");
    EXPECT_STREQ(info->url(), "url1");
    EXPECT_STREQ(info->login(), "");
}

/** An attribute that answers null texts, as a careless plug-in might. */
class NullTextAttribute: public RefCountable<IAttribute>
{
public:
    // A number outside the known attribute types, which the line has to write as "undefined".
    Type type() const override { return (Type) 77; }
    const char* name() const override { return nullptr; }
    const char* value() const override { return nullptr; }
    float confidence() const override { return 0.5F; }
};

TEST(HostObjectsTest, PacketLinesWriteEveryDigitOfTheBox)
{
    auto packet = makePtr<ObjectMetadataPacket>();
    packet->setTimestampUs(-5);
    packet->setDurationUs(7);
    auto object = makePtr<ObjectMetadata>();
    // 0.987654321F cannot be stored as written; the nearest float is 0.9876543283462524, which is
    // the text looked for below.
    const Rect box{0.1F, 1e-7F, 0.5F, 0.987654321F};
    object->setBoundingBox(box);
    std::array<uint8_t, 16> bytes{};
    // Gives f0 to ff, so the expected id shows lower-case hex digits and the order of the bytes.
    for (int k = 0; k < 16; ++k)
        bytes[k] = (uint8_t) (0xf0 + k);
    object->setTrackId(Uuid(bytes));
    // The pointer is passed as a copy, so this test and the packet both hold the object.
    packet->addItem(object);
    packet->addItem(makePtr<ObjectMetadata>()); //< Everything empty.

    // The line goes through its text form before it is checked, because digits could be lost in
    // writing the number even if the value in memory were exact.
    const std::string text = vms_host::objectPacketLine(*packet, "cam").dump();
    const json line = json::parse(text);
    EXPECT_EQ(line["timestampUs"], -5);
    EXPECT_EQ(line["durationUs"], 7);
    ASSERT_EQ(line["items"].size(), 2u);
    EXPECT_EQ(line["items"][0]["trackId"], "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_EQ(line["items"][1]["trackId"], "00000000000000000000000000000000");
    EXPECT_EQ(line["items"][1]["typeId"], "");
    // No attributes give an empty list, so a reader of the lines need not handle a missing or null
    // member.
    EXPECT_EQ(line["items"][1]["attributes"], json::array());
    const float expected[] = {box.x, box.y, box.width, box.height};
    for (int k = 0; k < 4; ++k)
    {
        // Read back as a float, each number is the plug-in's float exactly.
        EXPECT_EQ((float) line["items"][0]["box"][k].get<double>(), expected[k]);
        EXPECT_EQ(line["items"][0]["box"][k].get<double>(), (double) expected[k]);
    }
    // 0.1f is not 0.1: the text carries the digits that say so.
    EXPECT_NE(text.find("0.10000000149011612"), std::string::npos) << text;
    EXPECT_NE(text.find("0.9876543283462524"), std::string::npos) << text;
}

TEST(HostObjectsTest, NullTextsFromThePluginBecomeEmptyTexts)
{
    // An item without a type id, holding an attribute with null texts and an unknown type.
    const auto attribute = makePtr<NullTextAttribute>();
    // The SDK's ready-made object class is not used here because this item has to return null
    // where a text or an attribute is expected.
    class Item: public MetadataBase<IObjectMetadata>
    {
    public:
        explicit Item(Ptr<IAttribute> attribute): m_attribute(std::move(attribute)) {}
        Rect boundingBox() const override { return {}; }
        const char* typeId() const override { return nullptr; }
        // Claims one attribute more than it can return, which makes the host meet a null in the
        // middle of its loop. The expected line holds a single attribute, so the null one is
        // skipped.
        int attributeCount() const override { return 2; }
        // Each call hands the caller a new reference: shareToPtr adds one and releasePtr passes it
        // on without dropping it. A caller that forgets to release it is caught by the count
        // checked below.
        const IAttribute* attribute(int index) const override
        {
            // Index 1 answers null, as an out-of-range index would.
            return index == 0 ? shareToPtr<const IAttribute>(m_attribute.get()).releasePtr()
                : nullptr;
        }

    private:
        Ptr<IAttribute> m_attribute;
    };
    auto odd = makePtr<Item>(attribute);
    auto oddPacket = makePtr<MetadataPacketBase<IObjectMetadataPacket, IObjectMetadata, Item>>();
    oddPacket->addItem(odd);
    const json line = json::parse(vms_host::objectPacketLine(*oddPacket, "cam").dump());
    ASSERT_EQ(line["items"].size(), 1u);
    EXPECT_EQ(line["items"][0]["typeId"], "");
    EXPECT_EQ(line["items"][0]["attributes"], json::parse(
        R"([{"name": "", "value": "", "type": "undefined", "confidence": 0.5}])"));
    // The host gave back every reference it was handed.
    EXPECT_EQ(attribute->refCount(), 2);
    // One reference is held by this test and one by the packet; for the attribute it is this test
    // and the item.
    EXPECT_EQ(odd->refCount(), 2);

    // Level 9 is none of the known ones and is written as "unknown". The null device id passed
    // below becomes a JSON null, the same as for an engine's own events.
    const auto event = makePtr<PluginDiagnosticEvent>(
        (IPluginDiagnosticEvent::Level) 9, "c", "d");
    const json diagnostic = json::parse(vms_host::diagnosticLine(*event, 4, nullptr).dump());
    EXPECT_EQ(diagnostic["level"], "unknown");
    EXPECT_EQ(diagnostic["engine"], 4);
    EXPECT_TRUE(diagnostic["deviceId"].is_null());
}

TEST(HostObjectsTest, HandlersGiveBackEveryReferenceTheyTake)
{
    TempDir dir;
    vms_host::Output output(vms_host::Output::Clock::now());
    ASSERT_TRUE(output.open(dir.file("out.jsonl"), nullptr));
    const auto handler = makePtr<vms_host::DeviceAgentHandler>(output, 3, "cam");

    auto packet = makePtr<ObjectMetadataPacket>();
    auto object = makePtr<ObjectMetadata>();
    object->addAttribute(makePtr<Attribute>(IAttribute::Type::string, "a", "b"));
    packet->addItem(object);
    auto events = makePtr<EventMetadataPacket>();
    auto event = makePtr<EventMetadata>();
    events->addItem(event);
    const auto diagnostic =
        makePtr<PluginDiagnosticEvent>(IPluginDiagnosticEvent::Level::info, "c", "d");

    // get() lends the object without giving a reference away, so after each call the count must be
    // back at its earlier value.
    handler->handleMetadata(packet.get());
    handler->handleMetadata(events.get());
    // A null packet or event is ignored: five calls are made and three lines are expected.
    handler->handleMetadata(nullptr);
    handler->handlePluginDiagnosticEvent(diagnostic.get());
    handler->handlePluginDiagnosticEvent(nullptr);
    EXPECT_EQ(packet->refCount(), 1);
    EXPECT_EQ(object->refCount(), 2); //< This test's and the packet's.
    EXPECT_EQ(events->refCount(), 1);
    EXPECT_EQ(event->refCount(), 2);
    EXPECT_EQ(diagnostic->refCount(), 1);
    output.close();

    const auto lines = test_support::readJsonLines(dir.file("out.jsonl"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["kind"], "objectPacket");
    EXPECT_EQ(lines[1]["kind"], "eventPacket");
    // The event was never set active, so this is the SDK class's initial value passing through.
    EXPECT_EQ(lines[1]["items"][0]["isActive"], false);
    EXPECT_EQ(lines[2]["kind"], "diagnostic");
    EXPECT_EQ(lines[2]["engine"], 3);
    EXPECT_EQ(lines[2]["deviceId"], "cam");
    EXPECT_EQ(lines[2]["level"], "info");
}

//-------------------------------------------------------------------------------------------------
// Scenario members and their defaults.

TEST(HostScenarioTest, MembersTakeTheirDefaults)
{
    // Each step carries just what it cannot do without, so the checks below pin down the defaults.
    // An empty device id is a valid id: the agent step gets it by leaving the device out, and
    // later steps name it.
    const auto steps = vms_host::parseScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "engineSettings"},
        {"op": "agent"},
        {"op": "frames", "deviceId": "", "count": 1},
        {"op": "waitFor", "kind": "k"},
        {"op": "neededMetadataTypes", "deviceId": ""}
    ]})");
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].op, vms_host::Op::engine);
    EXPECT_EQ(steps[1].engine, 0);
    EXPECT_TRUE(steps[1].defaults);
    EXPECT_TRUE(steps[1].values.empty());
    EXPECT_EQ(steps[2].deviceId, "");
    EXPECT_EQ(steps[2].device.name, "");
    const auto& frames = steps[3].frames;
    // The single "deviceId" form is turned into a list of one, so code that runs the step deals
    // with lists alone.
    EXPECT_EQ(frames.deviceIds, std::vector<std::string>{""});
    EXPECT_EQ(frames.fps, 25);
    EXPECT_EQ(frames.size, 4000);
    EXPECT_EQ(frames.codec, "H264");
    EXPECT_EQ(frames.width, 1920);
    EXPECT_EQ(frames.height, 1080);
    // Kept as "not given", which differs from a start time of 0.
    EXPECT_FALSE(frames.startUs.has_value());
    EXPECT_TRUE(frames.realtime);
    EXPECT_FALSE(frames.background);
    EXPECT_EQ(steps[4].count, 1);
    EXPECT_FALSE(steps[4].waitDeviceId.has_value());
    EXPECT_TRUE(steps[5].eventTypeIds.empty());
    // The index is the position in the scenario, counted from 0, and is what "step" refers to in
    // timeout and error lines.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(steps[i].index, i);
}

TEST(HostScenarioTest, AReleasedDeviceIdCanGetANewAgent)
{
    // After a release the same id may be used for a new agent, and a wait may name it while no
    // agent has it. The last step also shows that a count of 0, a fractional rate and a negative
    // start time are accepted.
    const auto steps = vms_host::parseScenario(R"({"steps": [
        {"op": "engine"},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "releaseAgent", "deviceId": "cam1"},
        {"op": "waitFor", "kind": "diagnostic", "deviceId": "cam1", "timeoutMs": 1},
        {"op": "agent", "device": {"id": "cam1"}},
        {"op": "frames", "deviceIds": ["cam1"], "count": 0, "fps": 12.5, "startUs": -3}
    ]})");
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[5].frames.fps, 12.5);
    EXPECT_EQ(steps[5].frames.startUs, -3);
}

} // namespace
