#pragma once

// The scenario: a JSON object {"steps": [...]} that the host runs in order. The whole scenario is
// read and checked before the library is loaded, so that a mistake in it costs no plug-in run:
// member types, the op names, and that every engine number and device id a step names was made
// (and not yet released) by an earlier step.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vms_host {

enum class Op
{
    engine,
    engineSettings,
    pluginSideSettings,
    agent,
    agentSettings,
    neededMetadataTypes,
    frames,
    sleep,
    waitFor,
    releaseAgent,
    releaseEngine,
    releaseInHandler,
};

/** The handler whose next call drops a reference (releaseInHandler). */
enum class HandlerKind
{
    engineDiagnostic, //< the engine's diagnostic events
    agentMetadata, //< an agent's metadata packets
    agentDiagnostic, //< an agent's diagnostic events
};

struct DeviceDescription
{
    std::string id;
    std::string name;
    std::string vendor;
    std::string model;
    std::string firmware;
    std::string url;
    std::string login;
    std::string password;
};

struct FramesRequest
{
    std::vector<std::string> deviceIds;
    int64_t count = 0;
    double fps = 25;
    int size = 4000;
    std::string codec = "H264";
    int width = 1920;
    int height = 1080;
    std::optional<int64_t> startUs; //< Absent: the time the step starts.
    bool realtime = true;
    bool background = false;
};

struct Step
{
    int index = 0;
    Op op = Op::sleep;
    std::string opName;

    int engine = 0; //< engineSettings, pluginSideSettings, agent, releaseEngine.
    std::map<std::string, std::string> values; //< engineSettings, agentSettings.
    bool defaults = true; //< engineSettings, agentSettings.
    DeviceDescription device; //< agent.
    std::string deviceId; //< agentSettings, neededMetadataTypes, releaseAgent; agent: device.id.
    std::vector<std::string> eventTypeIds; //< neededMetadataTypes.
    std::vector<std::string> objectTypeIds; //< neededMetadataTypes.
    FramesRequest frames; //< frames.
    int64_t ms = 0; //< sleep.
    std::string kind; //< waitFor.
    std::optional<std::string> waitDeviceId; //< waitFor.
    int64_t count = 1; //< waitFor.
    int64_t timeoutMs = 10000; //< waitFor.

    // releaseInHandler: the handler (of "engine", or of the agent of "deviceId"), and what it
    // drops: the agent of releaseDeviceId, or else the engine releaseEngine.
    HandlerKind handler = HandlerKind::engineDiagnostic;
    std::optional<std::string> releaseDeviceId;
    int releaseEngine = 0;
};

/** A whole scenario: its steps, and whether the host unloads the library after the end. */
struct Scenario
{
    std::vector<Step> steps;
    bool unload = false;
};

/** A scenario that cannot run; the message names the step, e.g. step 3 ("agnt"): unknown op. */
class ScenarioError: public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Reads and checks a scenario text; throws ScenarioError. */
Scenario readScenario(const std::string& text);

/** The steps of a scenario text (readScenario's). */
std::vector<Step> parseScenario(const std::string& text);

/** The handler kinds in the scenario's words. */
const char* handlerName(HandlerKind kind);

/** The device ids that the scenario's waitFor steps name. */
std::set<std::string> waitedDeviceIds(const std::vector<Step>& steps);

/** The ops in the scenario's words. */
const char* opName(Op op);

} // namespace vms_host
