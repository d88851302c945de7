// The wanted sets of a run and what its senders build must agree: a second run with unchanged
// settings against an unchanged server sends nothing but its read of "/api.json".

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/peer_json.h"
#include "common/rest_client.h"
#include "config/apply_settings.h"
#include "config/senders_test_support.h"
#include "engine/probe.h"
#include "support/camera_settings.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using namespace sender_tests;
using test_support::fullConfiguration;
using test_support::fullestConfiguration;

// Area and line event names are drawn independently of the numbers and filters that go with them,
// so a figure can carry settings that its event has no use for.
const char* const kAreaEvents[] = {"Intrusion", "Enter", "Exit", "Loitering", "Appear",
    "Disappear", "Stopped", "Fall", "Absence", "Abandoned", "Removed", "Presence Polygon",
    "Hands Up", ""};
// "Intrusion" stands in the area list too, so a line can be given an event name that areas also
// use.
const char* const kLineEvents[] = {
    "Line Crossing", "Counting Line", "Tailgating", "Direction Violation", "Intrusion"};
const char* const kEngines[] = {"DL Object Tracker", "DL Fisheye Tracker", "DL Thermal Tracker",
    "DL People Tracker", "DL Skeleton Tracker", "Object Tracker", "Smoke Fire Tracker",
    "QR Code Tracker"};
const char* const kClassBoxes[] = {"Dlot.Person", "Dlot.Car", "Dlot.Bus", "Dlot.Bag",
    "Dltt.Vehicle", "Dlpt.Person", "Ot.Person", "Ot.Groupofpeople", "Ot.Vehicle", "Sft.Fire"};
const char* const kColours[] = {"Black", "Red", "White", "Blue"};
// The last entries are not comparisons, so counters are also generated with an operator that names
// no comparison.
const char* const kOperators[] = {"Greater than or equal to", "Equal to", "Less than or equal to",
    "Not equal to", "Greater than", "Less than", "None", "", "Sometimes"};

/**
 * Settings drawn from the settings model: figures, events, filters, rules and counters in varied
 * combinations, with the model's defaults for every number a figure may read. exact is cleared
 * where the settings ask for something that cannot be built (a number setting left out): there
 * the wanted set may hold more than is built. A rule reading a figure that is not configured is
 * neither wanted nor built, so it leaves exact as it is.
 */
class SettingsGenerator
{
public:
    /** With unbuildable, some settings ask for what cannot be built. */
    SettingsGenerator(unsigned seed, bool unbuildable):
        m_random(seed), m_unbuildable(unbuildable)
    {
    }

    // Builds one settings map in a fixed order. Areas and lines must come before the rules,
    // because area() and line() fill m_configured and figureKey() picks the inputs of the rules
    // from it. The random engine is not reseeded here, so a second call on the same object gives
    // different settings.
    Settings generate()
    {
        m_settings.clear();
        m_configured.clear();
        exact = true;
        // Every draw comes from the one engine, so adding, removing or reordering a draw changes
        // all that a seed produces after that point.
        put("va.tracking.engine", pick(kEngines));
        if (chance(0.3))
            put("va.advanced.tracker.enable_dl_classifier", "true");
        channelDefaults();
        for (int n = 1; n <= 10; ++n)
            area(n);
        for (int n = 1; n <= 10; ++n)
            line(n);
        for (int n = 1; n <= 10; ++n)
        {
            // Masks are not entered in m_configured. A rule that draws a mask key is handled by
            // the prefix test in unconfigured() instead.
            if (chance(0.3))
                put("va.ndPolygon" + std::to_string(n), figure("Mask " + std::to_string(n)));
        }
        for (int n = 1; n <= 10; ++n)
            logicalRule(n);
        for (int n = 1; n <= 10; ++n)
            counter(n);
        return m_settings;
    }

    // Describes the latest generate() call, which sets it to true before drawing. The test must
    // therefore read it after generating, and from the same object.
    bool exact = true;

private:
    // The standard fixes the output of std::mt19937 but not that of the distributions, so the same
    // seed can give other settings with another standard library.
    bool chance(double p) { return std::bernoulli_distribution(p)(m_random); }
    // Both bounds are included: number(3, 6) can return 3, 4, 5 or 6.
    int number(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_random); }
    // The array length is deduced, so lists can grow without a change here. The upper bound is N -
    // 1 because number() includes it: the eight engines are drawn with indices 0 to 7.
    template<size_t N>
    const char* pick(const char* const (&values)[N]) { return values[number(0, N - 1)]; }

    void put(const std::string& key, const std::string& value) { m_settings[key] = value; }

    // Returns the figure as JSON text, the form in which a setting holds it. An area gets three to
    // six points, a line exactly two. Points are independent draws, so the outline of an area may
    // cross itself.
    std::string figure(const std::string& label, bool line = false)
    {
        json points = json::array();
        const int count = line ? 2 : number(3, 6);
        // Coordinates are fractions from 0 to 1 in steps of a thousandth. As points is an array,
        // each braced pair is appended as a nested [x, y].
        for (int i = 0; i < count; ++i)
            points.push_back({number(0, 1000) / 1000.0, number(0, 1000) / 1000.0});
        // Eight characters hold exactly "#", six hex digits and the terminator. The largest draw,
        // 0xffffff, still fits in six digits, and %06x pads small ones: 255 becomes "#0000ff".
        char colour[8];
        snprintf(colour, sizeof(colour), "#%06x", number(0, 0xffffff));
        json figure = {{"points", points}, {"color", colour}};
        // About one line in five has no "direction" at all. For areas the condition stops at line,
        // so no random draw is used up.
        if (line && chance(0.8))
        {
            const char* const directions[] = {"absent", "left", "right", "up"};
            figure["direction"] = pick(directions);
        }
        return json{{"label", label}, {"figure", figure}}.dump();
    }

    // These values are fixed and use no draws, so they are the same for every seed and leave the
    // random sequence alone.
    void channelDefaults()
    {
        put("va.tamper.enabled", "true");
        put("va.tamper.alarm_timeout", "20");
        put("va.tamper.area_threshold", "40");
        put("va.tamper.low_light", "false");
        put("va.advanced.tracker.holdontime", "60");
        put("va.advanced.tracker.minobjsize", "10");
        put("va.advanced.tracker.stationarytime", "5");
        put("va.advanced.tracker.sensitivitythreshold", "4");
        put("va.advanced.tracker.detectionpoint", "Auto");
        put("va.advanced.require_initial_movement", "true");
        put("va.advanced.scenechange.mode", "Automatic");
        put("va.advanced.scenechange.duration", "10");
        put("va.advanced.scenechange.areathreshold", "50");
    }

    /** The numbers of a figure's sub-settings, as the model's defaults give them. */
    void numbers(const std::string& e)
    {
        // All seventeen numbers are prepared for each figure, whatever its event. The random ones
        // are drawn in the order of this list, while the loop below visits them sorted by suffix.
        const std::map<std::string, std::string> defaults = {
            {".Loitering.Threshold", std::to_string(number(1, 3600))},
            {".Fall.Duration", "1"},
            {".Fall.Threshold", std::to_string(number(0, 100))},
            {".Stopped.Threshold", "5"},
            {".Width", std::to_string(number(0, 100))},
            {".Param", "1"},
            {".Direction.Angle", std::to_string(number(0, 360))},
            {".Direction.Acceptance", "90"},
            {".Confidence.Threshold", "70"},
            {".Dlpt.Confidence.Threshold", "70"},
            {".Dltt.Confidence.Threshold", "70"},
            {".Sft.Confidence.Threshold", "65"},
            {".PPE.Vest.Threshold", std::to_string(number(1, 99))},
            {".PPE.Hat.Threshold", "60"},
            {".HandsUp.Duration", "1.5"},
            {".HandsUp.Threshold", "50"},
            {".Absence.Interval", std::to_string(number(1, 60))},
        };
        for (const auto& [suffix, value]: defaults)
        {
            // The draw happens just for an unbuildable generator, so the same seed gives different
            // settings with and without the flag. With seventeen numbers at 2% each, about 29% of
            // such figures lose at least one (1 - 0.98^17).
            if (m_unbuildable && chance(0.02))
            {
                // Cleared without looking at whether the event of this figure reads the missing
                // number. That errs on the cautious side: the test then checks for a subset
                // instead of equality.
                exact = false; //< left out: whatever reads it fails its figure
                continue;
            }
            put(e + suffix, value);
        }
    }

    void filters(const std::string& e)
    {
        // A box that is not drawn is left out rather than set to "false". With ten boxes at 15%
        // each, about one figure in five has no class box at all (0.85^10).
        for (const char* box: kClassBoxes)
        {
            if (chance(0.15))
                put(e + "." + box, "true");
        }
        if (chance(0.3))
        {
            put(e + ".Color.Enable", "true");
            // Each colour is drawn on its own, so the colour filter can be enabled with all four
            // colours "false", in about 13% of cases (0.6^4).
            for (const char* colour: kColours)
                put(e + ".Color." + colour, chance(0.4) ? "true" : "false");
        }
        if (chance(0.25))
            put(e + ".PPE.Vest.Enable", "true");
        if (chance(0.25))
            put(e + ".PPE.Hat.Enable", "true");
        // State and logical type are written even when neither vest nor hat is enabled, so these
        // keys also occur without the filter they belong to.
        put(e + ".PPE.Vest.State", chance(0.5) ? "true" : "false");
        put(e + ".PPE.Logical.Type", chance(0.5) ? "And" : "Or");
    }

    void area(int n)
    {
        const std::string key = "va.Polygon" + std::to_string(n);
        if (!chance(0.45))
        {
            // Of the areas that are not configured, half get a figure with no points and half get
            // no key. Neither kind enters m_configured, so to the rules both count as not
            // configured. For n = 3 the text ends in "label":"VA Area 3"}.
            if (chance(0.5)) //< the model's default: a figure without points
                put(key, R"({"figure":{"color":"#e040fb","points":[]},"label":"VA Area )"
                    + std::to_string(n) + "\"}");
            return;
        }
        m_configured.insert(key);
        put(key, figure("Area " + std::to_string(n)));
        const std::string e = "va.PEvent" + std::to_string(n);
        put(e, pick(kAreaEvents));
        numbers(e);
        filters(e);
    }

    void line(int n)
    {
        const std::string key = "va.Line" + std::to_string(n);
        // Unlike an area, a line that is not configured leaves no key behind, so the empty figure
        // is covered by areas alone.
        if (!chance(0.45))
            return;
        m_configured.insert(key);
        put(key, figure("Line " + std::to_string(n), true));
        const std::string e = "va.LEvent" + std::to_string(n);
        put(e, pick(kLineEvents));
        numbers(e);
        filters(e);
        put(e + ".Shadow", chance(0.5) ? "true" : "false");
        put(e + ".Counter", chance(0.5) ? "true" : "false");
        put(e + ".Counter.Reset", chance(0.2) ? "true" : "false");
    }

    /** A figure key for a rule's input; now and then one of a figure that is not configured,
     * or no area or line at all. */
    std::string figureKey()
    {
        if (chance(0.08))
            return "va.ndPolygon" + std::to_string(number(1, 10));
        const std::string key = (chance(0.5) ? "va.Polygon" : "va.Line")
            + std::to_string(number(1, 10));
        if (m_configured.count(key) == 0 && !m_configured.empty() && chance(0.8))
        {
            auto it = m_configured.begin();
            std::advance(it, number(0, (int) m_configured.size() - 1));
            return *it;
        }
        return key;
    }

    void logicalRule(int n)
    {
        if (!chance(0.5))
            return;
        json clauses = json::array();
        const int count = number(1, 3);
        bool stops = false; //< the clause loop ends before the last clause
        for (int k = 0; k < count && !stops; ++k)
        {
            json inputa = {{"prev", {{"enable", chance(0.4)}, {"threshold", number(0, 20)}}}};
            const bool withFirst = k == 0 ? !chance(0.05) : chance(0.1);
            if (withFirst)
                inputa["id"] = figureKey();
            else if (k > 0 && chance(0.3))
            {
                inputa["id"] = nullptr;
            }
            stops = (k == 0) != withFirst;
            clauses.push_back({{"inputa", inputa}, {"inputb", {{"id", figureKey()}}}});
        }
        json document = {{"label", "Rule " + std::to_string(n)}, {"clauses", clauses}};
        if (chance(0.4))
        {
            const char* const types[] = {"ot", "dlot", "dlf", "dltt", "xyz"};
            const char* const classes[] = {"Person", "Person,Car", "none", "Car, Bus"};
            json filter = {{"type", pick(types)}, {"class", pick(classes)}};
            if (chance(0.5))
                filter["confidence_threshold"] = number(1, 100);
            document["filter"] = filter;
        }
        if (chance(0.3))
        {
            const json colourFilters[] = {
                json::array({"Red"}), json::array({"Blue", "White"}), json::array(), nullptr,
                json::object()};
            document["color_filter"] = colourFilters[number(0, 4)];
        }
        put("va.LogicalRule" + std::to_string(n), document.dump());
    }

    // All keys are written for every counter, enabled or not, so disabled counters with full
    // source lists occur as well.
    void counter(int n)
    {
        const std::string c = "va.Counter" + std::to_string(n) + ".";
        put(c + "Enable", chance(0.5) ? "true" : "false");
        put(c + "Visible", chance(0.5) ? "true" : "false");
        put(c + "Name", "Counter " + std::to_string(n));
        // Builds a comma-separated list of up to three sources, for example "Zone4,LR7,Gate" for
        // the kinds 0, 2 and 3. The numbers are not checked against m_configured, so a list may
        // name figures or rules that do not exist. This leaves exact alone, so the test expects
        // such sources to make no difference between wanted and built.
        const auto list = [this]()
            {
                // Near misses of a proper source: a leading blank, a lower-case name, the number 0
                // and a name without a number.
                const char* const junk[] = {" Line1", "zone2", "Zone0", "Gate", ""};
                std::string text;
                const int fields = number(0, 3);
                for (int i = 0; i < fields; ++i)
                {
                    if (i > 0)
                        text += ",";
                    const int kind = number(0, 3);
                    if (kind == 3)
                        text += pick(junk);
                    else
                        text += std::string(kind == 0 ? "Zone" : kind == 1 ? "Line" : "LR")
                            + std::to_string(number(1, 10));
                }
                return text;
            };
        put(c + "Increment", list());
        put(c + "Decrement", list());
        put(c + "Occupancy", list());
        put(c + "ThresholdOperator", pick(kOperators));
        put(c + "ThresholdValue", std::to_string(number(-5, 100)));
        put(c + "Position.X", std::to_string(number(0, 65535)));
        put(c + "Position.Y", "32768");
        put(c + "Reset", chance(0.2) ? "true" : "false");
    }

    std::mt19937 m_random;
    const bool m_unbuildable;
    Settings m_settings;
    // Keys of the areas and lines that got a real figure. The sorted order makes the pick by
    // position in figureKey() repeatable for a seed.
    std::set<std::string> m_configured;
};

/** The wanted sets that a run computes from the settings. */
struct Wanted
{
    // Ordered sets, because the test passes them to std::includes, which needs sorted ranges.
    std::set<int> zones;
    std::set<int> observables;
};

// Computes from the settings alone what a run should want, without an agent or a request. The
// calls add to the same two sets. Their output is captured to keep the test log short; GoogleTest
// allows one capture of standard output at a time, so this must not be called inside another
// printedBy.
Wanted wantedOf(const Settings& settings)
{
    const SettingGetter getter = getterOf(settings);
    Wanted wanted;
    // The rule step gets a zone set of its own, which is dropped on return, so whatever it leaves
    // there does not count as a wanted zone.
    std::set<int> ruleZones;
    printedBy([&] {
        setting_to_index(wanted.zones, wanted.observables, true, getter, true);
        setting_to_index(wanted.zones, wanted.observables, false, getter, true);
        setting_to_index(wanted.zones, wanted.observables, true, getter, false);
        setting_to_indexLR(getter, ruleZones, wanted.observables);
        setting_to_indexCounter(getter, wanted.observables);
    });
    return wanted;
}

// Reduces a map to its keys, so that built ids can be compared with the wanted sets whatever
// values the server assigned.
template<typename Map>
std::set<int> keysOf(const Map& map)
{
    std::set<int> keys;
    for (const auto& entry: map)
        keys.insert(entry.first);
    return keys;
}

class MirrorRule: public testing::Test
{
protected:
    void SetUp() override { resetSim(); }

    /** One whole configuration run of the agent against the simulator. */
    static std::string run(DeviceAgent& agent, const Settings& settings)
    {
        const ChannelTarget target{0, sim().webPort(), "127.0.0.1", 0, nullptr};
        {
            // The agent holds the channel, as after an opening on its stream connection.
            const std::lock_guard<std::mutex> lock(agent.m_channel_mutex);
            agent.m_channel = target.channel;
            agent.m_rest_port = target.restPort;
            agent.m_channel_connection = target.connection;
            agent.m_channel_open = true;
        }
        return printedBy(
            [&] { ApplyChannelSettings(settings, "device-1", "Camera 1", nullptr, agent, target); });
    }

    /** Sets the server's software version, which decides whether "dependents" are sent. */
    static void setVersion(const char* major, const char* minor, const char* patch)
    {
        // Changes the version alone and puts the rest of the document back as it was. The recorded
        // requests are cleared afterwards, so the list starts empty for the run that follows.
        json api = sim().api();
        api["software"]["zyl"]["box"]["version"] = {
            {"major", major}, {"minor", minor}, {"patch", patch}};
        sim().setApi(api);
        sim().clearRequests();
    }
};

// For each seed, runs the same settings twice with one agent against one simulator. The first run
// is compared with the wanted sets, the second must change nothing. Of the 24 seeds, 12 are
// unbuildable, 8 use the older server version and 4 (6, 12, 18 and 24) are both.
TEST_F(MirrorRule, ASecondRunWithTheSameSettingsOnlyReadsTheServer)
{
    int exactCases = 0;
    for (unsigned seed = 1; seed <= 24; ++seed)
    {
        // Adds the seed to every failure message in this pass, so the settings that failed can be
        // generated again.
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // SetUp runs once for the whole test, not for each seed, so the loop must reset the
        // simulator itself, and before the version is set.
        resetSim();
        if (seed % 3 == 0)
            setVersion("2", "0", "99"); //< a server that still wants "dependents"

        SettingsGenerator generator(seed, /*unbuildable*/ seed % 2 == 0);
        const Settings settings = generator.generate();
        const Wanted wanted = wantedOf(settings);

        const auto agent = makeAgent();
        {
            // Values seen on the metadata stream, carried over to counters created anew.
            const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
            // Gives every other counter a value: n = 3 writes 103 under key 402000. Counters with
            // and without a carried-over value are thus covered in the same run.
            for (int n = 1; n <= 10; n += 2)
                agent->m_counter_values[400000 + (n - 1) * 1000] = 100 + n;
            agent->m_counter_values[100000 + 501] = 7;
        }

        run(*agent, settings);
        // auto makes copies here, so the second run cannot alter the state it is compared with.
        const auto zones = agent->m_zone_ids;
        const auto observables = agent->m_observable_ids;
        // Catches a first run that built nothing although zones were wanted. Without it the subset
        // checks below would pass, since an empty set is contained in any set. ASSERT ends the
        // whole test, not just this seed.
        ASSERT_FALSE(zones.empty() && observables.empty() && !wanted.zones.empty());

        // Nothing is built that the run does not want; where every figure and rule can be
        // built, everything wanted is built.
        const std::set<int> builtZones = keysOf(zones);
        const std::set<int> builtObservables = keysOf(observables);
        // True when every built key is also wanted: built {1, 3} passes against wanted {1, 2, 3},
        // built {4} does not.
        EXPECT_TRUE(std::includes(wanted.zones.begin(), wanted.zones.end(),
            builtZones.begin(), builtZones.end()));
        EXPECT_TRUE(std::includes(wanted.observables.begin(), wanted.observables.end(),
            builtObservables.begin(), builtObservables.end()))
            << testing::PrintToString(builtObservables) << "\nwanted "
            << testing::PrintToString(wanted.observables);
        if (generator.exact)
        {
            ++exactCases;
            EXPECT_EQ(builtZones, wanted.zones);
            EXPECT_EQ(builtObservables, wanted.observables);
        }

        // The second run finds everything as it left it.
        sim().clearRequests();
        const std::string log = run(*agent, settings);
        EXPECT_EQ(recordedLines(), std::vector<std::string>{"GET /api.json"});
        EXPECT_THAT(log, testing::HasSubstr("channel settings were not changed!\n"));
        EXPECT_THAT(log, testing::Not(testing::HasSubstr("clear all zones and observables")));
        // Compares whole maps, keys and values, so an entry that was recreated under a new server
        // id would show even though its key is the same.
        EXPECT_EQ(agent->m_zone_ids, zones);
        EXPECT_EQ(agent->m_observable_ids, observables);
    }
    // The generator must also produce settings where wanted and built are compared exactly.
    EXPECT_GE(exactCases, 6);
}

TEST_F(MirrorRule, FullConfigurationOnceAndUnchanged)
{
    const Settings settings = fullConfiguration();
    const Wanted wanted = wantedOf(settings);
    const auto agent = makeAgent();

    const auto t0 = std::chrono::steady_clock::now();
    run(*agent, settings);
    const auto t1 = std::chrono::steady_clock::now();
    // Taken after the second time stamp, so the copy is not part of the measured time, and before
    // the requests are cleared for the next run.
    const std::vector<std::string> first = recordedLines();

    // Equality is required here, not just a subset, because every figure and rule in this
    // configuration can be built.
    EXPECT_EQ(keysOf(agent->m_zone_ids), wanted.zones);
    EXPECT_EQ(keysOf(agent->m_observable_ids), wanted.observables);
    // Ten areas and ten lines. Rules and counters add no wanted zones.
    EXPECT_EQ(wanted.zones.size(), 20u);

    sim().clearRequests();
    const auto t2 = std::chrono::steady_clock::now();
    run(*agent, settings);
    const auto t3 = std::chrono::steady_clock::now();
    EXPECT_EQ(recordedLines(), std::vector<std::string>{"GET /api.json"});

    // Figures for the record, not limits: the first run is dominated by the 30 ms pause of
    // each zone creation.
    const auto ms = [](auto d) {
        // Converts any duration to whole milliseconds, cutting off the fraction. The cast to long
        // long matches the %lld in the printf.
        return (long long) std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::map<std::string, int> byMethod;
    // The method is the text before the first blank of a recorded line: "POST /api/zones.json"
    // counts as "POST".
    for (const std::string& line: first)
        ++byMethod[line.substr(0, line.find(' '))];
    // Each entry starts with a blank, as in " GET=1 POST=2", and the printf skips the first by
    // starting one character in.
    std::string methods;
    for (const auto& [method, count]: byMethod)
        methods += " " + method + "=" + std::to_string(count);
    // The request count of the unchanged run is a literal 1, not a measurement. The comparison of
    // recorded lines above is what checks it.
    printf("full configuration: %zu zones, %zu observables; first run %zu requests (%s) in "
        "%lld ms; unchanged run %zu request in %lld ms\n",
        agent->m_zone_ids.size(), agent->m_observable_ids.size(), first.size(),
        methods.c_str() + 1, ms(t1 - t0), (size_t) 1, ms(t3 - t2));
    // Puts the figures in the GoogleTest report as properties of this test, where they can be
    // compared between runs without reading the printed line.
    RecordProperty("first_run_requests", (int) first.size());
    RecordProperty("first_run_ms", (int) ms(t1 - t0));
    RecordProperty("unchanged_run_ms", (int) ms(t3 - t2));
}

/** The values of a document as a peer's reader counts them: every value and every member name. */
size_t valuesOf(const json& value)
{
    size_t n = 1;
    if (value.is_object())
    {
        for (const auto& member: value)
            n += 1 + valuesOf(member);
    }
    else if (value.is_array())
    {
        for (const auto& element: value)
            n += valuesOf(element);
    }
    return n;
}

// The bounds of a peer's documents leave a real server ample room: "/api.json" of a server with a
// hundred channels configured as fully as the settings allow holds half the values a document
// may and a small part of the answer limit. (Its compact form is beyond what the settings page
// shows of one server.)
TEST_F(MirrorRule, AHundredFullyConfiguredChannelsFitTheBoundsOfAPeersDocument)
{
    const auto agent = makeAgent();
    run(*agent, fullConfiguration());
    const json one = sim().api();

    // The channel's zones and observables copied to channels 1 to 99 under new ids.
    json api = one;
    for (int channel = 1; channel < 100; ++channel)
    {
        for (const char* collection: {"zones", "observables"})
        {
            for (const auto& [key, item]: one[collection].items())
            {
                json copy = item;
                copy["channel"] = channel;
                api[collection][std::to_string(channel * 100000 + std::stoi(key))] = copy;
            }
        }
    }
    const std::string text = api.dump();
    const size_t perChannel = valuesOf(one["zones"]) + valuesOf(one["observables"]);
    printf("a fully configured channel: %zu values, %zu bytes of \"/api.json\"; 100 of them: "
        "%zu values, %zu bytes\n", perChannel,
        one["zones"].dump().size() + one["observables"].dump().size(), valuesOf(api), text.size());

    EXPECT_NO_THROW(parsePeerJson(text));
    EXPECT_LE(valuesOf(api), kPeerJsonMaxValues / 2);
    EXPECT_LT(text.size(), kRestMaxAnswerBytes / 2);
}

/** A run of another camera on `channel`, its answers counted against `budget`. */
void runOnChannel(DeviceAgent& agent, const Settings& settings, int channel,
    std::shared_ptr<PeerBudget> budget)
{
    const ChannelTarget target{channel, sim().webPort(), "127.0.0.1", 0, std::move(budget)};
    {
        const std::lock_guard<std::mutex> lock(agent.m_channel_mutex);
        agent.m_channel = target.channel;
        agent.m_rest_port = target.restPort;
        agent.m_channel_connection = target.connection;
        agent.m_channel_open = true;
    }
    printedBy([&] { ApplyChannelSettings(settings, "device-2", "Camera 2", nullptr, agent, target); });
}

// A server whose channels are configured as the camera's first channel (copies of it made by the
// simulator) stays readable within one server's budget: 128 channels configured as fully as the
// settings allow (the settings page and a camera's run can hold that document at the same time),
// and 300 channels of the full configuration. The page counts every channel, and another camera
// on the server gets its channel configured.
TEST_F(MirrorRule, ManyFullyConfiguredChannelsFitTheBoundsAndTheBudgetOfTheirServer)
{
    struct Case
    {
        const char* name;
        Settings settings;
        int channels;
        /** The settings page and a camera's run can hold it at the same time. */
        bool twice;
    };
    const Case cases[] = {
        {"fullest", fullestConfiguration(), 128, true},
        {"full", fullConfiguration(), 300, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        const auto first = makeAgent();
        run(*first, c.settings);
        const json one = sim().api();
        const size_t perChannel = valuesOf(one["zones"]) + valuesOf(one["observables"]);
        const size_t perChannelBytes =
            one["zones"].dump().size() + one["observables"].dump().size();
        sim().control("POST", "/_sim/copy-channel", {{"channel", 0}, {"copies", c.channels - 1}});

        const auto budget = std::make_shared<PeerBudget>();
        BudgetReservation reservation(budget);
        json api;
        ASSERT_TRUE(GetZYLApiJson(api, sim().baseUrl().c_str(), nullptr, 1000, 15000, &reservation));
        printf("[ budget ] a channel configured %s: %zu values, %zu bytes of \"/api.json\"; "
            "%d of them: %zu values, %zu bytes, %zu MB counted of the %zu MB budget\n", c.name,
            perChannel, perChannelBytes, c.channels, valuesOf(api), api.dump().size(),
            reservation.counted() / 1000000, kPeerBudgetBytes / 1000000);
        EXPECT_LT(valuesOf(api), kPeerJsonMaxValues);
        EXPECT_LE(reservation.taken(), c.twice ? kPeerBudgetBytes / 2 : kPeerBudgetBytes);
        EXPECT_GE(channelCount(api), c.channels);
        reservation.reset();

        const auto second = makeAgent();
        runOnChannel(*second, c.settings, c.channels, budget);
        EXPECT_EQ(budget->used(), 0u) << "the run let everything go";
        const json after = sim().api();
        size_t zones = 0;
        for (const auto& [id, zone]: after["zones"].items())
            zones += zone.value("channel", -1) == c.channels ? 1 : 0;
        EXPECT_EQ(zones, second->m_zone_ids.size());
        EXPECT_GE(zones, 20u) << "the other camera's channel was configured";
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
