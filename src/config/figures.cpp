#include "config/figures.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/debug_print.h"
#include "common/lookup_tables.h"
#include "config/counters.h"
#include "config/setting_numbers.h"
#include "config/upserts.h"
#include "device_agent/device_agent.h"

namespace nx::vms_server_plugins::analytics::stub {

using nlohmann::json;
using namespace setting_numbers;

namespace {

// Bodies start from these texts; the builders then set their members.
constexpr const char* kZoneTemplate =
    R"({"name": "", "points": [], "colour": {"r": 0, "g": 0, "b": 0},)"
    R"( "polygon": true, "detection": true})";
// The trigger is on by default; sendsettings switches it off when a filter follows the event or a
// logical rule reads the figure.
constexpr const char* kEventTemplate = R"({"dependents": [], "triggers_action": true})";
// The counter of a counting line fills only increment_inputs; the other two input lists go out
// empty.
constexpr const char* kCounterTemplate =
    R"({"typename": "zyl.observable.Counter", "increment_inputs": [], "decrement_inputs": [],)"
    R"( "occupancy_inputs": [], "dependents": [], "triggers_action": true})";
constexpr const char* kObjectFilterTemplate =
    R"({"typename": "zyl.observable.ObjectFilter", "filters": [], "dependents": [],)"
    R"( "triggers_action": true})";
constexpr const char* kColourFilterTemplate =
    R"({"typename": "zyl.observable.ColourFilter", "filters": [], "dependents": [],)"
    R"( "triggers_action": true})";
// A Continuously follows the Not in the chain, so the Not itself is not the observable that
// triggers.
constexpr const char* kNotTemplate =
    R"({"typename": "zyl.observable.Not", "dependents": [], "triggers_action": false})";
// The interval is only a starting value: buildChain replaces it with the figure's own setting.
constexpr const char* kContinuouslyTemplate =
    R"({"typename": "zyl.observable.Continuously", "dependents": [], "triggers_action": true,)"
    R"( "interval": 30000, "constrain_target": false})";
constexpr const char* kVestTemplate =
    R"({"typename": "zyl.observable.AccessoryFilter", "filter": "high_vis_vest",)"
    R"( "dependents": [], "triggers_action": false})";
constexpr const char* kHatTemplate =
    R"({"typename": "zyl.observable.AccessoryFilter", "filter": "hard_hat",)"
    R"( "dependents": [], "triggers_action": false})";
// Serves both ways of combining vest and hat: buildChain changes the typename when the setting
// asks for And.
constexpr const char* kOrTemplate =
    R"({"typename": "zyl.observable.Or", "dependents": [], "triggers_action": true})";

/** The colours of a colour filter, in the order in which ticked ones enter its list. */
constexpr const char* kColours[] = {
    "Black", "Brown", "Grey", "Blue", "Green", "Cyan", "Red", "Magenta", "Yellow", "White"};

/** A zone's points are sent in the server's fixed-point frame coordinates. */
constexpr double kPointScale = 65535.0;

// Lines have no non-detection form, so detection counts only for areas.
const char* figureKeyStem(bool polygon, bool detection)
{
    if (!polygon)
        return "va.Line";
    return detection ? "va.Polygon" : "va.ndPolygon";
}

const char* eventKeyStem(bool polygon)
{
    return polygon ? "va.PEvent" : "va.LEvent";
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/** "#rrggbb" into the zone's colour; any other form of text leaves the colour black. */
void setZoneColour(json& zone, const json& figure)
{
    // isvalidpoly checks only that the colour is present. A colour that is not a string throws
    // here, before the zone is sent, and sendsettings skips the figure.
    const std::string color = figure.at("color").get<std::string>();
    if (color.size() != 7 || color[0] != '#')
        return;
    uint32_t v = 0;
    // Six digits fill at most 24 bits, so red needs no mask below. For "#ff8000" v becomes
    // 0xff8000, which splits into 255, 128 and 0.
    for (size_t i = 1; i < color.size(); ++i)
    {
        const int digit = hexDigit(color[i]);
        if (digit < 0)
            break; //< Reading stops at the first character that is not a hex digit.
        v = v * 16 + (uint32_t) digit;
    }
    json& colour = zone["colour"];
    colour["r"] = v >> 16;
    colour["g"] = (v >> 8) & 255u;
    colour["b"] = v & 255u;
}

// Coordinates as the figure gives them. They are scaled by kPointScale only when they enter a
// body, so the centroid is averaged from unrounded values.
struct Point
{
    double x = 0;
    double y = 0;
};

/** A point of a figure: a list whose first two elements are numbers. */
Point readPoint(const json& point)
{
    // Raised as a JSON error so that the figure's own handler catches it. A list with fewer than
    // two elements also ends there, through at(); elements after the second are ignored.
    if (!point.is_array())
    {
        throw json::type_error::create(
            302, std::string("a point must be a list, but is ") + point.type_name(), nullptr);
    }
    return {jsonToDouble(point.at(0)), jsonToDouble(point.at(1))};
}

/** Sets the zone's points; returns the centroid of the figure's points ((0, 0) for none). */
Point setZonePoints(json& zone, const json& figure)
{
    // The centroid is the plain average of the corner points, not the centre of the surface: (0,
    // 0), (0.6, 0) and (0, 0.3) give (0.2, 0.1). Only the counter of a counting line uses it, as
    // its position.
    json points = json::array();
    Point sum;
    size_t count = 0;
    for (const json& element: figure.at("points"))
    {
        const Point p = readPoint(element);
        points.push_back({
            {"x", truncToInt(p.x * kPointScale, "point x " + std::to_string(p.x))},
            {"y", truncToInt(p.y * kPointScale, "point y " + std::to_string(p.y))},
        });
        sum.x += p.x;
        sum.y += p.y;
        ++count;
    }
    zone["points"] = std::move(points);
    // Guards the division below against an empty list.
    if (count == 0)
        return {};
    return {sum.x / (double) count, sum.y / (double) count};
}

/** Reads the settings of one figure: "<event stem><n><suffix>". */
class FigureSettings
{
public:
    FigureSettings(const SettingGetter& getter, const char* eventStem, int n):
        m_getter(getter), m_eventStem(eventStem), m_n(n)
    {
    }

    // With stem "va.PEvent" and n 3, the suffix ".Counter" gives "va.PEvent3.Counter", and the
    // empty suffix gives "va.PEvent3", the key that holds the event's name.
    std::string key(const char* suffix) const
    {
        return str_fmt("%s%d%s", m_eventStem, m_n, suffix);
    }
    std::string text(const char* suffix) const { return m_getter(key(suffix)); }
    bool isOn(const char* suffix) const { return toBool(text(suffix)); }
    int integer(const char* suffix) const { return toInt(text(suffix), key(suffix)); }
    double floating(const char* suffix) const { return toDouble(text(suffix), key(suffix)); }

    /** Seconds given as a text, in milliseconds: the text with "000" appended, as an integer;
     * so the empty text gives 0 and a fraction gives only its integer part. */
    int secondsTextAsMs(const char* suffix) const
    {
        // "30" becomes "30000", that is 30 seconds in milliseconds, and the empty text becomes
        // "000".
        return toInt(text(suffix) + "000", key(suffix));
    }

private:
    // Getter and stem are borrowed, not copied, so this object must not outlive the caller's
    // getter. sendsettings builds a fresh one for each figure.
    const SettingGetter& m_getter;
    const char* const m_eventStem;
    const int m_n;
};

/** The parameters of the figure's event, on the event observable. */
void setEventParameters(
    json& body, const std::string& event, const FigureSettings& s, const json& figure)
{
    // An event without a branch here, such as Intrusion, adds no parameters. The interval of
    // Absence is not set here either: it belongs to the Continuously filter in buildChain.
    if (event == "Loitering")
    {
        body["interval"] = s.secondsTextAsMs(".Loitering.Threshold");
    }
    else if (event == "Stopped")
    {
        body["duration"] = s.secondsTextAsMs(".Stopped.Threshold");
    }
    else if (event == "Tailgating")
    {
        body["duration"] = s.secondsTextAsMs(".Param");
    }
    else if (event == "Counting Line")
    {
        // The setting is a percentage and the server gets a fraction held between 0 and 1: 40
        // gives 0.4, 150 gives 1.0 and -20 gives 0.0.
        double width = s.integer(".Width") / 100.0;
        if (width < 0.0)
            width = 0.0;
        if (width > 1.0)
            width = 1.0;
        body["calibration_width"] = width;
        body["filter_shadows"] = s.isOn(".Shadow");

        // "absent" stands in for a figure without a direction, which then counts both ways. A
        // direction that is present but not a string throws and ends this figure's observables
        // before the event is sent.
        const std::string direction = figure.contains("direction")
            ? figure.at("direction").get<std::string>()
            : std::string("absent");
        if (direction == "absent")
            body["direction"] = "both";
        else if (direction == "right")
            body["direction"] = "a";
        else if (direction == "left")
            body["direction"] = "b";
        // Any other text: the server keeps its own default.
    }
    else if (event == "Direction" || event == "Direction Violation")
    {
        body["angle"] = s.integer(".Direction.Angle");
        body["anglethreshold"] = s.integer(".Direction.Acceptance");
    }
    else if (event == "Fall")
    {
        body["duration"] = multiplyToInt(s.integer(".Fall.Duration"), 1000, s.key(".Fall.Duration"));
        // A percentage again: 75 is sent as 0.75.
        body["confidence_threshold"] = s.floating(".Fall.Threshold") / 100.0;
    }
    else if (event == "Hands Up")
    {
        // Unlike Fall, which takes whole seconds, this duration may have a fraction: 1.5 gives
        // 1500 ms.
        const float seconds = toFloat(s.text(".HandsUp.Duration"), s.key(".HandsUp.Duration"));
        const float ms = seconds * 1000.0f;
        body["duration"] = truncToInt(ms, s.key(".HandsUp.Duration"));
        body["confidence_threshold"] = s.floating(".HandsUp.Threshold") / 100.0;
    }
}

/** The object filter's confidence setting under the engine; none for the "Object Tracker". */
const char* confidenceSuffix(const std::string& engine)
{
    // For an engine not listed here, such as the QR Code Tracker, the result is nullptr, and
    // buildChain then sends the object filter without a confidence_threshold.
    if (engine == "DL Object Tracker" || engine == "DL Fisheye Tracker")
        return ".Confidence.Threshold";
    if (engine == "DL Thermal Tracker")
        return ".Dltt.Confidence.Threshold";
    if (engine == "DL People Tracker" || engine == "DL Skeleton Tracker")
        return ".Dlpt.Confidence.Threshold";
    if (engine == "Smoke Fire Tracker")
        return ".Sft.Confidence.Threshold";
    return nullptr;
}

/** An accessory filter (vest or hat) of the chain. */
ChainEntry accessoryFilter(const char* templateText, const char* stem, const FigureSettings& s,
    const std::string& name, bool both, OB_FILTER_INDEX filterIndex)
{
    // The stem "Vest" leads to ".PPE.Vest.Threshold" and ".PPE.Vest.State", "Hat" to the same pair
    // under ".PPE.Hat".
    const std::string prefix = std::string(".PPE.") + stem;
    const int threshold = s.integer((prefix + ".Threshold").c_str());
    const bool present = s.isOn((prefix + ".State").c_str());

    // Input mode 1, used when vest and hat are both on, makes sendsettings keep this filter's id
    // for the And or Or and leave the chain's input where it was. Mode 0 is an ordinary link.
    ChainEntry entry{json::parse(templateText), false, filterIndex, both ? 1 : 0};
    entry.body["name"] = name;
    entry.body["state"] = present ? "present" : "absent";
    // Computed in single precision, as the server's own tools do: 60 gives 0.6000000238418579.
    entry.body["confidence_threshold"] = (double) ((float) threshold / 100.0f);
    // Overrides the template: a lone accessory filter may trigger, while one of a pair leaves that
    // to the And or Or behind it.
    entry.body["triggers_action"] = !both;
    return entry;
}

/**
 * The chain of filters behind the event observable, in creation order; every condition here has
 * its twin in setting_to_index.
 */
std::vector<ChainEntry> buildChain(DeviceAgent* agent, const SettingGetter& getter,
    const FigureSettings& s, const char* eventStem, int n, int base, const std::string& event,
    const std::string& label, const json& figureLabel, Point centroid,
    const std::set<int>& observablesToAdd, int channel)
{
    // Nothing has been sent yet, so the entries have no server ids; sendsettings fills in the
    // inputs as the ids arrive. An empty chain means that the event observable is the figure's
    // last one and may trigger itself.
    std::vector<ChainEntry> chain;
    const std::string engine = getter("va.tracking.engine");
    const std::string name = label + " " + event;

    if (event == "Counting Line")
    {
        // A counting line takes a counter or nothing; the object, colour and accessory filters
        // belong to the other events.
        if (!s.isOn(".Counter"))
            return chain;
        // The true makes sendsettings put the event's id into the increment_inputs list instead of
        // the single "input" member.
        ChainEntry entry{json::parse(kCounterTemplate), true, OB_FILTER_COUNTER, 0};
        json& body = entry.body;
        body["name"] = figureLabel;
        body["x"] = truncToInt(centroid.x * kPointScale, "counter x");
        body["y"] = truncToInt(centroid.y * kPointScale, "counter y");
        // Must stay the same sum as the index under which sendsettings sends this entry. Otherwise
        // the tests below would look up another observable, and a re-created counter would lose
        // its value.
        const int index = base + kObFilterSlotBase + OB_FILTER_COUNTER;
        if (s.isOn(".Counter.Reset"))
        {
            // A reset wins over the carried-over value and sends 0 on every run while the setting
            // is on. A counter that is neither reset nor created anew gets no "count", so its
            // running value is not overwritten.
            dprintf("counter reset:%d\n", n);
            body["count"] = 0;
        }
        else if (observablesToAdd.count(index) != 0 && agent)
        {
            // Created anew (new, or deleted and re-created): start from the last value seen.
            if (const auto last = lastCounterValue(*agent, index))
                body["count"] = *last;
        }
        chain.push_back(std::move(entry));
    }
    else
    {
        std::vector<std::string> classes;
        // With no class ticked there is no object filter at all, rather than one with an empty
        // list.
        if (getValidObjectFilterList(getter, n, eventStem, engine, classes))
        {
            ChainEntry entry{json::parse(kObjectFilterTemplate), false, OB_FILTER_OBJECT, 0};
            entry.body["name"] = name;
            entry.body["filters"] = classes;
            if (const char* suffix = confidenceSuffix(engine))
                entry.body["confidence_threshold"] = s.integer(suffix) / 100.0;
            chain.push_back(std::move(entry));
        }

        if (s.isOn(".Color.Enable"))
        {
            // The Enable switch alone decides whether this filter exists; the ticked colours only
            // fill its list.
            ChainEntry entry{json::parse(kColourFilterTemplate), false, OB_FILTER_COLOUR, 0};
            entry.body["name"] = name;
            json colours = json::array();
            for (const char* colour: kColours)
            {
                if (s.isOn((std::string(".Color.") + colour).c_str()))
                    colours.push_back(colour);
            }
            entry.body["filters"] = std::move(colours);
            chain.push_back(std::move(entry));
        }

        if (event == "Absence")
        {
            // The order matters: the Not reads the event as already narrowed by the object and
            // colour filters, and the Continuously reads the Not. An interval of 2.5 seconds is
            // sent as 2500.
            ChainEntry notEntry{json::parse(kNotTemplate), false, OB_FILTER_NOT, 0};
            notEntry.body["name"] = name;
            chain.push_back(std::move(notEntry));

            const double seconds = s.floating(".Absence.Interval");
            ChainEntry continuously{
                json::parse(kContinuouslyTemplate), false, OB_FILTER_CONTINUOUSLY, 0};
            continuously.body["name"] = name;
            continuously.body["interval"] =
                truncToInt(seconds * 1000.0, s.key(".Absence.Interval"));
            chain.push_back(std::move(continuously));
        }

        const bool vest = s.isOn(".PPE.Vest.Enable");
        const bool hat = s.isOn(".PPE.Hat.Enable");
        // One accessory alone is an ordinary link of the chain. With both, the two read the same
        // input side by side and the entry added below joins them.
        const bool both = vest && hat;
        if (vest)
            chain.push_back(accessoryFilter(kVestTemplate, "Vest", s, name, both, OB_FILTER_VEST));
        if (hat)
            chain.push_back(accessoryFilter(kHatTemplate, "Hat", s, name, both, OB_FILTER_HAT));
        if (both)
        {
            const bool isAnd = s.text(".PPE.Logical.Type") == "And";
            // Input mode 2: this entry reads the two kept ids instead of the previous link, so it
            // must come right after the vest and the hat.
            ChainEntry entry{
                json::parse(kOrTemplate), false, isAnd ? OB_FILTER_AND : OB_FILTER_OR, 2};
            if (isAnd)
                entry.body["typename"] = "zyl.observable.And";
            // The event conversion recognises the events of these observables by this prefix.
            entry.body["name"] =
                "@@LLR|" + lookupText(ppeNameMap, event) + "|" + label + " " + event;
            // Placeholders until sendsettings knows the server ids of the vest and the hat
            // filters.
            entry.body["inputa"] = 0;
            entry.body["inputb"] = 0;
            chain.push_back(std::move(entry));
        }
    }

    for (ChainEntry& entry: chain)
        entry.body["channel"] = channel;
    return chain;
}

} // namespace

// Checks only the shape that sendsettings needs to begin: a figure with points and a colour, and a
// label. The points themselves are checked one by one in readPoint. A figure refused here is
// skipped without a message and does not set failed.
bool isvalidpoly(const json& value)
{
    try
    {
        if (!value.is_object() || !value.contains("figure") || !value.contains("label"))
            return false;
        const json& figure = value.at("figure");
        if (!figure.is_object() || figure.empty()
            || !figure.contains("points") || !figure.contains("color"))
        {
            return false;
        }
        return !figure.at("points").empty(); //< null, [] and {} are empty.
    }
    catch (const json::exception&)
    {
        return false;
    }
}

bool getValidObjectFilterList(SettingGetter getter, int n, std::string eventKey,
    const std::string engine, std::vector<std::string>& out)
{
    // Calling an empty std::function would throw, so a missing getter counts as no filter.
    if (!getter)
        return false;
    const auto filter = getObjectFilterClasses(getter, engine);
    if (!filter)
        return false;

    // Names are appended to out, which is not cleared, so the result tells whether this call added
    // any, not whether out has content.
    bool any = false;
    for (const char* className: *filter->classes)
    {
        // A class list may hold null entries, and a std::string must not be built from one.
        if (!className)
            continue;
        // The key uses the class name as listed; the server's spelling is made only afterwards, so
        // changing that spelling does not affect which setting is read.
        if (!toBool(getter(str_fmt("%s%d.%s.%s", eventKey.c_str(), n, filter->tag, className))))
            continue;
        // "Groupofpeople" gets its fixed spelling first and is therefore not lowered, even for an
        // engine whose classes are sent in lower case.
        std::string name = className;
        if (name == "Groupofpeople")
            name = "Group Of People";
        else if (filter->lowerCase)
            strtolower(name);
        out.push_back(std::move(name));
        any = true;
    }
    return any;
}

void sendsettings(
    DeviceAgent* agent,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, int>& oldZoneIds,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, int>& newZoneIds,
    std::map<int, ObservableRecord>& newObservableIds,
    bool polygon,
    SettingGetter getter,
    std::set<int>& zonesToAdd,
    std::set<int>& observablesToAdd,
    bool& failed,
    int channel,
    const std::set<int>& ruleZones,
    const json& serverZones,
    const json& serverObservables,
    bool detection,
    bool omit_dependents,
    const RunGuard& guard)
{
    failed = false;
    if (!getter)
        return; //< No settings: nothing to configure.

    const char* const figureStem = figureKeyStem(polygon, detection);
    const char* const eventStem = eventKeyStem(polygon);
    const OB_BASE_TYPE band = polygon ? OB_AREA : OB_LINE;
    const std::map<std::string, int>& slots = polygon ? ZoneEventIdxMap : LineEventIdxMap;

    for (int n = 1; n <= kFigureCount; ++n)
    {
        if (guard.stopped())
            return;
        const std::string figureKey = str_fmt("%s%d", figureStem, n);

        json zone;
        json doc;
        try
        {
            zone = json::parse(kZoneTemplate);
            zone["polygon"] = polygon;
            zone["detection"] = detection;
            zone["channel"] = channel;

            const std::string text = getter(figureKey);
            if (text.empty())
                continue;
            doc = json::parse(text);
            if (!isvalidpoly(doc))
                continue;
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
            continue;
        }

        try
        {
            const int zoneIndex = getZoneIndex(polygon, detection, n);
            const json& figure = doc.at("figure");
            setZoneColour(zone, figure);
            const Point centroid = setZonePoints(zone, figure);
            zone["name"] = doc.at("label");

            const int zoneId = AddOrUpdateZone(baseUrl, credentials, oldZoneIds, newZoneIds,
                zone, zoneIndex, zonesToAdd, serverZones, guard);
            if (zoneId < 0)
            {
                failed = true;
                continue;
            }
            if (!detection)
                continue; //< A non-detection area is a zone only.

            const FigureSettings s(getter, eventStem, n);
            const std::string event = s.text("");
            const int base = getObIndex(band, n, 0, OB_FILTER_INDEX(0));
            const int eventIndex = base + lookupSlot(slots, event);

            json eventBody = json::parse(kEventTemplate);
            eventBody["channel"] = channel;
            const std::string label = doc.at("label").get<std::string>();
            const std::string eventName =
                !polygon && event == "Intrusion" ? std::string("Line Crossing") : event;
            eventBody["name"] = label + " " + eventName;
            eventBody["zone"] = zoneId;
            eventBody["typename"] = lookupText(typenameMap2, event);
            setEventParameters(eventBody, event, s, figure);

            std::vector<ChainEntry> chain = buildChain(agent, getter, s, eventStem, n, base,
                event, label, doc.at("label"), centroid, observablesToAdd, channel);

            // Exactly one observable of the figure triggers: the last one sent; none when a
            // logical rule reads the figure, whose own observables trigger instead.
            const bool usedByRule = ruleZones.count(zoneIndex) != 0;
            if (usedByRule || !chain.empty())
                eventBody["triggers_action"] = false;

            const int eventId = AddOrUpdateObserable(baseUrl, credentials, oldObservableIds,
                newObservableIds, eventBody, eventIndex, observablesToAdd, serverObservables,
                omit_dependents, guard);
            if (eventId < 0)
            {
                failed = true;
                continue;
            }

            int previous = eventId;
            std::vector<int> kept; //< The vest's and the hat's ids, for the And or Or.
            for (size_t k = 0; k < chain.size(); ++k)
            {
                ChainEntry& entry = chain[k];
                json& body = entry.body;
                if (entry.inputMode == 2)
                {
                    const int a = kept.size() > 0 ? kept[0] : -1;
                    const int b = kept.size() > 1 ? kept[1] : -1;
                    body["inputa"] = a;
                    body["inputb"] = b;
                    body["dependents"].push_back(a);
                    body["dependents"].push_back(b);
                    kept.clear();
                }
                else
                {
                    if (entry.useIncrementInputs)
                        body["increment_inputs"].push_back(previous);
                    else
                        body["input"] = previous;
                    body["dependents"].push_back(previous);
                }
                if (k + 1 != chain.size() || usedByRule)
                    body["triggers_action"] = false;

                // A filter that fails is not flagged: its id (-1) becomes the next one's input.
                const int id = AddOrUpdateObserable(baseUrl, credentials, oldObservableIds,
                    newObservableIds, body, base + kObFilterSlotBase + entry.filterIndex,
                    observablesToAdd, serverObservables, omit_dependents, guard);
                if (entry.inputMode == 1)
                    kept.push_back(id);
                else
                    previous = id;
            }
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
            dprintf("send settings json error\n%s\n", getter(figureKey).c_str());
        }
        catch (const std::logic_error& e) //< A setting that does not read as a number.
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
            dprintf("send settings json error\n%s\n", getter(figureKey).c_str());
        }
    }
}

void sendsettingAggressive(
    DeviceAgent* /*agent*/,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    SettingGetter getter,
    std::set<int>& observablesToAdd,
    int channel,
    const json& serverObservables)
{
    // When the switch is off nothing is sent and the id maps stay as they are.
    if (!getter || !toBool(getter("va.aggressive1.enabled")))
        return;
    try
    {
        const auto setting = [&getter](const char* key) { return getter(key); };
        const float seconds = toFloat(setting("va.aggressive1.duration"), "va.aggressive1.duration");
        // This observable reads no zone and no other observable, hence the empty dependents. The
        // casts make the numbers JSON floats: a duration of 2.5 seconds goes out as 2500.0 and a
        // threshold of 60 as 60.0.
        json body = {
            {"typename", "zyl.observable.AggressiveBehaviour"},
            {"channel", channel},
            {"duration", (double) (seconds * 1000.0f)},
            {"threshold",
                (double) toInt(setting("va.aggressive1.threshold"), "va.aggressive1.threshold")},
            {"continuous_threshold",
                (double) toInt(
                    setting("va.aggressive1.cont_threshold"), "va.aggressive1.cont_threshold")},
            {"name", setting("va.aggressive1.name")},
            {"triggers_action", true},
            {"dependents", json::array()},
        };
        AddOrUpdateObserable(baseUrl, credentials, oldObservableIds, newObservableIds, body,
            kAggressiveObIndex, observablesToAdd, serverObservables, /*omitDependents*/ true);
    }
    catch (const json::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
    }
    catch (const std::logic_error& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
    }
}

void strtolower(std::string& text)
{
    // ASCII only, whatever the process's locale: the texts are class names and settings words.
    for (char& c: text)
    {
        // Bytes outside A to Z pass unchanged, so UTF-8 text is not damaged: "Person" becomes
        // "person".
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
    }
}

bool in_str_case(std::string a, std::string b)
{
    // The parameters are copies, so lowering them leaves the caller's strings alone. "DL People
    // Tracker" contains "people", and an empty b is found in any text.
    strtolower(a);
    strtolower(b);
    return a.find(b) != std::string::npos;
}

} // namespace nx::vms_server_plugins::analytics::stub
