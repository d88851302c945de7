#include "scenario.h"

#include <climits>
#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace vms_host {

namespace {

using nlohmann::json;

// One row of kOps, searched by name in readStep() and by op in opName().
struct OpInfo
{
    Op op;
    const char* name;
};

// Bounds that keep every time computed from a scenario far inside the clocks' range (nanoseconds
// in 64 bits): about 115 days of waiting, a billion frames at no less than one per 1000 s.
constexpr int64_t kMaxMs = 10'000'000'000;
constexpr int64_t kMaxFrames = 1'000'000'000;
constexpr double kMinFps = 0.001;
// Leaves room to add a stream's length: 2^62 is about 4.6e18, and a billion frames at 0.001 fps
// last 1e12 s, or 1e18 us. The sum of about 5.6e18 stays below the 64-bit limit of about 9.2e18.
constexpr int64_t kMaxAbsStartUs = int64_t(1) << 62;

constexpr OpInfo kOps[] = {
    {Op::engine, "engine"},
    {Op::engineSettings, "engineSettings"},
    {Op::pluginSideSettings, "pluginSideSettings"},
    {Op::agent, "agent"},
    {Op::agentSettings, "agentSettings"},
    {Op::neededMetadataTypes, "neededMetadataTypes"},
    {Op::frames, "frames"},
    {Op::sleep, "sleep"},
    {Op::waitFor, "waitFor"},
    {Op::releaseAgent, "releaseAgent"},
    {Op::releaseEngine, "releaseEngine"},
    {Op::releaseInHandler, "releaseInHandler"},
};

constexpr std::pair<HandlerKind, const char*> kHandlers[] = {
    {HandlerKind::engineDiagnostic, "engineDiagnostic"},
    {HandlerKind::agentMetadata, "agentMetadata"},
    {HandlerKind::agentDiagnostic, "agentDiagnostic"},
};

const char* typeName(const json& value)
{
    return value.type_name();
}

/**
 * Reads the members of one step. Every member read is marked, so that a member the op does not
 * know (most often a misspelt one, which would otherwise silently keep its default) is refused.
 */
class StepReader
{
public:
    // Keeps a reference to the step's JSON, which must outlive the reader. The prefix of the third
    // step reads: step 2 ("frames"), since indexes start at 0; dump() adds the quotes and escapes
    // special characters.
    StepReader(const json& step, int index, std::string opName):
        m_step(step), m_prefix("step " + std::to_string(index) + " (" + json(opName).dump() + "): ")
    {
    }

    // Being noreturn, it lets the readers below use a value right after its check without an else
    // branch.
    [[noreturn]] void fail(const std::string& message) const
    {
        throw ScenarioError(m_prefix + message);
    }

    // Marks the name even when the member is absent, and returns null then. A member given as JSON
    // null is present, so it yields a non-null pointer and fails the type check of the typed
    // readers instead of taking the default.
    const json* member(const char* name)
    {
        m_known.insert(name);
        const auto it = m_step.find(name);
        return it == m_step.end() ? nullptr : &*it;
    }

    std::optional<std::string> text(const char* name)
    {
        const json* value = member(name);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            fail(memberName(name) + " must be a text, not " + typeName(*value));
        return value->get<std::string>();
    }

    std::string requiredText(const char* name)
    {
        auto value = text(name);
        if (!value)
            fail(memberName(name) + " is missing");
        return *value;
    }

    std::optional<bool> boolean(const char* name)
    {
        const json* value = member(name);
        if (!value)
            return std::nullopt;
        if (!value->is_boolean())
            fail(memberName(name) + " must be true or false, not " + typeName(*value));
        return value->get<bool>();
    }

    // Both bounds are inclusive. A number written as 5.0 is a floating-point value in JSON terms
    // here and is refused, not rounded.
    std::optional<int64_t> integer(const char* name, int64_t min, int64_t max)
    {
        const json* value = member(name);
        if (!value)
            return std::nullopt;
        if (!value->is_number_integer())
            fail(memberName(name) + " must be an integer, not " + valueText(*value));
        // The parser stores non-negative integers as unsigned. Without this check,
        // 18446744073709551615 would turn into -1 in the signed conversion below and could pass a
        // range that allows negative values, such as that of "startUs".
        if (value->is_number_unsigned() && value->get<uint64_t>() > (uint64_t) INT64_MAX)
            fail(memberName(name) + " is out of range: " + value->dump());
        const int64_t result = value->get<int64_t>();
        if (result < min || result > max)
        {
            fail(memberName(name) + " must be from " + std::to_string(min) + " to "
                + std::to_string(max) + ", not " + std::to_string(result));
        }
        return result;
    }

    int64_t requiredInteger(const char* name, int64_t min, int64_t max)
    {
        auto value = integer(name, min, max);
        if (!value)
            fail(memberName(name) + " is missing");
        return *value;
    }

    // Accepts integers too, so 25 is read as 25.0. There is a lower bound only.
    std::optional<double> rate(const char* name, double min)
    {
        const json* value = member(name);
        if (!value)
            return std::nullopt;
        if (!value->is_number())
            fail(memberName(name) + " must be a number, not " + valueText(*value));
        const double result = value->get<double>();
        if (!std::isfinite(result) || result < min)
        {
            fail(memberName(name) + " must be at least " + json(min).dump() + ", not "
                + value->dump());
        }
        return result;
    }

    // An absent member and an empty list both give an empty result; a caller that must tell them
    // apart has to look at the JSON itself, as the frames op does.
    std::vector<std::string> textList(const char* name)
    {
        std::vector<std::string> result;
        const json* value = member(name);
        if (!value)
            return result;
        if (!value->is_array())
            fail(memberName(name) + " must be a list of texts, not " + typeName(*value));
        for (const auto& item: *value)
        {
            if (!item.is_string())
                fail(memberName(name) + " must hold only texts, not " + valueText(item));
            result.push_back(item.get<std::string>());
        }
        return result;
    }

    std::map<std::string, std::string> textMap(const char* name)
    {
        std::map<std::string, std::string> result;
        const json* value = member(name);
        if (!value)
            return result;
        if (!value->is_object())
            fail(memberName(name) + " must be an object of texts, not " + typeName(*value));
        for (const auto& [key, item]: value->items())
        {
            // Values are not converted: 5 is refused where "5" is accepted.
            if (!item.is_string())
            {
                fail(memberName(name) + ": the value of " + json(key).dump()
                    + " must be a text, not " + valueText(item));
            }
            result[key] = item.get<std::string>();
        }
        return result;
    }

    /** Refuses members that the op does not read. */
    void finish() const
    {
        // Compares against the names asked for so far, so it has to run after the op's last read;
        // a member read later would be reported as unknown.
        for (const auto& [key, value]: m_step.items())
        {
            if (m_known.count(key) == 0)
                fail("unknown member " + json(key).dump());
        }
    }

private:
    static std::string memberName(const char* name) { return json(name).dump(); }

    static std::string valueText(const json& value)
    {
        // Cuts the dump to 40 bytes, so that a large list or object given by mistake does not
        // flood the message.
        std::string text = value.dump();
        if (text.size() > 40)
            text = text.substr(0, 40) + "...";
        return std::string(typeName(value)) + " " + text;
    }

    const json& m_step;
    const std::string m_prefix;
    // "op" is known from the start because readStep() takes it from the JSON directly, not through
    // member().
    std::set<std::string> m_known{"op"};
};

// Without "device", or for fields it leaves out, the defaults of DeviceDescription stay.
// StepReader marks only the outer member, so misspelt names inside the object have to be refused
// here.
DeviceDescription readDevice(StepReader& reader)
{
    DeviceDescription device;
    const json* value = reader.member("device");
    if (!value)
        return device;
    if (!value->is_object())
        reader.fail("\"device\" must be an object, not " + std::string(typeName(*value)));

    // Pairs each JSON name with the field it fills; a name that is not in this table is refused
    // below.
    const std::pair<const char*, std::string DeviceDescription::*> fields[] = {
        {"id", &DeviceDescription::id},
        {"name", &DeviceDescription::name},
        {"vendor", &DeviceDescription::vendor},
        {"model", &DeviceDescription::model},
        {"firmware", &DeviceDescription::firmware},
        {"url", &DeviceDescription::url},
        {"login", &DeviceDescription::login},
        {"password", &DeviceDescription::password},
    };
    for (const auto& [key, item]: value->items())
    {
        bool known = false;
        for (const auto& [name, field]: fields)
        {
            if (key != name)
                continue;
            if (!item.is_string())
            {
                reader.fail("\"device\"." + json(key).dump() + " must be a text, not "
                    + typeName(item));
            }
            device.*field = item.get<std::string>();
            known = true;
        }
        if (!known)
            reader.fail("unknown member \"device\"." + json(key).dump());
    }
    return device;
}

/** What earlier steps have made: used to refuse a step that names something that is not there. */
class ScenarioState
{
public:
    void checkEngine(StepReader& reader, int engine) const
    {
        // Engines are numbered from 0 in the order of their steps: after two engine steps, 0 and 1
        // exist and 2 is refused. Negative numbers are kept out by the range in readEngine.
        if (engine >= m_engineCount)
        {
            reader.fail("unknown engine " + std::to_string(engine) + " (" + std::to_string(
                m_engineCount) + " made by the steps before)");
        }
        if (m_releasedEngines.count(engine))
            reader.fail("engine " + std::to_string(engine) + " has been released");
    }

    // Returns the count before the increment, which is the new engine's number. Releasing an
    // engine does not lower the count, so numbers are not reused.
    int addEngine() { return m_engineCount++; }
    // Touches no device: agents made from this engine still count as held until their own
    // releaseAgent step.
    void releaseEngine(int engine) { m_releasedEngines.insert(engine); }

    // For steps that use the agent itself: the id must have been added and not released since.
    void checkHeldDevice(StepReader& reader, const std::string& deviceId) const
    {
        const auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            reader.fail("unknown deviceId " + json(deviceId).dump());
        if (!it->second)
            reader.fail("the agent of deviceId " + json(deviceId).dump() + " has been released");
    }

    // Accepts released agents as well, so that a waitFor step can still name a device whose agent
    // is gone.
    void checkKnownDevice(StepReader& reader, const std::string& deviceId) const
    {
        if (m_devices.count(deviceId) == 0)
            reader.fail("unknown deviceId " + json(deviceId).dump());
    }

    // A released id may be added again, which makes it held once more; only an id whose agent is
    // still held is refused.
    void addDevice(StepReader& reader, const std::string& deviceId)
    {
        const auto it = m_devices.find(deviceId);
        if (it != m_devices.end() && it->second)
        {
            reader.fail("deviceId " + json(deviceId).dump()
                + " already has an agent; release it first");
        }
        m_devices[deviceId] = true;
    }

    // Call checkHeldDevice() first: the assignment would otherwise enter an unknown id as a
    // released one, and checkKnownDevice() would then accept it.
    void releaseDevice(const std::string& deviceId) { m_devices[deviceId] = false; }

private:
    int m_engineCount = 0;
    std::set<int> m_releasedEngines;
    std::map<std::string, bool> m_devices; //< Device id -> whether its agent is held.
};

Step readStep(const json& value, int index, ScenarioState& state)
{
    const std::string prefix = "step " + std::to_string(index);
    if (!value.is_object())
        throw ScenarioError(prefix + ": must be an object, not " + std::string(typeName(value)));
    const auto opIt = value.find("op");
    if (opIt == value.end())
        throw ScenarioError(prefix + ": \"op\" is missing");
    if (!opIt->is_string())
    {
        throw ScenarioError(
            prefix + ": \"op\" must be a text, not " + std::string(typeName(*opIt)));
    }

    Step step;
    step.index = index;
    step.opName = opIt->get<std::string>();
    StepReader reader(value, index, step.opName);

    const OpInfo* info = nullptr;
    for (const auto& candidate: kOps)
    {
        if (step.opName == candidate.name)
            info = &candidate;
    }
    if (!info)
        reader.fail("unknown op");
    step.op = info->op;

    const auto readEngine =
        [&]()
        {
            step.engine = (int) reader.integer("engine", 0, INT_MAX).value_or(0);
            state.checkEngine(reader, step.engine);
        };
    const auto readSettings =
        [&]()
        {
            step.values = reader.textMap("values");
            step.defaults = reader.boolean("defaults").value_or(true);
        };

    switch (step.op)
    {
        case Op::engine:
            step.engine = state.addEngine();
            break;
        case Op::engineSettings:
            readEngine();
            readSettings();
            break;
        case Op::pluginSideSettings:
            readEngine();
            break;
        case Op::agent:
            readEngine();
            step.device = readDevice(reader);
            step.deviceId = step.device.id;
            state.addDevice(reader, step.deviceId);
            break;
        case Op::agentSettings:
            step.deviceId = reader.requiredText("deviceId");
            state.checkHeldDevice(reader, step.deviceId);
            readSettings();
            break;
        case Op::neededMetadataTypes:
            step.deviceId = reader.requiredText("deviceId");
            state.checkHeldDevice(reader, step.deviceId);
            step.eventTypeIds = reader.textList("eventTypeIds");
            step.objectTypeIds = reader.textList("objectTypeIds");
            break;
        case Op::frames:
        {
            FramesRequest& frames = step.frames;
            const auto single = reader.text("deviceId");
            const bool hasList = value.contains("deviceIds");
            frames.deviceIds = reader.textList("deviceIds");
            if (single && hasList)
                reader.fail("give \"deviceId\" or \"deviceIds\", not both");
            if (single)
                frames.deviceIds = {*single};
            else if (!hasList)
                reader.fail("\"deviceId\" or \"deviceIds\" is missing");
            else if (frames.deviceIds.empty())
                reader.fail("\"deviceIds\" is empty");
            std::set<std::string> seen;
            for (const auto& deviceId: frames.deviceIds)
            {
                state.checkHeldDevice(reader, deviceId);
                if (!seen.insert(deviceId).second)
                    reader.fail("deviceId " + json(deviceId).dump() + " is listed twice");
            }
            frames.count = reader.requiredInteger("count", 0, kMaxFrames);
            frames.fps = reader.rate("fps", kMinFps).value_or(frames.fps);
            // The packet's size is an int; a gigabyte per frame is beyond any camera.
            frames.size = (int) reader.integer("size", 0, 1 << 30).value_or(frames.size);
            frames.codec = reader.text("codec").value_or(frames.codec);
            frames.width = (int) reader.integer("width", 0, INT_MAX).value_or(frames.width);
            frames.height = (int) reader.integer("height", 0, INT_MAX).value_or(frames.height);
            frames.startUs = reader.integer("startUs", -kMaxAbsStartUs, kMaxAbsStartUs);
            frames.realtime = reader.boolean("realtime").value_or(frames.realtime);
            frames.background = reader.boolean("background").value_or(frames.background);
            break;
        }
        case Op::sleep:
            step.ms = reader.requiredInteger("ms", 0, kMaxMs);
            break;
        case Op::waitFor:
            step.kind = reader.requiredText("kind");
            step.waitDeviceId = reader.text("deviceId");
            if (step.waitDeviceId)
                state.checkKnownDevice(reader, *step.waitDeviceId);
            step.count = reader.integer("count", 0, INT64_MAX).value_or(step.count);
            step.timeoutMs = reader.integer("timeoutMs", 0, kMaxMs).value_or(step.timeoutMs);
            break;
        case Op::releaseAgent:
            step.deviceId = reader.requiredText("deviceId");
            state.checkHeldDevice(reader, step.deviceId);
            state.releaseDevice(step.deviceId);
            break;
        case Op::releaseEngine:
            readEngine();
            state.releaseEngine(step.engine);
            break;
        case Op::releaseInHandler:
        {
            const std::string handler = reader.requiredText("handler");
            bool known = false;
            for (const auto& [kind, name]: kHandlers)
            {
                if (handler == name)
                {
                    step.handler = kind;
                    known = true;
                }
            }
            if (!known)
            {
                reader.fail("\"handler\" must be \"engineDiagnostic\", \"agentMetadata\" or "
                    "\"agentDiagnostic\", not " + json(handler).dump());
            }
            if (step.handler == HandlerKind::engineDiagnostic)
            {
                readEngine();
            }
            else
            {
                step.deviceId = reader.requiredText("deviceId");
                state.checkHeldDevice(reader, step.deviceId);
            }
            step.releaseDeviceId = reader.text("releaseAgent");
            const auto engine = reader.integer("releaseEngine", 0, INT_MAX);
            if (step.releaseDeviceId.has_value() == engine.has_value())
                reader.fail("give \"releaseAgent\" or \"releaseEngine\", one of them");
            // The host gives its reference to the handler: later steps cannot use the object.
            if (step.releaseDeviceId)
            {
                state.checkHeldDevice(reader, *step.releaseDeviceId);
                state.releaseDevice(*step.releaseDeviceId);
            }
            else
            {
                step.releaseEngine = (int) *engine;
                state.checkEngine(reader, step.releaseEngine);
                state.releaseEngine(step.releaseEngine);
            }
            break;
        }
    }
    reader.finish();
    return step;
}

} // namespace

// A waitFor step without a device relies on the count per kind and adds nothing here. If no step
// names a device, the set is empty, and Output::countDevicesOnly() then keeps no counts per device
// at all.
std::set<std::string> waitedDeviceIds(const std::vector<Step>& steps)
{
    std::set<std::string> ids;
    for (const auto& step: steps)
    {
        if (step.op == Op::waitFor && step.waitDeviceId)
            ids.insert(*step.waitDeviceId);
    }
    return ids;
}

const char* opName(Op op)
{
    for (const auto& info: kOps)
    {
        if (info.op == op)
            return info.name;
    }
    return "?";
}

const char* handlerName(HandlerKind kind)
{
    for (const auto& [candidate, name]: kHandlers)
    {
        if (candidate == kind)
            return name;
    }
    return "?";
}

std::vector<Step> parseScenario(const std::string& text)
{
    return readScenario(text).steps;
}

Scenario readScenario(const std::string& text)
{
    json scenario;
    try
    {
        scenario = json::parse(text);
    }
    catch (const json::exception& e)
    {
        throw ScenarioError(std::string("scenario: not JSON: ") + e.what());
    }
    if (!scenario.is_object())
    {
        throw ScenarioError(std::string("scenario: must be an object {\"steps\": [...]}, not ")
            + typeName(scenario));
    }
    for (const auto& [key, value]: scenario.items())
    {
        if (key != "steps" && key != "unload")
            throw ScenarioError("scenario: unknown member " + json(key).dump());
    }
    Scenario result;
    if (const auto unloadIt = scenario.find("unload"); unloadIt != scenario.end())
    {
        if (!unloadIt->is_boolean())
        {
            throw ScenarioError(std::string("scenario: \"unload\" must be true or false, not ")
                + typeName(*unloadIt));
        }
        result.unload = unloadIt->get<bool>();
    }
    const auto stepsIt = scenario.find("steps");
    if (stepsIt == scenario.end())
        throw ScenarioError("scenario: \"steps\" is missing");
    if (!stepsIt->is_array())
    {
        throw ScenarioError(std::string("scenario: \"steps\" must be a list, not ")
            + typeName(*stepsIt));
    }

    ScenarioState state;
    int index = 0;
    for (const auto& value: *stepsIt)
        result.steps.push_back(readStep(value, index++, state));
    return result;
}

} // namespace vms_host
