#pragma once

// Runs a scenario against a loaded plug-in the way the VMS drives it: only through the SDK
// interfaces, holding one reference to each object it obtained until a step or the end releases
// it (agents before their engines, the plug-in last).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>

#include "host_objects.h"
#include "output.h"
#include "scenario.h"

namespace vms_host {

class Host
{
public:
    /** homeDir is what the utility provider gives the plug-in as its home directory. */
    Host(Output& output, std::string homeDir);

    /**
     * How many of the library's objects are alive; the host waits (bounded) for zero before it
     * ends, since the plug-in's own threads may destroy the last of them after the releases.
     */
    void setLiveObjectCounter(std::function<int()> counter) { m_liveObjects = std::move(counter); }
    ~Host();

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    /** Creates the plug-in, hands it the utility provider and writes its manifest. */
    bool start(NxCreatePluginFunc createPlugin);

    void runStep(const Step& step);

    /**
     * Threads of background frames steps that the host still holds: those that push, and those
     * that ended after the last frames step (each frames step joins the ended ones, so that a
     * long scenario does not keep the stacks of every pusher it ever started).
     */
    size_t heldPushers() const { return m_backgroundPushers.size(); }

    /**
     * Waits for the pushing that goes on in the background, releases what is still held and
     * writes the "end" line. Returns the exit status: 3 when a waitFor step timed out, else 0.
     */
    int finish();

private:
    std::function<int()> m_liveObjects;
    struct EngineSlot
    {
        nx::sdk::Ptr<nx::sdk::analytics::IEngine> engine;
        nx::sdk::Ptr<EngineHandler> handler;
        nlohmann::ordered_json manifest; //< Null when the manifest did not parse.
    };

    struct AgentSlot
    {
        std::string deviceId;
        int engine = 0;
        nx::sdk::Ptr<nx::sdk::analytics::IDeviceAgent> agent;
        nx::sdk::Ptr<DeviceAgentHandler> handler;
    };

    void obtainEngine(const Step& step);
    void setEngineSettings(const Step& step);
    void getPluginSideSettings(const Step& step);
    void obtainAgent(const Step& step);
    void setAgentSettings(const Step& step);
    void setNeededMetadataTypes(const Step& step);
    void pushFrames(const Step& step);
    void waitFor(const Step& step);
    void releaseAgent(const Step& step);
    void releaseEngine(const Step& step);
    void releaseInHandler(const Step& step);

    /** The engine of the step, or null (with an error line) when it could not be obtained. */
    EngineSlot* engineOf(const Step& step);
    AgentSlot* agentOf(const Step& step, const std::string& deviceId);

    /** A step that could not do its work: a message on stderr and an "error" line. */
    void stepFailed(const Step& step, const std::string& message);

    Output& m_output;
    const std::string m_homeDir;
    nx::sdk::Ptr<UtilityProvider> m_utilityProvider;
    nx::sdk::Ptr<nx::sdk::analytics::IPlugin> m_plugin;
    nlohmann::ordered_json m_pluginManifest;
    std::vector<EngineSlot> m_engines; //< Indexed by engine number.
    std::vector<AgentSlot> m_agents; //< In the order they were obtained.
    struct BackgroundPusher
    {
        std::thread thread;
        /** Set by the thread as its last step: it can be joined at once. */
        std::shared_ptr<std::atomic<bool>> ended;
    };
    /** Joins the background pushers that have ended. */
    void joinEndedPushers();

    /** Handlers given references by releaseInHandler steps: what they still hold goes at the end. */
    struct ArmedHandler
    {
        nx::sdk::Ptr<nx::sdk::IRefCountable> handler; //< keeps releases alive
        HandlerReleases* releases = nullptr;
    };
    std::vector<ArmedHandler> m_armedHandlers;

    std::vector<BackgroundPusher> m_backgroundPushers;
    bool m_timedOut = false;
    /** VMS_HOST_PUSH_CPU=1: each pusher writes "pushBegin" and "pushCpu" lines. */
    bool m_pushCpuLines = false;
};

} // namespace vms_host
