#include "config/counters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/debug_print.h"
#include "config/index_scheme.h"
#include "config/logical_rules.h"
#include "config/setting_numbers.h"
#include "config/upserts.h"
#include "device_agent/device_agent.h"

namespace nx::vms_server_plugins::analytics::stub {

std::optional<int> lastCounterValue(DeviceAgent& agent, int index)
{
    const std::lock_guard<std::mutex> lock(agent.m_counts_mutex);
    const auto it = agent.m_counter_values.find(index);
    if (it == agent.m_counter_values.end())
        return std::nullopt;
    return it->second;
}

using nlohmann::json;
using namespace setting_numbers;

namespace {

constexpr const char* kCounterTemplate =
    R"({"typename": "zyl.observable.Counter", "increment_inputs": [], "decrement_inputs": [],)"
    R"( "occupancy_inputs": [], "dependents": [], "triggers_action": true})";

/** The operators of the settings model in the server's words; anything else sends "". */
const char* thresholdOperator(const std::string& setting)
{
    static const std::map<std::string, const char*> operators = {
        {"Greater than or equal to", ">="},
        {"Equal to", "=="},
        {"Less than or equal to", "<="},
        {"Not equal to", "!="},
        {"Greater than", ">"},
        {"Less than", "<"},
        {"None", "none"},
    };
    const auto it = operators.find(setting);
    return it == operators.end() ? "" : it->second;
}

/** The group index named by an input field, or nullopt when the field names nothing. */
std::optional<int> inputGroup(const std::string& field)
{
    struct Prefix { const char* text; int groupOfOne; };
    static const Prefix prefixes[] = {
        {"Zone", 0}, //< area k: group k - 1
        {"Line", 10}, //< line k: group k + 9
        {"LR", 30}, //< logical rule k: group k + 29
    };
    for (const Prefix& prefix: prefixes)
    {
        const size_t length = strlen(prefix.text);
        if (field.compare(0, length, prefix.text) != 0)
            continue;
        errno = 0;
        const long k = strtol(field.c_str() + length, nullptr, 10); //< No digits: 0.
        if (errno == ERANGE || k < 1 || k > kFigureCount)
            return std::nullopt;
        return prefix.groupOfOne + (int) k - 1;
    }
    return std::nullopt;
}

} // namespace

int counterObIndex(int n)
{
    return OB_COUNTER * kObBandSize + (n - 1) * kObBlockSize;
}

void setting_to_indexCounter(SettingGetter getter, std::set<int>& observables)
{
    if (!getter)
        return;
    for (int n = 1; n <= kFigureCount; ++n)
    {
        if (toBool(getter(str_fmt("va.Counter%d.Enable", n))))
            observables.insert(counterObIndex(n));
    }
}

void setting_to_indexAggressive(SettingGetter getter, std::set<int>& observables)
{
    if (getter && toBool(getter("va.aggressive1.enabled")))
        observables.insert(kAggressiveObIndex);
}

void resolveCounterInputs(const std::map<int, ObservableRecord>& observables,
    const std::string& list, std::vector<int>& out)
{
    std::vector<std::string> fields;
    commastr_to_vector(list, fields);
    for (const std::string& field: fields)
    {
        const std::optional<int> group = inputGroup(field);
        if (!group)
            continue;
        const int index = getactual_obidx_from_zoneidx(observables, *group);
        if (index < 0)
            continue; //< The figure or rule has no observable in this run.
        out.push_back(observables.at(index).id);
    }
}

void sendsettingCounter(
    DeviceAgent* agent,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, int>& /*newZoneIds*/,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    SettingGetter getter,
    std::set<int>& observablesToAdd,
    bool& /*failed*/,
    int channel,
    const json& serverObservables,
    bool omit_dependents,
    const RunGuard& guard)
{
    if (!getter)
        return;
    for (int n = 1; n <= kFigureCount; ++n)
    {
        if (guard.stopped())
            return;
        const auto key = [n](const char* suffix) { return str_fmt("va.Counter%d.%s", n, suffix); };
        const auto text = [&getter, &key](const char* suffix) { return getter(key(suffix)); };
        const auto integer =
            [&text, &key](const char* suffix) { return toInt(text(suffix), key(suffix)); };

        if (!toBool(text("Enable")))
            continue;
        const int index = counterObIndex(n);
        try
        {
            std::vector<int> increments;
            std::vector<int> decrements;
            std::vector<int> occupancies;
            resolveCounterInputs(newObservableIds, text("Increment"), increments);
            resolveCounterInputs(newObservableIds, text("Decrement"), decrements);
            resolveCounterInputs(newObservableIds, text("Occupancy"), occupancies);

            const std::string op = text("ThresholdOperator");
            const int thresholdValue = integer("ThresholdValue");
            const std::string name = text("Name");
            const int x = integer("Position.X");
            const int y = integer("Position.Y");
            const bool visible = toBool(text("Visible"));
            const bool reset = toBool(text("Reset"));

            json body = json::parse(kCounterTemplate);
            body["channel"] = channel;
            body["name"] = name;
            body["x"] = x;
            body["y"] = y;
            body["threshold_value"] = thresholdValue;
            body["threshold_operator"] = thresholdOperator(op);
            body["increment_inputs"] = increments;
            body["decrement_inputs"] = decrements;
            body["occupancy_inputs"] = occupancies;
            // Every id that the counter reads, once: the server's copy is compared with the
            // record as a set of ids, so a list that names one input twice (an area that both
            // increments and sets the occupancy, say) must not make every later run clear the
            // channel.
            std::vector<int> dependents;
            for (const auto* ids: {&increments, &decrements, &occupancies})
            {
                for (const int id: *ids)
                {
                    if (std::find(dependents.begin(), dependents.end(), id) == dependents.end())
                        dependents.push_back(id);
                }
            }
            body["dependents"] = dependents;

            if (reset)
            {
                dprintf("counter reset:%d\n", n);
                body["count"] = 0;
            }
            else if (observablesToAdd.count(index) != 0 && agent)
            {
                // Created anew (new, or deleted and re-created): start from the last value seen
                // on the stream instead of 0. A counter that the server keeps gets no "count".
                if (const auto last = lastCounterValue(*agent, index))
                    body["count"] = *last;
            }

            const int id = AddOrUpdateObserable(baseUrl, credentials, oldObservableIds,
                newObservableIds, body, index, observablesToAdd, serverObservables,
                omit_dependents, guard);
            if (id >= 0 && agent)
            {
                const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
                agent->m_counter_visible[id] = visible;
            }
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        }
        catch (const std::logic_error& e) //< A number setting that does not read as one.
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        }
    }
}

} // namespace nx::vms_server_plugins::analytics::stub
