/*
 * Plans the observables of the logical rules and builds them on the server, in two passes that
 * share the same clause helpers so that they accept the same clauses. A rule becomes a chain: each
 * clause joins two inputs with an And, optionally with a Previous before the first input, and the
 * And's output is the first input of the next clause. An object filter and a colour filter may
 * follow the last And. Both passes need the figures handled first: planning looks for their
 * indexes in the wanted set, and building looks up their server ids in the new maps.
 */
#include "config/logical_rules.h"

#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/debug_print.h"
#include "config/index_scheme.h"
#include "config/setting_numbers.h"
#include "config/upserts.h"

namespace nx::vms_server_plugins::analytics::stub {

using nlohmann::json;
using namespace setting_numbers;

namespace {

// The numbers here only hold the places: interval, channel, input and dependents are overwritten
// for each clause. The name, constrain_target and triggers_action go out as written, so a Previous
// never triggers an action itself.
constexpr const char* kPreviousTemplate =
    R"({"typename": "zyl.observable.Previous", "interval": 1000, "channel": 1, "input": 2,)"
    R"( "constrain_target": true, "name": "Previous", "dependents": [], "triggers_action": false})";
constexpr const char* kAndTemplate =
    R"({"typename": "zyl.observable.And", "channel": 0, "inputa": 0, "inputb": 0,)"
    R"( "constrain_target": true, "name": "", "dependents": [], "triggers_action": false})";
// Triggers by default, as the end of a chain does; the sender switches this off when a colour
// filter follows.
constexpr const char* kObjectFilterTemplate =
    R"({"typename": "zyl.observable.ObjectFilter", "filters": [], "dependents": [],)"
    R"( "triggers_action": true})";
constexpr const char* kColourFilterTemplate =
    R"({"typename": "zyl.observable.ColourFilter", "filters": [], "dependents": [],)"
    R"( "triggers_action": true})";

constexpr int kRuleBand = OB_LOGICAL_RULE;
// The filters take slots 502 and 503, above the clause slots of a rule with up to 251 clauses, so
// the highest index of the block is still the end of the chain.
constexpr int kObjectFilterSlot = kObFilterSlotBase + OB_FILTER_OBJECT;
constexpr int kColourFilterSlot = kObFilterSlotBase + OB_FILTER_COLOUR;

int ruleBase(int n)
{
    // Rule 3 starts at 3 * 100000 + 2 * 1000 = 302000.
    return kRuleBand * kObBandSize + (n - 1) * kObBlockSize;
}

/** The filters behind a rule's clauses, decided once for both the wanted set and the build. */
struct RuleFilters
{
    // Set only for the four known types; type and classes may be filled while this stays false.
    bool object = false;
    bool colour = false;
    std::string type;
    // Class names in one comma-separated text, split only when the filter is sent.
    std::string classes;
};

/**
 * A type that the server has no object filter for builds none, so it counts as no filter at all:
 * the last And then triggers. A null or empty "color_filter" would filter everything away: it
 * counts as no colour filter. A class or type that is not a text is a JSON error of the rule.
 */
RuleFilters ruleFiltersOf(const json& rule)
{
    RuleFilters filters;
    if (rule.contains("filter"))
    {
        const json& filter = rule.at("filter");
        if (filter.contains("type") && filter.contains("class"))
        {
            const json& classes = filter.at("class");
            // The class "none" switches the object filter off, and the type is then not read at
            // all, so a wrong type does no harm in that case. The is_string test has to come first
            // because get_ref throws on any other kind of value.
            if (!(classes.is_string() && classes.get_ref<const std::string&>() == "none"))
            {
                filters.type = filter.at("type").get<std::string>();
                filters.classes = classes.get<std::string>();
                filters.object = filters.type == "ot" || filters.type == "dlot"
                    || filters.type == "dlf" || filters.type == "dltt";
            }
        }
    }
    if (rule.contains("color_filter"))
        filters.colour = !rule.at("color_filter").empty(); //< null, {} and [] are empty.
    return filters;
}

/** What a clause says about its first input. */
struct ClauseHead
{
    bool enable = false;
    int threshold = 0;
    /** The Previous interval in milliseconds; read only when enable is on. */
    int interval = 0;
    /** The figure key of the first input; none when "inputa"."id" is absent or not a text. */
    std::optional<std::string> firstId;
};

// Every clause needs "inputa" with a "prev" holding "enable" and "threshold", even a later clause
// that names no first figure. A missing key makes at() throw, which ends the whole rule rather
// than just this clause.
ClauseHead readClauseHead(const json& clause)
{
    ClauseHead head;
    const json& inputa = clause.at("inputa");
    const json& prev = inputa.at("prev");
    head.enable = prev.at("enable").get<bool>();
    head.threshold = jsonToInt(prev.at("threshold"));
    // The threshold is multiplied only when a Previous will be built, so a large value in a
    // disabled one is never scaled. A threshold of 5 becomes an interval of 5000.
    if (head.enable)
        head.interval = multiplyToInt(head.threshold, 1000, "Previous threshold");
    if (inputa.contains("id") && inputa.at("id").is_string())
        head.firstId = inputa.at("id").get<std::string>();
    return head;
}

/** The first clause names both inputs; every later one only its second. */
bool chainsAt(int k, const ClauseHead& head)
{
    // True for clause 0 with an id and for a later clause without one. A later clause that names a
    // first figure would compete with the output of the And before it, so the chain stops there.
    return (k == 0) == head.firstId.has_value();
}

struct ClauseInputs
{
    std::string secondId;
    int zoneA = 0; //< 0 without a first input.
    int zoneB = -1;
};

ClauseInputs readClauseInputs(const json& clause, const ClauseHead& head)
{
    ClauseInputs inputs;
    // A missing second id, or one that is not a text, throws and ends the rule; an id that merely
    // names no area or line gives a negative zone and ends only the chain.
    inputs.secondId = clause.at("inputb").at("id").get<std::string>();
    inputs.zoneB = get_base_index(inputs.secondId);
    if (head.firstId)
        inputs.zoneA = get_base_index(*head.firstId);
    return inputs;
}

bool inputsValid(const ClauseHead& head, const ClauseInputs& inputs)
{
    // A non-detection area has no observable to read, and its key maps to -1, so it is refused
    // here. zoneA counts only when a first figure was named.
    return inputs.zoneB >= 0 && (!head.firstId || inputs.zoneA >= 0);
}

/** Whether the figure of a zone index has a chain end among the wanted observables. */
bool chainEndWanted(const std::set<int>& observables, int zone)
{
    return lastWantedOfGroup(observables, zone) >= 0;
}

bool isOneOf(const std::string& value, std::initializer_list<const char*> values)
{
    for (const char* v: values)
    {
        if (value == v)
            return true;
    }
    return false;
}

} // namespace

bool isValidLR(const json& rule)
{
    // Checks the outline only. The label's type and the clauses' contents are tested by the reads
    // that follow, which throw.
    return rule.is_object() && rule.contains("label") && rule.contains("clauses");
}

// The observables set is both input and output: it must already hold the wanted indexes of areas
// and lines, or every clause would fail the chain end test and no rule would be planned.
void setting_to_indexLR(SettingGetter getter, std::set<int>& ruleZones, std::set<int>& observables)
{
    if (!getter)
        return;
    for (int n = 1; n <= kFigureCount; ++n)
    {
        const std::string key = str_fmt("va.LogicalRule%d", n);
        const int base = ruleBase(n);
        try
        {
            const std::string text = getter(key);
            if (text.empty())
                continue;
            const json rule = json::parse(text);
            if (!isValidLR(rule))
                continue;
            (void) rule.at("label").get<std::string>(); //< A rule's label must be a text.
            // Read before the clauses, so that a malformed filter drops the rule before any of its
            // indexes is added.
            const RuleFilters filters = ruleFiltersOf(rule);

            int k = 0;
            for (const json& clause: rule.at("clauses"))
            {
                // The order of these checks mirrors sendsettingsLR. Changing one pass alone would
                // make the planned indexes differ from the ones that are built.
                const ClauseHead head = readClauseHead(clause);
                if (!chainsAt(k, head))
                    break;
                const ClauseInputs inputs = readClauseInputs(clause, head);
                if (!inputsValid(head, inputs))
                    break;
                // The sender chains a clause only onto chain ends that the run builds; a figure
                // that is deleted, emptied or not valid has none, and its clause ends the chain
                // here as it does there. Otherwise the run would keep what it no longer builds.
                if ((k == 0 && !chainEndWanted(observables, inputs.zoneA))
                    || !chainEndWanted(observables, inputs.zoneB))
                {
                    break;
                }

                // Zones are recorded only once the clause is accepted, so a figure named solely in
                // a rejected clause is not marked as read by a rule.
                ruleZones.insert(inputs.zoneB);
                if (head.firstId)
                    ruleZones.insert(inputs.zoneA);
                // Slot 2k stays reserved when there is no Previous, so switching it on or off does
                // not move the And. Rule 1 joining "va.Polygon1" and "va.Line2" with a Previous
                // adds zones 0 and 11 and observables 300000 and 300001.
                if (head.enable)
                    observables.insert(base + 2 * k);
                observables.insert(base + 2 * k + 1);
                dprintf("setting_to_indexLR: %d,%d,%s,%s idx:%d,%d\n", head.threshold,
                    head.enable ? 1 : 0, head.firstId ? head.firstId->c_str() : "null",
                    inputs.secondId.c_str(), inputs.zoneA, inputs.zoneB);
                // Counts accepted clauses; together with the breaks above it always equals the
                // position of the clause being read.
                ++k;
            }

            // A rule none of whose clauses is chained has no output to filter.
            if (k > 0 && filters.object)
                observables.insert(base + kObjectFilterSlot);
            if (k > 0 && filters.colour)
                observables.insert(base + kColourFilterSlot);
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s :%s:\n", __FILE__, __LINE__, e.what(), key.c_str());
        }
        catch (const std::logic_error& e)
        {
            // json::exception does not derive from std::logic_error, so number conversions that
            // throw the standard types need this handler of their own.
            dprintf("json::exception %s:%d %s :%s:\n", __FILE__, __LINE__, e.what(), key.c_str());
        }
    }
}

void sendsettingsLR(
    DeviceAgent* /*agent*/,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, int>& newZoneIds,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    SettingGetter getter,
    std::set<int>& observablesToAdd,
    bool& failed,
    int channel,
    const json& serverObservables,
    bool omit_dependents,
    const RunGuard& guard)
{
    failed = false;
    if (!getter)
        return;

    // Returns the id under which the next link of the chain reads this observable. The index
    // decides which stored record the body is matched with, so each link must keep its own slot.
    const auto send =
        [&](json& body, int index)
        {
            return AddOrUpdateObserable(baseUrl, credentials, oldObservableIds, newObservableIds,
                body, index, observablesToAdd, serverObservables, omit_dependents, guard);
        };

    for (int n = 1; n <= kFigureCount; ++n)
    {
        // Stops before the next rule is read; within a rule the guard travels with every request.
        if (guard.stopped())
            return;
        const std::string key = str_fmt("va.LogicalRule%d", n);
        const int base = ruleBase(n);
        try
        {
            const std::string text = getter(key);
            if (text.empty())
                continue;
            const json rule = json::parse(text);
            if (!isValidLR(rule))
                continue;
            // A label that is not a text throws here, before anything of the rule has been sent.
            // "Gate" gives "Gate Logical Rule", which the Ands and filters share.
            const std::string name = rule.at("label").get<std::string>() + " Logical Rule";
            const json& clauses = rule.at("clauses");
            dprintf("logical rule clauses size:%d\n", (int) clauses.size());

            const RuleFilters filters = ruleFiltersOf(rule);
            // Only the end of the chain may trigger, so the last And does so just when no filter
            // comes after it.
            const bool lastAndTriggers = !filters.object && !filters.colour;

            // Carries the id of the latest link. The first clause never uses the -1: it either
            // replaces it with a figure's id or breaks.
            int output = -1;
            int k = 0;
            for (const json& clause: clauses)
            {
                const ClauseHead head = readClauseHead(clause);
                if (!chainsAt(k, head))
                {
                    dprintf("first logical rule must have input\n");
                    break;
                }
                const ClauseInputs inputs = readClauseInputs(clause, head);
                if (!inputsValid(head, inputs))
                {
                    dprintf("logical rule inpute error:%d %d\n", inputs.zoneA, inputs.zoneB);
                    break;
                }

                // From the second clause on, the first input is the And of the clause before.
                int firstInput = output;
                if (k == 0)
                {
                    if (newZoneIds.count(inputs.zoneA) == 0)
                    {
                        dprintf("!!!Error:No zone input for the first Logical Rule !!\n");
                        break;
                    }
                    // Reads the end of the figure's chain, so the rule sees detections after the
                    // figure's own filters. With 2001 and 2502 in the map, zone 2 gives 2502.
                    const int end = getactual_obidx_from_zoneidx(newObservableIds, inputs.zoneA);
                    if (end < 0)
                    {
                        dprintf("!!!Error:No obserable input for the first Logical Rule !!\n");
                        break;
                    }
                    // The map key is the plug-in's index; requests need the server's id, which is
                    // the one stored in the record.
                    firstInput = newObservableIds.at(end).id;
                }
                // The zone is tested as well as the observable: a figure whose zone was not set up
                // in this run cannot feed a rule.
                const int secondEnd = newZoneIds.count(inputs.zoneB) == 0
                    ? -1
                    : getactual_obidx_from_zoneidx(newObservableIds, inputs.zoneB);
                if (secondEnd < 0)
                {
                    dprintf("!!!Error:No obserable input for the second Logical Rule of %d!!\n", k);
                    break;
                }
                const int secondInput = newObservableIds.at(secondEnd).id;

                if (head.enable)
                {
                    json previous = json::parse(kPreviousTemplate);
                    previous["interval"] = head.interval;
                    previous["channel"] = channel;
                    previous["input"] = firstInput;
                    previous["dependents"] = json::array({firstInput});
                    // The And now reads the Previous instead of the figure. For rule 2, clause 1
                    // has its Previous at 301002 and its And at 301003.
                    firstInput = send(previous, base + 2 * k);
                }

                json andBody = json::parse(kAndTemplate);
                andBody["channel"] = channel;
                andBody["inputa"] = firstInput;
                andBody["inputb"] = secondInput;
                andBody["name"] = name;
                // A rule that combines a figure with itself reads it once.
                andBody["dependents"] = firstInput == secondInput
                    ? json::array({firstInput})
                    : json::array({firstInput, secondInput});
                // k starts at 0, so in a rule of three clauses only the And with k = 2 can
                // trigger.
                andBody["triggers_action"] =
                    lastAndTriggers && k == (int) clauses.size() - 1;
                output = send(andBody, base + 2 * k + 1);
                ++k;
            }

            // Filters read the rule's output; without a clause there is none, and a filter
            // reading the id -1 would be refused by the server on every run.
            const bool chained = k > 0;
            if (chained && filters.object)
            {
                const std::string engine = getter("va.tracking.engine");
                json body = json::parse(kObjectFilterTemplate);
                if (isOneOf(engine, {"Object Tracker", "DL Object Tracker", "DL Fisheye Tracker",
                    "DL Thermal Tracker", "Smoke Fire Tracker"}))
                {
                    std::vector<std::string> classes;
                    // Class names go out exactly as the rule spells them, without a change of
                    // case.
                    commastr_to_vector(filters.classes, classes);
                    body["filters"] = classes;
                    // The rule gives the threshold in percent: 55 is sent as 0.55, and without the
                    // key 0.7 is used. Dividing by 100.0 avoids integer division. The "Object
                    // Tracker" gets no threshold at all.
                    if (engine != "Object Tracker")
                    {
                        const json& filter = rule.at("filter");
                        body["confidence_threshold"] = filter.contains("confidence_threshold")
                            ? jsonToInt(filter.at("confidence_threshold")) / 100.0
                            : 0.7;
                    }
                }
                body["dependents"] = json::array({output});
                body["input"] = output;
                body["channel"] = channel;
                body["name"] = name;
                // The colour filter below becomes the end of the chain and triggers in its place;
                // otherwise one rule would act twice.
                if (filters.colour)
                    body["triggers_action"] = false;
                // Must come before the colour filter, which takes this id as its input.
                output = send(body, base + kObjectFilterSlot);
            }

            if (chained && filters.colour)
            {
                json body = json::parse(kColourFilterTemplate);
                body["channel"] = channel;
                body["name"] = name;
                body["filters"] = rule.at("color_filter");
                body["dependents"] = json::array({output});
                // This is the object filter's id if there is one, else that of the last And.
                body["input"] = output;
                // The returned id is dropped because nothing reads the colour filter within the
                // rule.
                send(body, base + kColourFilterSlot);
            }
        }
        catch (const json::exception& e)
        {
            // Ends only this rule: links already sent stay, and the loop goes on with the next
            // number.
            dprintf("json::exception %s:%d %s :%s:\n", __FILE__, __LINE__, e.what(), key.c_str());
        }
        catch (const std::logic_error& e)
        {
            dprintf("json::exception %s:%d %s :%s:\n", __FILE__, __LINE__, e.what(), key.c_str());
        }
    }
}

// Appends without clearing out first, and trims nothing, so a blank after a comma stays in the
// name. "a,,b" gives "a", "" and "b"; "a,b," gives just "a" and "b", and an empty text adds
// nothing.
void commastr_to_vector(const std::string& text, std::vector<std::string>& out)
{
    std::istringstream stream(text);
    std::string field;
    while (std::getline(stream, field, ','))
        out.push_back(field);
}

} // namespace nx::vms_server_plugins::analytics::stub
