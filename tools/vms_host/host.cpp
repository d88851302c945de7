/*
 * Runs a scripted sequence of steps against an analytics plug-in, standing in for the VMS that
 * would load it. start() takes the plug-in from its entry function, runStep() then carries out one
 * step at a time on the engines and agents held in slots, and finish() lets go of everything and
 * gives the exit code. A step that fails writes an "error" line and the run can go on, so later
 * steps have to cope with an engine or agent that was not obtained. Video goes to each agent from
 * a thread of its own, which either ends within its step or runs on in the background until it is
 * joined. Machine-readable results go through the shared Output, while explanations for a person
 * go to stderr.
 */
#include "host.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include <nx/sdk/values.h>

#include "settings_model.h"

namespace vms_host {

using namespace nx::sdk;
using namespace nx::sdk::analytics;
using nlohmann::ordered_json;

namespace {

// Gives "error 2: no licence" for code 2 with that message, and just "error 2" when the message is
// empty.
std::string errorText(const Error& error)
{
    return "error " + std::to_string((int) error.errorCode)
        + (error.errorMessage.empty() ? std::string() : ": " + error.errorMessage);
}

/** The manifest text of a result, or null with the reason in *error. */
std::optional<std::string> manifestText(const Result<const IString*>& result, std::string* error)
{
    if (!result.isOk())
    {
        *error = errorText(result.error());
        return std::nullopt;
    }
    // Ptr takes over the reference that came with the result, so the string object is released on
    // return; the text is therefore copied out below. A null object and a null text both count as
    // having no manifest.
    const Ptr<const IString> text(result.value());
    if (!text || !text->str())
    {
        *error = "no manifest text";
        return std::nullopt;
    }
    return std::string(text->str());
}

// Bad JSON is reported but not fatal: the caller gets a JSON null, which modelOf() treats like a
// manifest without a model. The raw text is written out by the caller whether or not it parses.
ordered_json parseManifest(const std::string& text, const std::string& what)
{
    try
    {
        return ordered_json::parse(text);
    }
    catch (const std::exception& e)
    {
        std::cerr << "vms_host: the " << what << " is not JSON: " << e.what() << std::endl;
        return nullptr;
    }
}

/** The settings model member of a manifest; null when there is none. */
ordered_json modelOf(const ordered_json& manifest, const char* member)
{
    // find() is meaningful on an object alone, so a null from a failed parse, or an array or text
    // at the top level, ends here.
    if (!manifest.is_object())
        return nullptr;
    const auto it = manifest.find(member);
    return it == manifest.end() ? ordered_json(nullptr) : *it;
}

// One million seconds, or about eleven and a half days. It limits the pause before a packet, not
// the packet's timestamp, which keeps the full offset.
constexpr int64_t kMaxPauseUs = 1'000'000'000'000;

/** Frame i's place in the stream: i * 1000000 / fps microseconds after the first. */
int64_t frameOffsetUs(int64_t i, double fps)
{
    // Whole rates are worked out in integers, and the 128-bit product cannot overflow for a large
    // i. At 30 fps frames 1, 2 and 3 fall at 33333, 66666 and 100000: each offset comes from the
    // index, so the rounding does not add up along the stream. The upper limit on fps keeps the
    // cast to an integer in range.
    if (fps == std::floor(fps) && fps <= 1e9)
        return (int64_t) ((__int128) i * 1000000 / (int64_t) fps);
    // Fractional rates go through long double and are cut to whole microseconds; at 12.5 fps frame
    // 1 is at 80000.
    return (int64_t) ((long double) i * 1000000.0L / (long double) fps);
}

// Wall-clock time since the epoch, for packet timestamps. Pacing and timeouts use the steady clock
// instead, since the wall clock may be set while a run is under way.
int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

// CPU time used by the calling thread alone. Both ends of a window must be read on the same
// thread, and time spent sleeping or blocked does not count.
int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

/**
 * What the reading of the thread's CPU clock adds to a window measured with it: the least of a
 * few empty windows, so that the figure is not swayed by a preemption in one of them.
 */
int64_t emptyCpuWindowNs()
{
    int64_t least = INT64_MAX;
    for (int i = 0; i < 64; ++i)
    {
        const int64_t before = threadCpuNs();
        least = std::min(least, threadCpuNs() - before);
    }
    return least;
}

/** Feeds one device its packets, as the VMS feeds each camera from a thread of its own. */
void pushStream(Ptr<IConsumingDeviceAgent> agent, std::string deviceId, FramesRequest request,
    int64_t startUs, std::chrono::steady_clock::time_point begin, Output* cpuOutput) noexcept
{
    try
    {
        int64_t refused = 0;
        std::string firstError;
        // With the CPU figures on, only the time inside the plug-in's call is taken: the making
        // and releasing of the packet and the pacing are the host's own work.
        const int64_t emptyWindowNs = cpuOutput ? emptyCpuWindowNs() : 0;
        // Raw sum over all calls; the cost of reading the clock is not taken off but reported
        // beside it. With 1000 packets and an empty window of 200 ns, about 200000 ns of this sum
        // is the measuring itself.
        int64_t callCpuNs = 0;
        if (cpuOutput)
        {
            Line line = Output::line("pushBegin");
            line["deviceId"] = deviceId;
            cpuOutput->write(std::move(line));
        }
        for (int64_t i = 0; i < request.count; ++i)
        {
            const int64_t offsetUs = frameOffsetUs(i, request.fps);
            // A pause beyond days is a pause all the same; the bound keeps the clock in range.
            if (request.realtime)
            {
                // The wait is for a fixed point counted from begin, not for a length of time. A
                // slow call therefore does not shift the whole stream: packets that are already
                // late go out at once until the schedule is met again.
                std::this_thread::sleep_until(
                    begin + std::chrono::microseconds(std::min<int64_t>(offsetUs, kMaxPauseUs)));
            }
            // The packet is made before the window opens and released at the end of the loop pass,
            // after the window has closed, so neither is counted as plug-in time.
            const auto packet = makePtr<CompressedVideoPacket>(i, startUs + offsetUs, request);
            const int64_t before = cpuOutput ? threadCpuNs() : 0;
            const Result<void> result = agent->pushDataPacket(packet.get());
            if (cpuOutput)
                callCpuNs += threadCpuNs() - before;
            // A refusal does not stop the stream. The counter goes up for each refused packet, but
            // only the first one's text is kept, so a plug-in that refuses everything yields one
            // summary instead of a message per frame.
            if (!result.isOk() && refused++ == 0)
                firstError = errorText(result.error());
        }
        if (cpuOutput)
        {
            Line line = Output::line("pushCpu");
            line["deviceId"] = deviceId;
            line["packets"] = request.count;
            line["refused"] = refused;
            line["callCpuNs"] = callCpuNs;
            line["emptyWindowNs"] = emptyWindowNs;
            cpuOutput->write(std::move(line));
        }
        if (refused > 0)
        {
            std::cerr << "vms_host: device " << deviceId << ": " << refused << " of "
                << request.count << " video packets refused; the first: " << firstError
                << std::endl;
        }
    }
    catch (const std::exception& e)
    {
        // The thread's function is noexcept, so an exception that got past this point would end
        // the process. The remaining packets of this device are dropped, and other devices'
        // threads carry on.
        std::cerr << "vms_host: device " << deviceId << ": pushing frames failed: " << e.what()
            << std::endl;
    }
}

} // namespace

Host::Host(Output& output, std::string homeDir):
    m_output(output), m_homeDir(std::move(homeDir))
{
    // Only the exact text "1" turns the CPU lines on; an unset variable or any other value leaves
    // them off.
    const char* const cpuSwitch = std::getenv("VMS_HOST_PUSH_CPU");
    m_pushCpuLines = cpuSwitch && std::strcmp(cpuSwitch, "1") == 0;
}

// After finish() the list is empty and the loop does nothing. Otherwise each thread is joined
// here, because destroying a joinable std::thread ends the process.
Host::~Host()
{
    // Only reached without finish() when a step threw past its guard; the pushers must not be
    // left joinable.
    for (auto& pusher: m_backgroundPushers)
    {
        if (pusher.thread.joinable())
            pusher.thread.join();
    }
}

// Must come before any step, since the steps use m_plugin without checking it. Only a null plug-in
// makes it fail: with a missing or unparsable manifest the run goes on, and the engine settings
// model is then simply absent.
bool Host::start(NxCreatePluginFunc createPlugin)
{
    m_utilityProvider = makePtr<UtilityProvider>(m_homeDir);
    m_plugin = Ptr<IPlugin>(createPlugin());
    if (!m_plugin)
    {
        std::cerr << "vms_host: createNxPlugin returned no plug-in" << std::endl;
        return false;
    }
    // Given before the manifest is asked for, so the plug-in has its utility provider from the
    // first call that follows.
    m_plugin->setUtilityProvider(m_utilityProvider.get());

    Line line = Output::line("pluginManifest");
    std::string error;
    if (const auto text = manifestText(m_plugin->manifest(), &error))
    {
        line["text"] = *text;
        m_pluginManifest = parseManifest(*text, "plug-in manifest");
    }
    else
    {
        std::cerr << "vms_host: the plug-in gave no manifest: " << error << std::endl;
        line["text"] = nullptr;
        line["error"] = error;
    }
    m_output.write(std::move(line));
    return true;
}

// Exceptions from a step are turned into an "error" line here and do not reach the caller, so one
// failed step does not end the run.
void Host::runStep(const Step& step)
{
    try
    {
        switch (step.op)
        {
            case Op::engine: obtainEngine(step); break;
            case Op::engineSettings: setEngineSettings(step); break;
            case Op::pluginSideSettings: getPluginSideSettings(step); break;
            case Op::agent: obtainAgent(step); break;
            case Op::agentSettings: setAgentSettings(step); break;
            case Op::neededMetadataTypes: setNeededMetadataTypes(step); break;
            case Op::frames: pushFrames(step); break;
            case Op::sleep: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
            case Op::waitFor: waitFor(step); break;
            case Op::releaseAgent: releaseAgent(step); break;
            case Op::releaseEngine: releaseEngine(step); break;
            case Op::releaseInHandler: releaseInHandler(step); break;
        }
    }
    catch (const std::exception& e)
    {
        stepFailed(step, e.what());
    }
}

void Host::stepFailed(const Step& step, const std::string& message)
{
    std::cerr << "vms_host: step " << step.index << " (\"" << step.opName << "\"): " << message
        << std::endl;
    Line line = Output::line("error");
    line["step"] = step.index;
    line["op"] = step.opName;
    line["message"] = message;
    m_output.write(std::move(line));
}

Host::EngineSlot* Host::engineOf(const Step& step)
{
    // The range is tested before the slot is looked at. A slot can exist with a null engine,
    // either because its creation failed or because it was released, and both are reported as not
    // available.
    if (step.engine < 0 || step.engine >= (int) m_engines.size() || !m_engines[step.engine].engine)
    {
        stepFailed(step, "engine " + std::to_string(step.engine) + " is not available");
        return nullptr;
    }
    return &m_engines[step.engine];
}

// Takes the first slot with the device id. obtainAgent() does not refuse a second agent for the
// same device, and such an agent is found here only once the first has been released. The pointer
// leads into m_agents, so it must not be used after a slot is added or erased.
Host::AgentSlot* Host::agentOf(const Step& step, const std::string& deviceId)
{
    for (auto& slot: m_agents)
    {
        if (slot.deviceId == deviceId)
            return &slot;
    }
    stepFailed(step, "device " + ordered_json(deviceId).dump() + " has no agent");
    return nullptr;
}

void Host::obtainEngine(const Step& step)
{
    // Engine numbers follow the engine steps, also when one of them fails.
    m_engines.emplace_back();
    // The number is fixed before the engine is created. If the first engine step fails, slot 0
    // stays empty and the second step still gets engine 1, as the script's later steps expect.
    const int number = (int) m_engines.size() - 1;

    const Result<IEngine*> result = m_plugin->createEngine();
    if (!result.isOk() || !result.value())
    {
        if (result.isOk())
            stepFailed(step, "createEngine gave no engine");
        else
            stepFailed(step, "createEngine failed: " + errorText(result.error()));
        return;
    }
    EngineSlot& slot = m_engines[number];
    slot.engine = Ptr<IEngine>(result.value());
    slot.handler = makePtr<EngineHandler>(m_output, number);
    // The handler is attached before the manifest is read or a setting is sent, so what the engine
    // reports during those calls has somewhere to go.
    slot.engine->setHandler(slot.handler.get());

    Line line = Output::line("engineManifest");
    line["engine"] = number;
    std::string error;
    if (const auto text = manifestText(slot.engine->manifest(), &error))
    {
        line["text"] = *text;
        slot.manifest = parseManifest(*text, "manifest of engine " + std::to_string(number));
    }
    else
    {
        std::cerr << "vms_host: engine " << number << " gave no manifest: " << error << std::endl;
        line["text"] = nullptr;
        line["error"] = error;
    }
    m_output.write(std::move(line));
}

void Host::setEngineSettings(const Step& step)
{
    EngineSlot* slot = engineOf(step);
    if (!slot)
        return;

    std::map<std::string, std::string> values;
    // Defaults come from the plug-in's manifest, not the engine's. The step's own values are laid
    // over them, so a default of "5" with a step value of "7" for the same name sends "7". Without
    // defaults only the step's values are sent.
    if (step.defaults)
        values = settingsModelDefaults(modelOf(m_pluginManifest, "engineSettingsModel"));
    for (const auto& [name, value]: step.values)
        values[name] = value;

    const auto settings = makePtr<StringMap>(std::move(values));
    const Result<const ISettingsResponse*> result = slot->engine->setSettings(settings.get());
    if (!result.isOk())
    {
        stepFailed(step, "setSettings failed: " + errorText(result.error()));
        return;
    }
    const Ptr<const ISettingsResponse> response(result.value());
    // A null response is accepted as having nothing to report. Errors on single settings are
    // printed but do not fail the step, unlike an error result of the call as a whole.
    if (response)
    {
        const Ptr<IStringMap> errors(response->errors());
        for (const auto& [name, message]: toStdMap(errors.get()))
        {
            std::cerr << "vms_host: engine " << step.engine << " setting " << name << ": "
                << message << std::endl;
        }
    }
}

void Host::getPluginSideSettings(const Step& step)
{
    EngineSlot* slot = engineOf(step);
    if (!slot)
        return;

    // The time is taken around the plug-in's call alone, so unpacking the response and writing the
    // line do not count.
    const auto begin = std::chrono::steady_clock::now();
    const Result<const ISettingsResponse*> result = slot->engine->pluginSideSettings();
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin).count();
    if (!result.isOk())
    {
        stepFailed(step, "pluginSideSettings failed: " + errorText(result.error()));
        return;
    }

    // Starts as an empty object, so a null response is written as {} and not as null.
    ordered_json values = ordered_json::object();
    if (const Ptr<const ISettingsResponse> response(result.value()); response)
    {
        const Ptr<IStringMap> map(response->values());
        for (const auto& [name, value]: toStdMap(map.get()))
            values[name] = value;
    }
    Line line = Output::line("pluginSideSettings");
    line["engine"] = step.engine;
    line["values"] = std::move(values);
    line["elapsedMs"] = elapsedMs;
    m_output.write(std::move(line));
}

void Host::obtainAgent(const Step& step)
{
    EngineSlot* engineSlot = engineOf(step);
    if (!engineSlot)
        return;

    const auto deviceInfo = makePtr<DeviceInfo>(step.device);
    // The engine is asked first, and an agent is not requested for a device that it turns down.
    if (!engineSlot->engine->isCompatible(deviceInfo.get()))
    {
        stepFailed(step, "engine " + std::to_string(step.engine) + " is not compatible with device "
            + ordered_json(step.deviceId).dump());
        return;
    }
    const Result<IDeviceAgent*> result = engineSlot->engine->obtainDeviceAgent(deviceInfo.get());
    if (!result.isOk() || !result.value())
    {
        if (result.isOk())
            stepFailed(step, "obtainDeviceAgent gave no agent");
        else
            stepFailed(step, "obtainDeviceAgent failed: " + errorText(result.error()));
        return;
    }

    AgentSlot slot;
    slot.deviceId = step.deviceId;
    slot.engine = step.engine;
    slot.agent = Ptr<IDeviceAgent>(result.value());
    slot.handler = makePtr<DeviceAgentHandler>(m_output, step.engine, step.deviceId);
    slot.agent->setHandler(slot.handler.get());
    // A second reference, taken because the slot is moved into m_agents on the next line and the
    // agent is still needed for its manifest. The slot is stored first, so an agent without a
    // manifest remains usable by later steps.
    const Ptr<IDeviceAgent> agent = slot.agent;
    m_agents.push_back(std::move(slot));

    Line line = Output::line("agentManifest");
    line["deviceId"] = step.deviceId;
    std::string error;
    if (const auto text = manifestText(agent->manifest(), &error))
    {
        line["text"] = *text;
    }
    else
    {
        std::cerr << "vms_host: the agent of device " << step.deviceId << " gave no manifest: "
            << error << std::endl;
        line["text"] = nullptr;
        line["error"] = error;
    }
    m_output.write(std::move(line));
}

void Host::setAgentSettings(const Step& step)
{
    AgentSlot* slot = agentOf(step, step.deviceId);
    if (!slot)
        return;

    std::map<std::string, std::string> values;
    if (step.defaults)
    {
        // The engine's manifest stays known after the host released the engine.
        values = settingsModelDefaults(
            modelOf(m_engines[slot->engine].manifest, "deviceAgentSettingsModel"));
    }
    for (const auto& [name, value]: step.values)
        values[name] = value;

    const auto settings = makePtr<StringMap>(std::move(values));
    const Result<const ISettingsResponse*> result = slot->agent->setSettings(settings.get());
    if (!result.isOk())
    {
        stepFailed(step, "setSettings failed: " + errorText(result.error()));
        return;
    }
    const Ptr<const ISettingsResponse> response(result.value());
    if (response)
    {
        const Ptr<IStringMap> errors(response->errors());
        for (const auto& [name, message]: toStdMap(errors.get()))
        {
            std::cerr << "vms_host: device " << step.deviceId << " setting " << name << ": "
                << message << std::endl;
        }
    }
}

void Host::setNeededMetadataTypes(const Step& step)
{
    AgentSlot* slot = agentOf(step, step.deviceId);
    if (!slot)
        return;
    const auto types = makePtr<MetadataTypes>(step.eventTypeIds, step.objectTypeIds);
    const Result<void> result = slot->agent->setNeededMetadataTypes(types.get());
    if (!result.isOk())
        stepFailed(step, "setNeededMetadataTypes failed: " + errorText(result.error()));
}

// Starts one thread per device and either waits for them all or leaves them running. A device
// without an agent, or whose agent takes no video, gets its own error while the others are still
// fed.
void Host::pushFrames(const Step& step)
{
    const FramesRequest& request = step.frames;
    // The start timestamp and the pacing origin are taken once for all devices, so frame i has the
    // same timestamp on each of them however late a thread gets going.
    const int64_t startUs = request.startUs ? *request.startUs : nowUs();
    const auto begin = std::chrono::steady_clock::now();

    // Collects background threads that have finished since the last such step, so their handles do
    // not pile up until finish().
    joinEndedPushers();

    std::vector<BackgroundPusher> pushers;
    for (const auto& deviceId: request.deviceIds)
    {
        AgentSlot* slot = agentOf(step, deviceId);
        if (!slot)
            continue;
        // The pusher holds its own reference, so that a release step while it runs is safe.
        auto consuming = queryInterfacePtr<IConsumingDeviceAgent>(slot->agent.get());
        if (!consuming)
        {
            stepFailed(step, "the agent of device " + ordered_json(deviceId).dump()
                + " does not take video");
            continue;
        }
        // Shared between the thread and its BackgroundPusher, because the pusher is moved between
        // vectors while the thread may be writing the flag.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        Output* const cpuLines = m_pushCpuLines ? &m_output : nullptr;
        std::thread thread(
            [consuming = std::move(consuming), deviceId, request, startUs, begin, cpuLines, ended]()
                mutable noexcept
            {
                pushStream(std::move(consuming), deviceId, request, startUs, begin, cpuLines);
                *ended = true;
            });
        pushers.push_back({std::move(thread), std::move(ended)});
    }

    if (request.background)
    {
        for (auto& pusher: pushers)
            m_backgroundPushers.push_back(std::move(pusher));
        return;
    }
    for (auto& pusher: pushers)
        pusher.thread.join();
}

void Host::joinEndedPushers()
{
    for (auto it = m_backgroundPushers.begin(); it != m_backgroundPushers.end();)
    {
        if (!*it->ended)
        {
            ++it;
            continue;
        }
        it->thread.join(); //< returns at once: the thread's last step has been taken
        it = m_backgroundPushers.erase(it);
    }
}

// A timeout is recorded rather than thrown: the following steps still run, and finish() turns the
// mark into the exit code.
void Host::waitFor(const Step& step)
{
    if (!m_output.waitFor(
        step.kind, step.waitDeviceId, step.count, std::chrono::milliseconds(step.timeoutMs)))
    {
        Line line = Output::line("timeout");
        line["step"] = step.index;
        m_output.write(std::move(line));
        m_timedOut = true;
    }
}

void Host::releaseAgent(const Step& step)
{
    for (auto it = m_agents.begin(); it != m_agents.end(); ++it)
    {
        if (it->deviceId == step.deviceId)
        {
            // Erasing drops the host's references to the agent and its handler. A running pusher
            // may still hold the agent, which then lives until that thread ends. The loop must
            // stop here because the iterator is no longer valid.
            m_agents.erase(it);
            return;
        }
    }
    // The agent step failed; it has said so already.
}

// Empties the slot but keeps it, so other engines keep their numbers and the manifest stays
// readable for agent settings. Repeating the release, or releasing an engine whose creation
// failed, does nothing.
void Host::releaseEngine(const Step& step)
{
    if (step.engine < 0 || step.engine >= (int) m_engines.size())
        return;
    m_engines[step.engine].engine.reset();
    m_engines[step.engine].handler.reset();
}

// Hands the host's reference to an agent or engine over to a handler, to be dropped from inside a
// callback. The object may be the handler's own owner: an agent can be let go during its own
// metadata call.
void Host::releaseInHandler(const Step& step)
{
    // The handler first: it is the owner's, and the owner may be the object that it drops.
    ArmedHandler armed;
    if (step.handler == HandlerKind::engineDiagnostic)
    {
        EngineSlot* slot = engineOf(step);
        if (!slot)
            return;
        armed.releases = &slot->handler->diagnosticReleases();
        armed.handler = slot->handler;
    }
    else
    {
        AgentSlot* slot = agentOf(step, step.deviceId);
        if (!slot)
            return;
        armed.releases = step.handler == HandlerKind::agentMetadata
            ? &slot->handler->metadataReleases()
            : &slot->handler->diagnosticReleases();
        armed.handler = slot->handler;
    }

    Ptr<IRefCountable> object;
    Line released = Line::object();
    if (step.releaseDeviceId)
    {
        for (auto it = m_agents.begin(); it != m_agents.end(); ++it)
        {
            if (it->deviceId == *step.releaseDeviceId)
            {
                // The reference is moved, not copied, so the host keeps none that would hold the
                // agent alive after the handler drops it. From here on slot may be dangling and
                // must not be used.
                object = std::move(it->agent);
                m_agents.erase(it);
                break;
            }
        }
        released["agent"] = *step.releaseDeviceId;
    }
    else if (step.releaseEngine >= 0 && step.releaseEngine < (int) m_engines.size())
    {
        // Moving leaves the slot's engine null, so later steps naming this number are told that it
        // is not available.
        object = std::move(m_engines[step.releaseEngine].engine);
        m_engines[step.releaseEngine].handler.reset();
        released["engine"] = step.releaseEngine;
    }
    if (!object)
        return; //< its step failed, and has said so already
    armed.releases->add(std::move(object), std::move(released));
    // Kept even after the handler has dropped its object, until finish() clears the list.
    m_armedHandlers.push_back(std::move(armed));
}

// To be called once, after the last step. The order matters: pushers are joined first because they
// still use agents and the output, and only then are the references released.
int Host::finish()
{
    for (auto& pusher: m_backgroundPushers)
        pusher.thread.join();
    m_backgroundPushers.clear();

    // Agents before their engines, the plug-in last, as the VMS lets go of them.
    for (auto& slot: m_agents)
    {
        slot.agent.reset();
        slot.handler.reset();
    }
    m_agents.clear();
    for (auto& slot: m_engines)
    {
        slot.engine.reset();
        slot.handler.reset();
    }
    // References given to handlers that no call has dropped: the handler and its object may
    // hold each other.
    for (auto& armed: m_armedHandlers)
        armed.releases->dropAll();
    m_armedHandlers.clear();
    m_plugin.reset();
    m_utilityProvider.reset();

    // The plug-in's threads give up their last references a little after ours; a process that
    // exited under them would tear globals down while they still run.
    if (m_liveObjects)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_liveObjects() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    m_output.write(Output::line("end"));
    // 3 means that at least one waitFor step timed out. Steps that failed otherwise show up as
    // "error" lines and do not change the code.
    return m_timedOut ? 3 : 0;
}

} // namespace vms_host
