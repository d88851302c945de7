// The device-agent settings model as the VMS reads it: the page layout, every setting's key,
// control, caption, default and limits, and what an agent receives before anybody changes them.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/settings_model.h"

namespace {

using nlohmann::ordered_json;
using namespace nx::vms_server_plugins::analytics::stub;

const char* const kNoticeCaption =
    "Please use analytics server configuration tool to configure settings.";

std::vector<std::string> memberNames(const ordered_json& object)
{
    std::vector<std::string> names;
    for (const auto& [key, value]: object.items())
        names.push_back(key);
    return names;
}

/** The kind of a JSON value, with signed and unsigned integers as one kind. */
std::string kindOf(const ordered_json& value)
{
    if (value.is_number_integer())
        return "integer";
    return value.type_name();
}

ordered_json model()
{
    return ordered_json::parse(deviceAgentSettingsModelText());
}

/** A setting found in the model, with the captions of the groups that enclose it. */
struct Setting
{
    std::string group; //< Group captions joined with " / "; empty: directly in the section.
    ordered_json item;
};

/** A group found in the model, with the captions of the groups that enclose it. */
struct Group
{
    std::string path;
    ordered_json group;
};

void collect(const ordered_json& items, const std::string& path, std::vector<Setting>* settings,
    std::vector<Group>* groups)
{
    for (const auto& item: items)
    {
        if (item.value("type", "") == "GroupBox")
        {
            const std::string caption = item["caption"];
            if (caption == kNoticeCaption)
                continue;
            const std::string inner = path.empty() ? caption : path + " / " + caption;
            if (groups)
                groups->push_back({inner, item});
            collect(item["items"], inner, settings, groups);
        }
        else
        {
            settings->push_back({path, item});
        }
    }
}

std::vector<Setting> settingsOf(const ordered_json& container, std::vector<Group>* groups = nullptr)
{
    std::vector<Setting> settings;
    collect(container["items"], "", &settings, groups);
    return settings;
}

bool isNotice(const ordered_json& item)
{
    return item == ordered_json::parse(std::string(R"({"type": "GroupBox", "caption": ")")
        + kNoticeCaption + R"(", "items": []})");
}

/** One expected setting: key, control, enclosing groups, caption, default and limits. */
struct Row
{
    std::string key;
    std::string type;
    std::string group;
    std::string caption;
    ordered_json defaultValue;
    std::vector<std::string> range = {}; //< Empty: no "range" member.
    std::optional<int> minValue = std::nullopt;
    std::optional<int> maxValue = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    bool hidden = false;
};

using Range = std::vector<std::string>;

ordered_json figureDefault(const std::string& label)
{
    return ordered_json{{"label", label}, {"points", ordered_json::array()}, {"color", "#e040fb"}};
}

void expectMatches(const std::vector<Setting>& actual, const std::vector<Row>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const Row& e = expected[i];
        const Setting& a = actual[i];
        SCOPED_TRACE(e.key);
        EXPECT_EQ(a.group, e.group);
        std::set<std::string> members = {"type", "name", "caption", "defaultValue"};
        if (!e.range.empty())
            members.insert("range");
        if (e.minValue)
            members.insert("minValue");
        if (e.maxValue)
            members.insert("maxValue");
        if (e.description)
            members.insert("description");
        if (e.hidden)
            members.insert("visible");
        const auto names = memberNames(a.item);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), members);

        EXPECT_EQ(a.item["name"], e.key);
        EXPECT_EQ(a.item["type"], e.type);
        EXPECT_EQ(a.item["caption"], e.caption);
        EXPECT_EQ(kindOf(a.item["defaultValue"]), kindOf(e.defaultValue));
        EXPECT_EQ(a.item["defaultValue"], e.defaultValue);
        if (!e.range.empty())
        {
            EXPECT_EQ(a.item["range"], ordered_json(e.range));
        }
        if (e.minValue)
        {
            EXPECT_EQ(a.item["minValue"], *e.minValue);
        }
        if (e.maxValue)
        {
            EXPECT_EQ(a.item["maxValue"], *e.maxValue);
        }
        if (e.description)
        {
            EXPECT_EQ(a.item["description"], *e.description);
        }
        if (e.hidden)
        {
            EXPECT_EQ(a.item["visible"], false);
        }
    }
}

std::vector<Row> filterRows(const std::string& k, bool forLine)
{
    const std::string dlot = "Filter / DL Object Tracker";
    const std::string dlpt = std::string("Filter / ")
        + (forLine ? "DL People/Skeleton Tracker" : "DL People/Skeleton/Fisheye Tracker");
    const std::string dltt = "Filter / DL Thermal Tracker";
    const std::string color = "Filter / Color Filter";
    const std::string vest = "Filter / Accessary Filter / High Vis Vest.";
    const std::string hat = "Filter / Accessary Filter / Hard Hat.";
    const std::string logic = "Filter / Accessary Filter / And/Or available when both enabled";
    const std::string conf = "Confidence Threshold(%)";
    const std::string ppeConf = "Confidence Threshold(%)(1-99)";
    const std::string state = "Filtering state (check:Present/uncheck:absent)";
    auto box = [](std::string key, std::string group, std::string caption, bool hidden = false)
        {
            Row r{key, "CheckBox", group, caption, false};
            r.hidden = hidden;
            return r;
        };
    return {
        box(k + ".Dlot.Person", dlot, "Person"),
        box(k + ".Dlot.Car", dlot, "Car"),
        box(k + ".Dlot.Van", dlot, "Van"),
        box(k + ".Dlot.Bus", dlot, "Bus"),
        box(k + ".Dlot.Truck", dlot, "Truck"),
        box(k + ".Dlot.Motorcycle", dlot, "Motorcycle"),
        box(k + ".Dlot.Boat", dlot, "Boat", /*hidden*/ true),
        box(k + ".Dlot.Forklift", dlot, "Forklift"),
        box(k + ".Dlot.Bicycle", dlot, "Bicycle"),
        box(k + ".Dlot.Bag", dlot, "Bag", /*hidden*/ true),
        {k + ".Confidence.Threshold", "SpinBox", dlot, conf, 70, {}, 1, 100, ". (1 - 100)"},
        box(k + ".Dlpt.Person", dlpt, "Person"),
        {k + ".Dlpt.Confidence.Threshold", "SpinBox", dlpt, conf, 70, {}, 1, 100, ". (1 - 100)"},
        box(k + ".Dltt.Person", dltt, "Person"),
        box(k + ".Dltt.Vehicle", dltt, "Vehicle"),
        {k + ".Dltt.Confidence.Threshold", "SpinBox", dltt, conf, 70, {}, 1, 100, ". (1 - 100)"},
        box(k + ".Color.Enable", color, "Enable"),
        box(k + ".Color.Black", color, "Black"),
        box(k + ".Color.Brown", color, "Brown"),
        box(k + ".Color.Grey", color, "Grey"),
        box(k + ".Color.Blue", color, "Blue"),
        box(k + ".Color.Green", color, "Green"),
        box(k + ".Color.Cyan", color, "Cyan"),
        box(k + ".Color.Red", color, "Red"),
        box(k + ".Color.Magenta", color, "Magenta"),
        box(k + ".Color.Yellow", color, "Yellow"),
        box(k + ".Color.White", color, "White"),
        box(k + ".PPE.Vest.Enable", vest, "Enable"),
        {k + ".PPE.Vest.Threshold", "SpinBox", vest, ppeConf, 60, {}, 1, 99},
        box(k + ".PPE.Vest.State", vest, state),
        box(k + ".PPE.Hat.Enable", hat, "Enable"),
        {k + ".PPE.Hat.Threshold", "SpinBox", hat, ppeConf, 60, {}, 1, 99},
        box(k + ".PPE.Hat.State", hat, state),
        {k + ".PPE.Logical.Type", "ComboBox", logic, "Type", "And", Range{"And", "Or"}},
    };
}

std::vector<Row> areaRows(int n)
{
    const std::string s = std::to_string(n);
    const std::string k = "va.PEvent" + s;
    std::vector<Row> rows = {
        {"va.Polygon" + s, "PolygonFigure", "", "Name", figureDefault("VA Area " + s)},
        {k, "ComboBox", "", "Event", "Intrusion",
            Range{"Intrusion", "Enter", "Exit", "Loitering", "Appear", "Disappear", "Stopped",
                "Fall"}},
        {k + ".Loitering.Threshold", "SpinBox", "Loitering", "Threshold(s)", 5, {}, 1, 3600,
            "The maximum time to be allowable time for an object to be loitering inside a zone. "
            "(1 - 3600)"},
        {k + ".Fall.Duration", "SpinBox", "Fall", "Duration(s)", 1, {}, 1, 120,
            "The duration for fall event. (1 - 120)"},
        {k + ".Fall.Threshold", "SpinBox", "Fall", "Threshold(%)", 0, {}, 0, 100,
            "The confidence threshold for fall event. (0 - 100)%"},
        {k + ".Stopped.Threshold", "SpinBox", "Stopped", "Threshold(s)", 5, {}, 1, 120,
            "The maximum time to be allowable time for an object to be stopped inside a zone. "
            "(1 - 120)"},
    };
    for (auto& r: filterRows(k, /*forLine*/ false))
        rows.push_back(r);
    return rows;
}

std::vector<Row> lineRows(int n)
{
    const std::string s = std::to_string(n);
    const std::string k = "va.LEvent" + s;
    const std::string counting = "Counting Line";
    std::vector<Row> rows = {
        {"va.Line" + s, "LineFigure", "", "Name", figureDefault("VA Line " + s)},
        {k, "ComboBox", "", "Event", "Line Crossing",
            Range{"Line Crossing", "Counting Line", "Tailgating", "Direction Violation"}},
        {k + ".Width", "SpinBox", counting, "Width Calibartion(%)", 0, {}, 0, 100,
            "The ratio of width of an object to the horizontal size of the image counted by one. "
            "Set 0 to disable width calibration. (0 - 100)"},
        {k + ".Shadow", "CheckBox", counting, "Shadow Filter", false, {}, {}, {},
            "Suppress the false count caused by the shadow."},
        {k + ".Counter", "CheckBox", counting, "Counter", false, {}, {}, {},
            "Show Counter of this counting line."},
        {k + ".Counter.Reset", "CheckBox", counting, "Reset Counter", false, {}, {}, {},
            "Reset counter value."},
        {k + ".Param", "SpinBox", "Tailgating", "Tailgating(s)", 1, {}, 1, 60,
            "The minimum time to be allowable between successive object detections. (1 - 60)"},
        {k + ".Direction.Angle", "SpinBox", "Direction ", "Angle(Degrees)", 0, {}, 0, 360,
            "Direction angle in degrees. (1 - 360)"},
        {k + ".Direction.Acceptance", "SpinBox", "Direction ", "Acceptance(Degrees)", 90, {}, 0,
            90, "Direction acceptance in degrees. (0 - 90)"},
    };
    for (auto& r: filterRows(k, /*forLine*/ true))
        rows.push_back(r);
    return rows;
}

std::vector<Row> counterRows(int n)
{
    const std::string s = std::to_string(n);
    const std::string k = "va.Counter" + s;
    return {
        {k + ".Enable", "CheckBox", "", "Enable", false},
        {k + ".Visible", "CheckBox", "", "Show counter", false},
        {k + ".Name", "TextField", "", "Counter Name", "Counter " + s},
        {k + ".Increment", "TextField", "", "Increment Input", ""},
        {k + ".Decrement", "TextField", "", "Decrement Input", ""},
        {k + ".Occupancy", "TextField", "", "Occupancy Input", ""},
        {k + ".ThresholdOperator", "ComboBox", "", "Threshold Operator", "None",
            Range{"Greater than or equal to", "Equal to", "Less than or equal to", "Not equal to",
                "Greater than", "Less than", "None"}},
        {k + ".ThresholdValue", "SpinBox", "", "Threshold Value", 0},
        {k + ".Position.X", "SpinBox", "", "X Position", 32768, {}, 0, 65535},
        {k + ".Position.Y", "SpinBox", "", "Y Position", 32768, {}, 0, 65535},
        {k + ".Reset", "CheckBox", "", "Reset counter", false},
    };
}

//-------------------------------------------------------------------------------------------------

TEST(SettingsModel, LayoutOfSectionsInOrder)
{
    const auto m = model();
    EXPECT_EQ(memberNames(m), (std::vector<std::string>{"type", "items", "sections"}));
    EXPECT_EQ(m["type"], "Settings");
    ASSERT_GE(m["items"].size(), 1u);
    EXPECT_TRUE(isNotice(m["items"][0]));

    const std::vector<std::string> captions = {"VA Areas", "VA Lines", "VA Counters",
        "VA Non-Detection Areas", "Tamper", "Advanced", "Display", "Logical Rule"};
    const std::vector<std::string> subCaptions = {
        "VA Area ", "VA Line ", "VA Counter ", "VA Non-Detection Area "};
    const auto& sections = m["sections"];
    ASSERT_EQ(sections.size(), captions.size());
    for (size_t i = 0; i < captions.size(); ++i)
    {
        SCOPED_TRACE(captions[i]);
        const auto& section = sections[i];
        EXPECT_EQ(section["type"], "Section");
        EXPECT_EQ(section["caption"], captions[i]);
        if (i < 4)
        {
            // The repeated sections hold only their sub-sections, each opening with the notice.
            EXPECT_EQ(memberNames(section), (std::vector<std::string>{"type", "caption", "sections"}));
            ASSERT_EQ(section["sections"].size(), 10u);
            for (int n = 1; n <= 10; ++n)
            {
                const auto& sub = section["sections"][n - 1];
                EXPECT_EQ(memberNames(sub), (std::vector<std::string>{"type", "caption", "items"}));
                EXPECT_EQ(sub["type"], "Section");
                EXPECT_EQ(sub["caption"], subCaptions[i] + std::to_string(n));
                ASSERT_GE(sub["items"].size(), 2u);
                EXPECT_TRUE(isNotice(sub["items"][0]));
                for (size_t j = 1; j < sub["items"].size(); ++j)
                    EXPECT_FALSE(isNotice(sub["items"][j]));
            }
        }
        else
        {
            EXPECT_EQ(memberNames(section), (std::vector<std::string>{"type", "caption", "items"}));
            ASSERT_GE(section["items"].size(), 2u);
            EXPECT_TRUE(isNotice(section["items"][0]));
        }
    }
}

TEST(SettingsModel, TopLevelItems)
{
    const auto m = model();
    expectMatches(settingsOf(m),
        {
            {"va.server.selected", "ComboBox", "", "Select Server", "Auto",
                Range{"Auto", "Server 1", "Server 2", "Server 3", "Server 4"}, {}, {}, {},
                /*hidden*/ true},
            {"va.tracking.engine", "ComboBox", "", "Tracking Engine", "DL Object Tracker",
                Range{"DL Object Tracker", "DL Fisheye Tracker", "DL Thermal Tracker",
                    "DL People Tracker"}},
        });
}

TEST(SettingsModel, EveryAreaSubSection)
{
    const auto m = model();
    for (int n = 1; n <= 10; ++n)
    {
        SCOPED_TRACE("area " + std::to_string(n));
        expectMatches(settingsOf(m["sections"][0]["sections"][n - 1]), areaRows(n));
    }
}

TEST(SettingsModel, EveryLineSubSection)
{
    const auto m = model();
    for (int n = 1; n <= 10; ++n)
    {
        SCOPED_TRACE("line " + std::to_string(n));
        expectMatches(settingsOf(m["sections"][1]["sections"][n - 1]), lineRows(n));
    }
}

TEST(SettingsModel, EveryCounterSubSection)
{
    const auto m = model();
    for (int n = 1; n <= 10; ++n)
    {
        SCOPED_TRACE("counter " + std::to_string(n));
        expectMatches(settingsOf(m["sections"][2]["sections"][n - 1]), counterRows(n));
    }
}

TEST(SettingsModel, EveryNonDetectionSubSection)
{
    const auto m = model();
    for (int n = 1; n <= 10; ++n)
    {
        const std::string s = std::to_string(n);
        SCOPED_TRACE("non-detection area " + s);
        const auto& sub = m["sections"][3]["sections"][n - 1];
        ASSERT_EQ(sub["items"].size(), 2u);
        EXPECT_EQ(sub["items"][1]["caption"], "VA Non-Detection Area " + s);
        expectMatches(settingsOf(sub),
            {{"va.ndPolygon" + s, "PolygonFigure", "VA Non-Detection Area " + s, "Name",
                figureDefault("VA ND Area " + s)}});
    }
}

TEST(SettingsModel, TamperAdvancedDisplayAndLogicalRuleSections)
{
    const auto m = model();
    const auto& sections = m["sections"];

    expectMatches(settingsOf(sections[4]),
        {
            {"va.tamper.enabled", "CheckBox", "", "Enable", true},
            {"va.tamper.alarm_timeout", "SpinBox", "", "Alarm Timeout(s)", 20, {}, 1, 60,
                "The length of time that the image must be persistently changed before the alarm "
                "is triggered (1 - 60)"},
            {"va.tamper.area_threshold", "SpinBox", "", "Area Threshold(%)", 40, {}, 1, 100,
                "Area percentage of the image which must be changed for tampering to be "
                "triggered (1 - 100)"},
            {"va.tamper.low_light", "CheckBox", "", "Suppress Alarm on Lights On/Off", false, {},
                {}, {}, "Suppress the false alarm caused by turning the light on / off"},
        });

    const std::string tracker = "ADVANCED / Tracker";
    const std::string scene = "ADVANCED / Scene Change";
    expectMatches(settingsOf(sections[5]),
        {
            {"va.advanced.tracker.holdontime", "SpinBox", tracker, "Stationary Hold-On Time(s)",
                60, {}, 0, 3600},
            {"va.advanced.tracker.minobjsize", "SpinBox", tracker,
                "Minimum Object Size(blob pixels)", 10, {}, 1, 1000},
            {"va.advanced.tracker.stationarytime", "SpinBox", tracker,
                "Abandoned Object Threshold(s)", 5, {}, 1, 3600},
            {"va.advanced.tracker.sensitivitythreshold", "DoubleSpinBox", tracker,
                "Object Tracker Sensitivity", 4, {}, 2, 8, "2.0 - 8.0"},
            {"va.advanced.tracker.detectionpoint", "ComboBox", tracker, "Detection Point", "Auto",
                Range{"Auto", "Centroid", "Midbottom"}},
            {"va.advanced.require_initial_movement", "CheckBox", tracker,
                "Require initial movement", true},
            {"va.advanced.scenechange.mode", "ComboBox", scene, "Mode", "Automatic",
                Range{"Automatic", "Manual", "Disabled"}},
            {"va.advanced.scenechange.duration", "SpinBox", scene, "Duration(s)", 10, {}, 1, 60},
            {"va.advanced.scenechange.areathreshold", "SpinBox", scene, "Area Threshold(%)", 50,
                {}, 1, 100},
        });

    const std::string info = "Object Informations.";
    const std::string calibration = "Available while calibration is enabled.";
    expectMatches(settingsOf(sections[6]),
        {
            {"va.objshow.height", "CheckBox", info, "Height", true, {}, {}, {}, calibration},
            {"va.objshow.area", "CheckBox", info, "Area", true, {}, {}, {}, calibration},
            {"va.objshow.color", "CheckBox", info, "Color", true, {}, {}, {},
                "Shows object's color signatures."},
            {"va.display.unit", "ComboBox", "", "Display Unit", "Imperial",
                Range{"Metric", "Imperial"}},
        });

    std::vector<Row> rules;
    for (int n = 1; n <= 10; ++n)
    {
        const std::string s = std::to_string(n);
        rules.push_back({"va.LogicalRule" + s, "TextField", "", "Logical Rule " + s, ""});
    }
    expectMatches(settingsOf(sections[7]), rules);
}

TEST(SettingsModel, OnlyTheAccessoryAndLineFilterGroupsCarryExtraMembers)
{
    const auto m = model();
    for (int s = 0; s < 8; ++s)
    {
        std::vector<const ordered_json*> containers;
        if (s < 4)
            for (const auto& sub: m["sections"][s]["sections"])
                containers.push_back(&sub);
        else
            containers.push_back(&m["sections"][s]);

        for (const ordered_json* container: containers)
        {
            std::vector<Group> groups;
            settingsOf(*container, &groups);
            int accessoryGroups = 0;
            for (const auto& g: groups)
            {
                SCOPED_TRACE(std::string((*container)["caption"]) + ": " + g.path);
                if (g.path == "Filter / Accessary Filter")
                {
                    ++accessoryGroups;
                    EXPECT_EQ(memberNames(g.group),
                        (std::vector<std::string>{"type", "caption", "visible", "items"}));
                    EXPECT_EQ(g.group["visible"], false);
                }
                else if (g.path == "Filter" && s == 1)
                {
                    EXPECT_EQ(memberNames(g.group),
                        (std::vector<std::string>{"type", "caption", "description", "items"}));
                    EXPECT_EQ(g.group["description"], "Can be applied except Counting line ");
                }
                else
                {
                    EXPECT_EQ(memberNames(g.group),
                        (std::vector<std::string>{"type", "caption", "items"}));
                }
            }
            EXPECT_EQ(accessoryGroups, s < 2 ? 1 : 0);
        }
    }
}

TEST(SettingsModel, KeysAreDistinctAndCountedPerGroup)
{
    const auto m = model();
    std::set<std::string> all;
    size_t total = 0;
    auto count = [&](const ordered_json& container)
        {
            size_t keys = 0;
            for (const auto& s: settingsOf(container))
            {
                const std::string key = s.item["name"];
                EXPECT_EQ(key.rfind("va.", 0), 0u) << key;
                EXPECT_TRUE(all.insert(key).second) << "duplicate " << key;
                ++keys;
            }
            total += keys;
            return keys;
        };
    auto countSubSections = [&](const ordered_json& section)
        {
            size_t keys = 0;
            for (const auto& sub: section["sections"])
                keys += count(sub);
            return keys;
        };

    EXPECT_EQ(count(m), 2u);
    EXPECT_EQ(countSubSections(m["sections"][0]), 400u);
    EXPECT_EQ(countSubSections(m["sections"][1]), 430u);
    EXPECT_EQ(countSubSections(m["sections"][2]), 110u);
    EXPECT_EQ(countSubSections(m["sections"][3]), 10u);
    EXPECT_EQ(count(m["sections"][4]), 4u);
    EXPECT_EQ(count(m["sections"][5]), 9u);
    EXPECT_EQ(count(m["sections"][6]), 4u);
    EXPECT_EQ(count(m["sections"][7]), 10u);
    EXPECT_EQ(total, 979u);
    EXPECT_EQ(all.size(), 979u);
}

//-------------------------------------------------------------------------------------------------
// Section builders

struct Builder
{
    const char* name;
    std::string (*build)(int, bool);
    int section; //< Index of the model section whose sub-section n the builder gives; -1: none.
};

TEST(SettingsModelBuilders, SeparatorAndLineEndAndTheirPlaceInTheModel)
{
    const Builder builders[] = {
        {"zone", &getzonemanifest, 0},
        {"line", &getlinemanifest, 1},
        {"counter", &getcountermanifest, 2},
        {"nd zone", &getndzonemanifest, 3},
        {"logical rule", &getlrmanifest, -1},
        {"class", &getclassmanifest, -1},
    };
    const auto m = model();
    for (const auto& b: builders)
    {
        for (int n: {1, 7, 10})
        {
            SCOPED_TRACE(std::string(b.name) + " " + std::to_string(n));
            const std::string notLast = b.build(n, false);
            const std::string last = b.build(n, true);
            ASSERT_GE(last.size(), 2u);
            EXPECT_EQ(last.substr(last.size() - 2), "}\n");
            EXPECT_EQ(notLast, last.substr(0, last.size() - 1) + ",\n");

            ordered_json parsed;
            ASSERT_NO_THROW(parsed = ordered_json::parse(last));
            if (b.section >= 0)
            {
                EXPECT_EQ(parsed, m["sections"][b.section]["sections"][n - 1]);
            }
        }
    }

    // The logical rules take their place after the notice.
    for (int n = 1; n <= 10; ++n)
        EXPECT_EQ(ordered_json::parse(getlrmanifest(n, true)), m["sections"][7]["items"][n]);
}

TEST(SettingsModelBuilders, LastSubSectionClosesTheArrayWithoutTrailingComma)
{
    // Joined as the model joins them, 1 to 9 with a separator and 10 without, the sub-sections
    // form a strict JSON array.
    for (auto build: {&getzonemanifest, &getlinemanifest, &getcountermanifest,
        &getndzonemanifest, &getlrmanifest})
    {
        std::string array = "[";
        for (int n = 1; n <= 10; ++n)
            array += build(n, n == 10);
        array += "]";
        ordered_json parsed;
        ASSERT_NO_THROW(parsed = ordered_json::parse(array));
        EXPECT_EQ(parsed.size(), 10u);
    }
}

TEST(SettingsModelBuilders, ClassificationGroup)
{
    const auto group = ordered_json::parse(getclassmanifest(4, true));
    EXPECT_EQ(group["type"], "GroupBox");
    EXPECT_EQ(group["caption"], "Classification Person");
    expectMatches(settingsOf(group),
        {
            {"va.class4.area.min", "TextField", "", "Min Area(sqft)", "5"},
            {"va.class4.area.max", "TextField", "", "Max Area(sqft)", "20"},
            {"va.class4.speed.min", "TextField", "", "Min Speed(mph)", "0"},
            {"va.class4.speed.max", "TextField", "", "Max Speed(mph)", "20"},
        });
}

} // namespace
