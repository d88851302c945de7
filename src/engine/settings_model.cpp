/*
 * Produces the JSON settings form of a device agent by filling in text templates and joining the
 * pieces. deviceAgentSettingsModelText makes the numbered pieces in a loop and then pastes each
 * list between fixed stretches of JSON. Two template styles live side by side: in the {fmt} ones a
 * literal brace is doubled, in the printf-style ones it is single, so a fragment cannot move from
 * one to the other unchanged. Nothing here parses the result, so its commas and brackets depend on
 * the templates and on separator(). The number in a name, such as va.PEvent3, ties together the
 * items of one sub-section.
 */
#include "engine/settings_model.h"

#include <string_view>

#include <fmt/format.h>

#include "common/debug_print.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

// The empty group that opens the top level, every sub-section of the repeated sections and the
// plain sections: the real configuration is done with the server's own tool.
#define VA_NOTICE_GROUP \
    "{\"type\": \"GroupBox\", " \
    "\"caption\": \"Please use analytics server configuration tool to configure settings.\", " \
    "\"items\": []}"

// The same group inside a {fmt} template, where literal braces are doubled.
#define VA_NOTICE_GROUP_FMT \
    "{{\"type\": \"GroupBox\", " \
    "\"caption\": \"Please use analytics server configuration tool to configure settings.\", " \
    "\"items\": []}}"

// JSON allows no comma after the last element of an array. Each numbered piece therefore ends with
// this text: a comma after pieces 1 to 9 of ten, nothing after the tenth.
const char* separator(bool last)
{
    return last ? "" : ",";
}

// The filter block that closes every area and line sub-section. Its keys are suffixes of the
// sub-section's event key. It is template text for {fmt}: {0} is the sub-section number and {2}
// the "visible" value of the accessory group. A line's block says that it does not act on
// counting lines and has no fisheye tracker in its people group.
std::string filterBlockTemplate(std::string_view eventKeyBase, bool forLine)
{
    // This is concatenation, not formatting, so {0} stays a placeholder. For areas k is
    // "va.PEvent{0}", and the later fmt::format call with number 3 turns k + ".Dlot.Car" into
    // "va.PEvent3.Dlot.Car". That is why the placeholder has single braces while the JSON braces
    // in the pieces below are doubled.
    const std::string k = std::string(eventKeyBase) + "{0}";
    // Goes between the "caption" and "items" members, so it brings its own line break and its own
    // closing comma. When it is empty, the comma after the caption already separates the two
    // members.
    const std::string filterDescription = forLine
        ? "\n    \"description\": \"Can be applied except Counting line \","
        : "";
    const char* peopleGroup = forLine
        ? "DL People/Skeleton Tracker"
        : "DL People/Skeleton/Fisheye Tracker";

    // Returns one check box without a trailing comma; the caller adds the comma where another item
    // follows. Suffix and caption become template text, so a brace in them would be taken as {fmt}
    // syntax and a quotation mark would end the JSON string. A hidden box keeps its name and its
    // default in the model.
    auto checkBox =
        [&k](std::string_view suffix, std::string_view caption, bool hidden = false)
        {
            return "        {{\"type\": \"CheckBox\", \"name\": \"" + k + std::string(suffix)
                + "\", \"caption\": \"" + std::string(caption) + "\", \"defaultValue\": false"
                + (hidden ? ", \"visible\": false" : "") + "}}";
        };
    // Each tracker group passes a suffix of its own, so the thresholds are separate settings that
    // merely share the range 1 to 100 and the default 70.
    auto confidence =
        [&k](std::string_view suffix)
        {
            return "        {{\"type\": \"SpinBox\", \"name\": \"" + k + std::string(suffix)
                + "\", \"caption\": \"Confidence Threshold(%)\", \"description\": \". (1 - 100)\", "
                  "\"defaultValue\": 70, \"minValue\": 1, \"maxValue\": 100}}";
        };
    // Makes a nested group with three settings under one base: kind "Hat" in area 2 gives
    // va.PEvent2.PPE.Hat.Enable, va.PEvent2.PPE.Hat.Threshold and va.PEvent2.PPE.Hat.State. The
    // threshold differs from confidence() in ending at 99 and starting from 60.
    auto ppe =
        [&k](std::string_view kind, std::string_view caption)
        {
            const std::string base = k + ".PPE." + std::string(kind);
            return "            {{\"type\": \"GroupBox\", \"caption\": \"" + std::string(caption)
                + "\", \"items\": [\n"
                  "                {{\"type\": \"CheckBox\", \"name\": \"" + base
                + ".Enable\", \"caption\": \"Enable\", \"defaultValue\": false}},\n"
                  "                {{\"type\": \"SpinBox\", \"name\": \"" + base
                + ".Threshold\", \"caption\": \"Confidence Threshold(%)(1-99)\", "
                  "\"defaultValue\": 60, \"minValue\": 1, \"maxValue\": 99}},\n"
                  "                {{\"type\": \"CheckBox\", \"name\": \"" + base
                + ".State\", \"caption\": \"Filtering state (check:Present/uncheck:absent)\", "
                  "\"defaultValue\": false}}\n"
                  "            ]}}";
        };

    // The text grows strictly in JSON order: the opening of the filter object, five groups, then
    // the closing brackets. The first four groups end with a comma and the fifth does not, so a
    // group appended after the fifth needs a comma added before it.
    std::string t;
    t += "{{\n    \"type\": \"GroupBox\",\n    \"caption\": \"Filter\"," + filterDescription
        + "\n    \"items\": [\n";

    t += "    {{\"type\": \"GroupBox\", \"caption\": \"DL Object Tracker\", \"items\": [\n";
    t += checkBox(".Dlot.Person", "Person") + ",\n";
    t += checkBox(".Dlot.Car", "Car") + ",\n";
    t += checkBox(".Dlot.Van", "Van") + ",\n";
    t += checkBox(".Dlot.Bus", "Bus") + ",\n";
    t += checkBox(".Dlot.Truck", "Truck") + ",\n";
    t += checkBox(".Dlot.Motorcycle", "Motorcycle") + ",\n";
    // Hidden boxes take part in the comma sequence like visible ones, because they are still
    // elements of the array.
    t += checkBox(".Dlot.Boat", "Boat", /*hidden*/ true) + ",\n";
    t += checkBox(".Dlot.Forklift", "Forklift") + ",\n";
    t += checkBox(".Dlot.Bicycle", "Bicycle") + ",\n";
    t += checkBox(".Dlot.Bag", "Bag", /*hidden*/ true) + ",\n";
    // This suffix has no .Dlot part: area 1 gets va.PEvent1.Confidence.Threshold, while the people
    // and thermal groups use .Dlpt.Confidence.Threshold and .Dltt.Confidence.Threshold. A key is
    // the identity of its setting, so a renamed key is a different setting.
    t += confidence(".Confidence.Threshold") + "\n";
    t += "    ]}},\n";

    t += "    {{\"type\": \"GroupBox\", \"caption\": \"" + std::string(peopleGroup)
        + "\", \"items\": [\n";
    // Person also exists under .Dlot and .Dltt. The prefix keeps the three boxes independent, so
    // checking one does not change the others.
    t += checkBox(".Dlpt.Person", "Person") + ",\n";
    t += confidence(".Dlpt.Confidence.Threshold") + "\n";
    t += "    ]}},\n";

    t += "    {{\"type\": \"GroupBox\", \"caption\": \"DL Thermal Tracker\", \"items\": [\n";
    t += checkBox(".Dltt.Person", "Person") + ",\n";
    t += checkBox(".Dltt.Vehicle", "Vehicle") + ",\n";
    t += confidence(".Dltt.Confidence.Threshold") + "\n";
    t += "    ]}},\n";

    t += "    {{\"type\": \"GroupBox\", \"caption\": \"Color Filter\", \"items\": [\n";
    // The switch and the ten colours are eleven separate booleans. The model does not link them,
    // so a colour can be checked while Enable is off.
    t += checkBox(".Color.Enable", "Enable") + ",\n";
    t += checkBox(".Color.Black", "Black") + ",\n";
    t += checkBox(".Color.Brown", "Brown") + ",\n";
    t += checkBox(".Color.Grey", "Grey") + ",\n";
    t += checkBox(".Color.Blue", "Blue") + ",\n";
    t += checkBox(".Color.Green", "Green") + ",\n";
    t += checkBox(".Color.Cyan", "Cyan") + ",\n";
    t += checkBox(".Color.Red", "Red") + ",\n";
    t += checkBox(".Color.Magenta", "Magenta") + ",\n";
    t += checkBox(".Color.Yellow", "Yellow") + ",\n";
    t += checkBox(".Color.White", "White") + "\n";
    t += "    ]}},\n";

    // {2} stands without quotation marks because "visible" takes a JSON boolean. getzonemanifest
    // and getlinemanifest pass the text "false" for it, which marks the group as hidden but leaves
    // its settings in the model.
    t += "    {{\"type\": \"GroupBox\", \"caption\": \"Accessary Filter\", \"visible\": {2}, "
         "\"items\": [\n";
    t += ppe("Vest", "High Vis Vest.") + ",\n";
    t += ppe("Hat", "Hard Hat.") + ",\n";
    // The default has to be one of the texts in "range". This is the last element of the accessory
    // group, so no comma follows its closing brace.
    t += "            {{\"type\": \"GroupBox\", \"caption\": \"And/Or available when both enabled\", "
         "\"items\": [\n"
         "                {{\"type\": \"ComboBox\", \"name\": \"" + k + ".PPE.Logical.Type\", "
         "\"caption\": \"Type\", \"defaultValue\": \"And\", \"range\": [\"And\", \"Or\"]}}\n"
         "            ]}}\n";
    t += "    ]}}\n";

    // Closes the "items" array and the filter object without a comma, because both templates place
    // this block as the last item of their sub-section.
    t += "    ]\n}}";
    return t;
}

// {fmt} template of an area sub-section: {0} the number, {1} the separator, {2} the "visible"
// value of the accessory group.
const std::string& zoneTemplate()
{
    // Assembled on the first call and then kept, since the filter block exists only at run time;
    // C++ makes the initialisation of a local static thread-safe. The notice group must be the
    // _FMT variant, because the single braces of the plain one would make fmt::format throw. The
    // loitering, fall and stopped groups are in the model whichever event is selected. The tail
    // closes the sub-section and puts the separator {1} directly after its brace.
    static const std::string kTemplate = std::string(R"json({{
"type": "Section",
"caption": "VA Area {0}",
"items": [
)json" VA_NOTICE_GROUP_FMT R"json(,
{{
    "type": "PolygonFigure",
    "name": "va.Polygon{0}",
    "caption": "Name",
    "defaultValue": {{"label": "VA Area {0}", "points": [], "color": "#e040fb"}}
}},
{{
    "type": "ComboBox",
    "name": "va.PEvent{0}",
    "caption": "Event",
    "defaultValue": "Intrusion",
    "range": ["Intrusion", "Enter", "Exit", "Loitering", "Appear", "Disappear", "Stopped", "Fall"]
}},
{{
    "type": "GroupBox",
    "caption": "Loitering",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.PEvent{0}.Loitering.Threshold",
            "caption": "Threshold(s)",
            "description": "The maximum time to be allowable time for an object to be loitering inside a zone. (1 - 3600)",
            "defaultValue": 5,
            "minValue": 1,
            "maxValue": 3600
        }}
    ]
}},
{{
    "type": "GroupBox",
    "caption": "Fall",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.PEvent{0}.Fall.Duration",
            "caption": "Duration(s)",
            "description": "The duration for fall event. (1 - 120)",
            "defaultValue": 1,
            "minValue": 1,
            "maxValue": 120
        }},
        {{
            "type": "SpinBox",
            "name": "va.PEvent{0}.Fall.Threshold",
            "caption": "Threshold(%)",
            "description": "The confidence threshold for fall event. (0 - 100)%",
            "defaultValue": 0,
            "minValue": 0,
            "maxValue": 100
        }}
    ]
}},
{{
    "type": "GroupBox",
    "caption": "Stopped",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.PEvent{0}.Stopped.Threshold",
            "caption": "Threshold(s)",
            "description": "The maximum time to be allowable time for an object to be stopped inside a zone. (1 - 120)",
            "defaultValue": 5,
            "minValue": 1,
            "maxValue": 120
        }}
    ]
}},
)json") + filterBlockTemplate("va.PEvent", /*forLine*/ false) + "\n]\n}}{1}\n";
    return kTemplate;
}

// {fmt} template of a line sub-section, with the same three arguments as an area's.
const std::string& lineTemplate()
{
    // Built in the same way as the area template, but with va.LEvent as the key base and the line
    // form of the filter block. The figure va.Line4 and the event va.LEvent4 belong together
    // through their number alone. Dots in a name create no nesting: va.LEvent4.Counter and
    // va.LEvent4.Counter.Reset are two separate check boxes in the same group.
    static const std::string kTemplate = std::string(R"json({{
"type": "Section",
"caption": "VA Line {0}",
"items": [
)json" VA_NOTICE_GROUP_FMT R"json(,
{{
    "type": "LineFigure",
    "name": "va.Line{0}",
    "caption": "Name",
    "defaultValue": {{"label": "VA Line {0}", "points": [], "color": "#e040fb"}}
}},
{{
    "type": "ComboBox",
    "name": "va.LEvent{0}",
    "caption": "Event",
    "defaultValue": "Line Crossing",
    "range": ["Line Crossing", "Counting Line", "Tailgating", "Direction Violation"]
}},
{{
    "type": "GroupBox",
    "caption": "Counting Line",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.LEvent{0}.Width",
            "caption": "Width Calibartion(%)",
            "description": "The ratio of width of an object to the horizontal size of the image counted by one. Set 0 to disable width calibration. (0 - 100)",
            "defaultValue": 0,
            "minValue": 0,
            "maxValue": 100
        }},
        {{
            "type": "CheckBox",
            "name": "va.LEvent{0}.Shadow",
            "caption": "Shadow Filter",
            "description": "Suppress the false count caused by the shadow.",
            "defaultValue": false
        }},
        {{
            "type": "CheckBox",
            "name": "va.LEvent{0}.Counter",
            "caption": "Counter",
            "description": "Show Counter of this counting line.",
            "defaultValue": false
        }},
        {{
            "type": "CheckBox",
            "name": "va.LEvent{0}.Counter.Reset",
            "caption": "Reset Counter",
            "description": "Reset counter value.",
            "defaultValue": false
        }}
    ]
}},
{{
    "type": "GroupBox",
    "caption": "Tailgating",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.LEvent{0}.Param",
            "caption": "Tailgating(s)",
            "description": "The minimum time to be allowable between successive object detections. (1 - 60)",
            "defaultValue": 1,
            "minValue": 1,
            "maxValue": 60
        }}
    ]
}},
{{
    "type": "GroupBox",
    "caption": "Direction ",
    "items": [
        {{
            "type": "SpinBox",
            "name": "va.LEvent{0}.Direction.Angle",
            "caption": "Angle(Degrees)",
            "description": "Direction angle in degrees. (1 - 360)",
            "defaultValue": 0,
            "minValue": 0,
            "maxValue": 360
        }},
        {{
            "type": "SpinBox",
            "name": "va.LEvent{0}.Direction.Acceptance",
            "caption": "Acceptance(Degrees)",
            "description": "Direction acceptance in degrees. (0 - 90)",
            "defaultValue": 90,
            "minValue": 0,
            "maxValue": 90
        }}
    ]
}},
)json") + filterBlockTemplate("va.LEvent", /*forLine*/ true) + "\n]\n}}{1}\n";
    return kTemplate;
}

// {fmt} template of a counter sub-section: {0} the number, {1} the separator.
constexpr std::string_view kCounterTemplate = R"json({{
"type": "Section",
"caption": "VA Counter {0}",
"items": [
)json" VA_NOTICE_GROUP_FMT R"json(,
{{"type": "CheckBox", "name": "va.Counter{0}.Enable", "caption": "Enable", "defaultValue": false}},
{{"type": "CheckBox", "name": "va.Counter{0}.Visible", "caption": "Show counter", "defaultValue": false}},
{{"type": "TextField", "name": "va.Counter{0}.Name", "caption": "Counter Name", "defaultValue": "Counter {0}"}},
{{"type": "TextField", "name": "va.Counter{0}.Increment", "caption": "Increment Input", "defaultValue": ""}},
{{"type": "TextField", "name": "va.Counter{0}.Decrement", "caption": "Decrement Input", "defaultValue": ""}},
{{"type": "TextField", "name": "va.Counter{0}.Occupancy", "caption": "Occupancy Input", "defaultValue": ""}},
{{
    "type": "ComboBox",
    "name": "va.Counter{0}.ThresholdOperator",
    "caption": "Threshold Operator",
    "defaultValue": "None",
    "range": ["Greater than or equal to", "Equal to", "Less than or equal to", "Not equal to", "Greater than", "Less than", "None"]
}},
{{"type": "SpinBox", "name": "va.Counter{0}.ThresholdValue", "caption": "Threshold Value", "defaultValue": 0}},
{{"type": "SpinBox", "name": "va.Counter{0}.Position.X", "caption": "X Position", "defaultValue": 32768, "minValue": 0, "maxValue": 65535}},
{{"type": "SpinBox", "name": "va.Counter{0}.Position.Y", "caption": "Y Position", "defaultValue": 32768, "minValue": 0, "maxValue": 65535}},
{{"type": "CheckBox", "name": "va.Counter{0}.Reset", "caption": "Reset counter", "defaultValue": false}}
]
}}{1}
)json";

// printf-style template of a non-detection sub-section: the number four times, the separator.
constexpr const char* kNdZoneTemplate = R"json({
"type": "Section",
"caption": "VA Non-Detection Area %d",
"items": [
)json" VA_NOTICE_GROUP R"json(,
{
    "type": "GroupBox",
    "caption": "VA Non-Detection Area %d",
    "items": [
        {
            "type": "PolygonFigure",
            "name": "va.ndPolygon%d",
            "caption": "Name",
            "defaultValue": {"label": "VA ND Area %d", "points": [], "color": "#e040fb"}
        }
    ]
}
]
}%s
)json";

// printf-style template of a logical rule: the number twice, the separator.
constexpr const char* kLogicalRuleTemplate =
    R"json({"type": "TextField", "name": "va.LogicalRule%d", "caption": "Logical Rule %d", "defaultValue": ""}%s
)json";

// printf-style template of a classification group: the number four times, the separator.
constexpr const char* kClassTemplate = R"json({
    "type": "GroupBox",
    "caption": "Classification Person",
    "items": [
        {"type": "TextField", "name": "va.class%d.area.min", "caption": "Min Area(sqft)", "defaultValue": "5"},
        {"type": "TextField", "name": "va.class%d.area.max", "caption": "Max Area(sqft)", "defaultValue": "20"},
        {"type": "TextField", "name": "va.class%d.speed.min", "caption": "Min Speed(mph)", "defaultValue": "0"},
        {"type": "TextField", "name": "va.class%d.speed.max", "caption": "Max Speed(mph)", "defaultValue": "20"}
    ]
}%s
)json";

// Sets the count for areas, lines, counters, non-detection areas and logical rules together; 11
// would add va.PEvent11, va.LEvent11 and so on. It must be at least 1, because the fixed text puts
// a comma before the logical rules, and an empty list would leave that comma dangling.
constexpr int kRepeatCount = 10;

} // namespace

// For n = 3 and last = false the result contains "VA Area 3", va.Polygon3 and
// va.PEvent3.Loitering.Threshold, and ends with a comma after the closing brace. fmt::runtime is
// needed because the template is not a compile-time constant, so a malformed placeholder or a
// stray brace shows up only as an exception when this runs.
std::string getzonemanifest(int n, bool last)
{
    return fmt::format(fmt::runtime(zoneTemplate()), n, separator(last), "false");
}

// Takes the same arguments in the same order as the area version. For n = 10 and last = true it
// yields va.Line10 and va.LEvent10, with nothing after the closing brace.
std::string getlinemanifest(int n, bool last)
{
    return fmt::format(fmt::runtime(lineTemplate()), n, separator(last), "false");
}

// The arguments are matched by position: four numbers for the two captions, the name and the
// label, then the separator. Another %d in the template needs another n before the separator, and
// a literal percent sign would have to be doubled.
std::string getndzonemanifest(int n, bool last)
{
    return str_fmt(kNdZoneTemplate, n, n, n, n, separator(last));
}

// For n = 2 and last = false this is one text field named va.LogicalRule2 with the caption
// "Logical Rule 2", followed by a comma.
std::string getlrmanifest(int n, bool last)
{
    return str_fmt(kLogicalRuleTemplate, n, n, separator(last));
}

// The template is a constexpr string_view, so it is passed without fmt::runtime. It has no {2},
// because a counter has no filter block and thus no accessory group to hide.
std::string getcountermanifest(int n, bool last)
{
    return fmt::format(kCounterTemplate, n, separator(last));
}

// The number goes only into the four names, such as va.class1.area.min; the group's caption is the
// same for each n. The limits are text fields, so their defaults are quoted texts and not JSON
// numbers.
std::string getclassmanifest(int n, bool last)
{
    return str_fmt(kClassTemplate, n, n, n, n, separator(last));
}

// Returns finished JSON, in which the doubled braces have become single. It must not go through
// fmt::format again, which would read those braces as placeholders. The text depends on no
// argument or setting, so repeated calls give equal results.
std::string deviceAgentSettingsModelText()
{
    std::string areas;
    std::string lines;
    std::string counters;
    std::string ndAreas;
    std::string logicalRules;
    // Counts from 1 because n appears in captions and setting names. The five lists grow in step,
    // and each gets its own run of separators.
    for (int n = 1; n <= kRepeatCount; ++n)
    {
        // True only for n = 10, which leaves the comma off the final element of each list.
        const bool last = n == kRepeatCount;
        areas += getzonemanifest(n, last);
        lines += getlinemanifest(n, last);
        // Gives the same text as getcountermanifest(n, last), so a change to the template's
        // arguments has to be made in both places.
        counters += fmt::format(kCounterTemplate, n, separator(last));
        ndAreas += getndzonemanifest(n, last);
        logicalRules += getlrmanifest(n, last);
    }

    std::string t;
    // Only saves reallocations. The 8192 leaves room for the fixed text and the logical rules,
    // which are not in the sum; if it is too small, the string simply grows.
    t.reserve(areas.size() + lines.size() + counters.size() + ndAreas.size() + 8192);

    // Appended as it is, without formatting. Braces are therefore single, the plain notice group
    // is the right one, and percent signs in captions such as "Area Threshold(%)" need no
    // doubling.
    t += R"json({
"type": "Settings",
"items": [
)json" VA_NOTICE_GROUP R"json(,
{
    "type": "ComboBox",
    "name": "va.server.selected",
    "caption": "Select Server",
    "defaultValue": "Auto",
    "range": ["Auto", "Server 1", "Server 2", "Server 3", "Server 4"],
    "visible": false
},
{
    "type": "ComboBox",
    "name": "va.tracking.engine",
    "caption": "Tracking Engine",
    "defaultValue": "DL Object Tracker",
    "range": ["DL Object Tracker", "DL Fisheye Tracker", "DL Thermal Tracker", "DL People Tracker"]
}
],
"sections": [
{
"type": "Section",
"caption": "VA Areas",
"sections": [
)json";
    // Each list goes in between the "[" that ends the preceding literal and the "]" that begins
    // the next one. The literals supply the commas between top-level sections, the lists only
    // those between their own elements.
    t += areas;
    t += R"json(]
},
{
"type": "Section",
"caption": "VA Lines",
"sections": [
)json";
    t += lines;
    t += R"json(]
},
{
"type": "Section",
"caption": "VA Counters",
"sections": [
)json";
    // Counters, like areas and lines, are sub-sections and so belong in a "sections" array; placed
    // under "items" they would be in the wrong kind of list.
    t += counters;
    t += R"json(]
},
{
"type": "Section",
"caption": "VA Non-Detection Areas",
"sections": [
)json";
    t += ndAreas;
    // Tamper, Advanced and Display occur once per device, so their setting names carry no number
    // and the three fit in one literal. They hold their settings directly in "items". The literal
    // ends inside the "items" of the Logical Rule section, after the notice group and a comma,
    // ready for the first rule.
    t += R"json(]
},
{
"type": "Section",
"caption": "Tamper",
"items": [
)json" VA_NOTICE_GROUP R"json(,
{"type": "CheckBox", "name": "va.tamper.enabled", "caption": "Enable", "defaultValue": true},
{
    "type": "SpinBox",
    "name": "va.tamper.alarm_timeout",
    "caption": "Alarm Timeout(s)",
    "description": "The length of time that the image must be persistently changed before the alarm is triggered (1 - 60)",
    "defaultValue": 20,
    "minValue": 1,
    "maxValue": 60
},
{
    "type": "SpinBox",
    "name": "va.tamper.area_threshold",
    "caption": "Area Threshold(%)",
    "description": "Area percentage of the image which must be changed for tampering to be triggered (1 - 100)",
    "defaultValue": 40,
    "minValue": 1,
    "maxValue": 100
},
{
    "type": "CheckBox",
    "name": "va.tamper.low_light",
    "caption": "Suppress Alarm on Lights On/Off",
    "description": "Suppress the false alarm caused by turning the light on / off",
    "defaultValue": false
}
]
},
{
"type": "Section",
"caption": "Advanced",
"items": [
)json" VA_NOTICE_GROUP R"json(,
{
    "type": "GroupBox",
    "caption": "ADVANCED",
    "items": [
        {
            "type": "GroupBox",
            "caption": "Tracker",
            "items": [
                {"type": "SpinBox", "name": "va.advanced.tracker.holdontime", "caption": "Stationary Hold-On Time(s)", "defaultValue": 60, "minValue": 0, "maxValue": 3600},
                {"type": "SpinBox", "name": "va.advanced.tracker.minobjsize", "caption": "Minimum Object Size(blob pixels)", "defaultValue": 10, "minValue": 1, "maxValue": 1000},
                {"type": "SpinBox", "name": "va.advanced.tracker.stationarytime", "caption": "Abandoned Object Threshold(s)", "defaultValue": 5, "minValue": 1, "maxValue": 3600},
                {"type": "DoubleSpinBox", "name": "va.advanced.tracker.sensitivitythreshold", "caption": "Object Tracker Sensitivity", "description": "2.0 - 8.0", "defaultValue": 4, "minValue": 2, "maxValue": 8},
                {"type": "ComboBox", "name": "va.advanced.tracker.detectionpoint", "caption": "Detection Point", "defaultValue": "Auto", "range": ["Auto", "Centroid", "Midbottom"]},
                {"type": "CheckBox", "name": "va.advanced.require_initial_movement", "caption": "Require initial movement", "defaultValue": true}
            ]
        },
        {
            "type": "GroupBox",
            "caption": "Scene Change",
            "items": [
                {"type": "ComboBox", "name": "va.advanced.scenechange.mode", "caption": "Mode", "defaultValue": "Automatic", "range": ["Automatic", "Manual", "Disabled"]},
                {"type": "SpinBox", "name": "va.advanced.scenechange.duration", "caption": "Duration(s)", "defaultValue": 10, "minValue": 1, "maxValue": 60},
                {"type": "SpinBox", "name": "va.advanced.scenechange.areathreshold", "caption": "Area Threshold(%)", "defaultValue": 50, "minValue": 1, "maxValue": 100}
            ]
        }
    ]
}
]
},
{
"type": "Section",
"caption": "Display",
"items": [
)json" VA_NOTICE_GROUP R"json(,
{
    "type": "GroupBox",
    "caption": "Object Informations.",
    "items": [
        {"type": "CheckBox", "name": "va.objshow.height", "caption": "Height", "description": "Available while calibration is enabled.", "defaultValue": true},
        {"type": "CheckBox", "name": "va.objshow.area", "caption": "Area", "description": "Available while calibration is enabled.", "defaultValue": true},
        {"type": "CheckBox", "name": "va.objshow.color", "caption": "Color", "description": "Shows object's color signatures.", "defaultValue": true}
    ]
},
{"type": "ComboBox", "name": "va.display.unit", "caption": "Display Unit", "defaultValue": "Imperial", "range": ["Metric", "Imperial"]}
]
},
{
"type": "Section",
"caption": "Logical Rule",
"items": [
)json" VA_NOTICE_GROUP R"json(,
)json";
    // These are plain text fields, not sub-sections, which is why they follow the notice group
    // within an "items" array.
    t += logicalRules;
    // Closes, from the inside out, the rules' "items", their section, the top-level "sections" and
    // the root object.
    t += R"json(]
}
]
})json";
    return t;
}

} // namespace nx::vms_server_plugins::analytics::stub

#undef VA_NOTICE_GROUP
#undef VA_NOTICE_GROUP_FMT
