/*
 * Checks how settings for areas, lines and non-detection areas become two sets of integers, zone
 * indexes and observable indexes, and how the last observable of a figure is found again from its
 * zone index. The tests begin with the bare arithmetic and the parsing of figure keys, go on to
 * the group lookup and the choice of object filter classes, and end with setting_to_index run on
 * whole groups of settings. Settings reach the tested functions through a getter, mostly one that
 * getterOf builds over an in-memory map. Expected indexes are written as plain numbers, so a
 * change to the numbering shows up here as a failure. The tests share nothing but constants and
 * small helpers, so they can run in any order.
 */
#include "config/index_scheme.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lookup_tables.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using Settings = std::map<std::string, std::string>;
using Set = std::set<int>;

// Turns a map into the key lookup the tested functions take. A key that is not in the map reads as
// an empty string, so a case leaves a setting unset simply by not listing it.
SettingGetter getterOf(const Settings& settings)
{
    // The map is captured by value because callers pass temporaries, such as getterOf({}); a
    // reference would dangle once the full expression ends.
    return [settings](std::string key)
        {
            const auto it = settings.find(key);
            return it == settings.end() ? std::string() : it->second;
        };
}

// A figure that passes the configuration check: it has a label, a colour and a non-empty list of
// points. The two raw literals are joined by the compiler into one JSON text, so the comma that
// ends the first one is needed.
const char* const kFigure =
    R"({"figure": {"points": [[0.1, 0.1], [0.9, 0.1], [0.5, 0.9]], "color": "#e040fb"},)"
    R"( "label": "Gate"})";

//-------------------------------------------------------------------------------------------------
// Index arithmetic

TEST(IndexScheme, ZoneIndexAndBandOfEachKind)
{
    struct Case { bool polygon; bool detection; int n; int zone; OB_BASE_TYPE band; };
    const Case cases[] = {
        {true, true, 1, 0, OB_AREA},
        {true, true, 10, 9, OB_AREA},
        {false, true, 1, 10, OB_LINE},
        {false, true, 10, 19, OB_LINE},
        {false, false, 3, 12, OB_LINE}, //< Not a polygon: a line, whatever detection says.
        {true, false, 1, 20, OB_NDAREA},
        {true, false, 10, 29, OB_NDAREA},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(testing::Message() << c.polygon << c.detection << " n=" << c.n);
        EXPECT_EQ(getZoneIndex(c.polygon, c.detection, c.n), c.zone);
        EXPECT_EQ(getObType(c.polygon, c.detection), c.band);
        // The zone index is the group index of its figure: kind * 10 + (n - 1).
        EXPECT_EQ(c.zone, c.band * 10 + c.n - 1);
    }
}

TEST(IndexScheme, ObservableIndexes)
{
    struct Case { OB_BASE_TYPE band; int n; int eventSlot; int filter; int index; };
    const Case cases[] = {
        {OB_AREA, 1, 1, 0, 1}, //< Area 1, "Enter".
        {OB_AREA, 10, 10, 0, 9010}, //< Area 10, "Hands Up".
        {OB_LINE, 1, 0, 0, 100000},
        {OB_LINE, 10, 3, 0, 109003}, //< Line 10, "Direction Violation".
        {OB_LINE, 1, 1, OB_FILTER_COUNTER, 100501}, //< A filter ignores the event slot.
        {OB_AREA, 2, 0, OB_FILTER_OBJECT, 1502},
        {OB_AREA, 2, 0, OB_FILTER_COLOUR, 1503},
        {OB_AREA, 2, 0, OB_FILTER_NOT, 1505},
        {OB_AREA, 2, 0, OB_FILTER_CONTINUOUSLY, 1506},
        {OB_AREA, 2, 0, OB_FILTER_VEST, 1507},
        {OB_AREA, 2, 0, OB_FILTER_HAT, 1508},
        {OB_AREA, 2, 0, OB_FILTER_AND, 1509},
        {OB_AREA, 2, 0, OB_FILTER_OR, 1510},
        {OB_LOGICAL_RULE, 1, 0, 0, 300000}, //< Previous of clause 0.
        {OB_LOGICAL_RULE, 3, 1, 0, 302001}, //< And of clause 0 of rule 3.
        {OB_LOGICAL_RULE, 1, 0, OB_FILTER_OBJECT, 300502},
        {OB_COUNTER, 1, 0, 0, 400000},
        {OB_COUNTER, 10, 0, 0, 409000},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.index);
        // The table keeps the filter as an int so that 0 can stand for "no filter", the one case
        // where the event slot counts; the cast turns it back into the enum.
        EXPECT_EQ(getObIndex(c.band, c.n, c.eventSlot, OB_FILTER_INDEX(c.filter)), c.index);
    }
}

// For area 4 the block is 3000 to 3999. Its highest event slot gives 3010, the chain climbs from
// 3502 to 3509, and area 5 starts at 4000, so each step must land strictly between its predecessor
// and the next block.
TEST(IndexScheme, ChainSlotsGrowInChainOrderAboveEveryEventSlot)
{
    // The last-of-group rule relies on the chain's last filter having the block's highest index.
    const std::vector<OB_FILTER_INDEX> chain = {OB_FILTER_OBJECT, OB_FILTER_COLOUR, OB_FILTER_NOT,
        OB_FILTER_CONTINUOUSLY, OB_FILTER_VEST, OB_FILTER_HAT, OB_FILTER_AND};
    int previous = getObIndex(OB_AREA, 4, 10, OB_FILTER_INDEX(0)); //< The highest event slot.
    for (const auto filter: chain)
    {
        // Event slot 10 is passed along with each filter on purpose: it must not shift the
        // filter's index.
        const int index = getObIndex(OB_AREA, 4, 10, filter);
        EXPECT_GT(index, previous) << filter;
        EXPECT_LT(index, getObIndex(OB_AREA, 5, 0, OB_FILTER_INDEX(0))) << filter;
        previous = index;
    }
    // OR is checked apart from the chain because it takes the place of AND at the end: a figure
    // gets one or the other, never both. It too has to lie above the hat filter.
    EXPECT_GT(getObIndex(OB_AREA, 4, 0, OB_FILTER_OR), getObIndex(OB_AREA, 4, 0, OB_FILTER_HAT));
    // The counter filter is the only one a counting line has, so it only needs to beat that line's
    // highest event slot: 103501 against 103003.
    EXPECT_GT(getObIndex(OB_LINE, 4, 3, OB_FILTER_COUNTER), getObIndex(OB_LINE, 4, 3, OB_FILTER_INDEX(0)));
}

// Turns a settings key into a zone index: "va.PolygonN" gives N - 1 and "va.LineN" gives N + 9,
// for N from 1 to 10. Everything else gives -1, including the non-detection keys, although those
// figures do have zones 20 to 29. Numbers too long for an integer must also end as -1 and not wrap
// into the valid range.
TEST(IndexScheme, BaseIndexOfFigureKeys)
{
    struct Case { std::string key; int zone; };
    const Case cases[] = {
        {"va.Polygon1", 0},
        {"va.Polygon10", 9},
        {"va.Line1", 10},
        {"va.Line10", 19},
        {"va.Polygon0", -1},
        {"va.Polygon11", -1},
        {"va.Line0", -1},
        {"va.Line11", -1},
        {"va.ndPolygon1", -1},
        {"va.ndPolygon10", -1},
        {"va.Polygon-1", -1},
        {"va.Polygon", -1}, //< No digits read as 0.
        {"va.Line", -1},
        {"va.PolygonX", -1},
        {"va.Polygon 3", 2}, //< Leading white space is allowed.
        {"va.Polygon+3", 2}, //< So is a sign.
        {"va.Line4abc", 13}, //< Reading stops at the first non-digit.
        {"va.Line010", 19}, //< Decimal, not octal.
        {"va.Polygon99999999999999999999999", -1},
        {"va.Polygon-99999999999999999999999", -1},
        {"va.polygon1", -1}, //< The stems are compared with case.
        {"xva.Polygon1", -1},
        {" va.Line1", -1},
        {"va.PEvent1", -1},
        {"LR1", -1},
        {"", -1},
    };
    for (const auto& c: cases)
        EXPECT_EQ(get_base_index(c.key), c.zone) << "'" << c.key << "'";
}

//-------------------------------------------------------------------------------------------------
// Last of the group

std::map<int, ObservableRecord> observablesAt(const std::vector<int>& indexes)
{
    std::map<int, ObservableRecord> result;
    // Ids start at 100 and rise by one, so they differ from the map keys used in these tests. A
    // lookup that returned the id in place of the index would fail.
    int id = 100;
    for (const int index: indexes)
        result[index] = ObservableRecord{"zyl.observable.Presence", {}, id++};
    return result;
}

// A group number is a zone index, and its tens digit and units digit pick the band and the
// thousand inside it. Group 1 covers 1000 to 1999, but group 12 covers 102000 to 102999, not 12000
// to 12999. The highest index present in the block is the answer, and -1 means that the block is
// empty.
TEST(IndexScheme, LastOfGroup)
{
    const auto observables = observablesAt({1000, 1502, 1503, 2000});
    struct Case { int group; int last; };
    const Case cases[] = {
        {1, 1503}, //< Area 2: its colour filter ends the chain.
        {2, 2000}, //< Area 3: only its event observable.
        {0, -1},
        {12, -1}, //< Line 3.
        {3, -1},
        {-1, -1}, //< What get_base_index gives for a key it does not know.
        {-10, -1},
        {101, -1}, //< Band 10 would be the aggressive-behaviour index: absent here.
    };
    for (const auto& c: cases)
        EXPECT_EQ(getactual_obidx_from_zoneidx(observables, c.group), c.last) << c.group;

    // With no observables at all the lookup must still answer -1, not step back from the start of
    // an empty map.
    EXPECT_EQ(getactual_obidx_from_zoneidx({}, 0), -1);
}

TEST(IndexScheme, LastOfGroupStaysInsideItsBlockOfAThousand)
{
    // The keys sit on both sides of block borders: 299999 is right below rule 1 and 301000 right
    // above it. A search that takes the nearest lower key without checking that it belongs to the
    // block would return a neighbour's index, for example 209500 for group 32's empty block if
    // nothing closer existed.
    const auto observables = observablesAt(
        {209500, 299999, 300000, 300001, 300503, 300999, 301000, 301001, 400000, 1000000});
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 30), 300999); //< Rule 1.
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 31), 301001); //< Rule 2.
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 29), 209500); //< Not 299999, block 99.
    // Group 28 covers 208000 to 208999. The block is empty although lower and higher keys exist
    // around it.
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 28), -1);
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 40), 400000); //< Counter 1.
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 32), -1);
    EXPECT_EQ(getactual_obidx_from_zoneidx(observables, 100), 1000000);
}

// Compares both lookups, the one over existing observables and the one over wanted indexes, with a
// slow scan that applies the block rule directly. The two must agree, or a rule could be chained
// onto an observable other than the figure's real last one.
TEST(IndexScheme, LastOfGroupMatchesTheBandAndNumberRuleForEveryGroup)
{
    // Every group of the five bands against the rule written out key by key.
    std::vector<int> keys;
    for (int band = 0; band <= 4; ++band)
    {
        // The step grows with the band, which leaves whole groups empty. Band 0 fills all ten
        // numbers, band 1 only the even ones and band 4 only 0 and 5, so group 11 is expected to
        // give -1.
        for (int n = 0; n < 10; n += (band + 1))
        {
            for (int slot: {0, 1, 3, 10, 500, 501, 503, 510, 999})
            {
                // Drops about a third of the slots in a pattern that shifts with the group, so the
                // last key is not the same slot everywhere. In group 0 the slots 999 and 510 are
                // dropped, which leaves 503 as the highest.
                if ((slot * 7 + n + band) % 3 != 0)
                    keys.push_back(band * 100000 + n * 1000 + slot);
            }
        }
    }
    const auto observables = observablesAt(keys);
    for (int group = 0; group < 50; ++group)
    {
        // Stays -1 when no key matches, which is also how the tested lookups report an empty
        // group.
        int expected = -1;
        for (const auto& [key, record]: observables)
        {
            // The first test compares the band, the second the number inside it. The map is walked
            // in ascending order, so the last match to overwrite the result is the highest index
            // of the group.
            if (key / 100000 == group / 10 && (key % 100000) / 1000 == group % 10)
                expected = key;
        }
        EXPECT_EQ(getactual_obidx_from_zoneidx(observables, group), expected) << group;
        // The same rule over the wanted indexes, with which rules decide what they chain onto.
        EXPECT_EQ(lastWantedOfGroup(std::set<int>(keys.begin(), keys.end()), group), expected)
            << group;
    }
    // The set version keeps the same edge answers as the map version: -1 for an empty set and for
    // a negative group.
    EXPECT_EQ(lastWantedOfGroup({}, 0), -1);
    EXPECT_EQ(lastWantedOfGroup({1000, 1503}, -1), -1);
}

//-------------------------------------------------------------------------------------------------
// Object filter choice and class check boxes

TEST(IndexScheme, ObjectFilterClassesByTrackingEngine)
{
    // The engine name picks the tag used in the check box keys and the table of class names. The
    // classifier setting matters only for "Object Tracker", where it swaps the class table but
    // keeps the tag; the fisheye case has it on and still gets the usual table. Engine names are
    // compared with case.
    struct Case
    {
        std::string engine;
        bool dlClassifier;
        const char* tag; //< nullptr: the engine has no object filter.
        const std::vector<const char*>* classes;
        bool lowerCase;
    };
    const Case cases[] = {
        {"Object Tracker", false, "Ot", &ot_types, false},
        {"Object Tracker", true, "Ot", &ot_dlf_types, false},
        {"DL Object Tracker", false, "Dlot", &dlot_types, true},
        {"DL Fisheye Tracker", true, "Dlot", &dlot_types, true},
        {"DL Thermal Tracker", false, "Dltt", &dltt_types, true},
        {"DL People Tracker", false, "Dlpt", &dlpt_types, true},
        {"DL Skeleton Tracker", false, "Dlpt", &dlpt_types, true},
        {"Smoke Fire Tracker", false, "Sft", &sft_types, true},
        {"QR Code Tracker", false, nullptr, nullptr, false},
        {"object tracker", false, nullptr, nullptr, false},
        {"", false, nullptr, nullptr, false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.engine + (c.dlClassifier ? " +dl" : ""));
        const auto getter = getterOf(
            {{"va.advanced.tracker.enable_dl_classifier", c.dlClassifier ? "true" : "false"}});
        const auto choice = getObjectFilterClasses(getter, c.engine);
        // Engines without an object filter, an unknown name and an empty name must all give an
        // empty optional, so there is nothing further to compare.
        if (!c.tag)
        {
            EXPECT_FALSE(choice.has_value());
            continue;
        }
        // This has to be an ASSERT: the lines below dereference the optional, and an EXPECT would
        // carry on into an empty one.
        ASSERT_TRUE(choice.has_value());
        EXPECT_STREQ(choice->tag, c.tag);
        // Compares addresses, not contents: the choice must point at the shared table itself. A
        // copy with equal class names would fail here.
        EXPECT_EQ(choice->classes, c.classes);
        EXPECT_EQ(choice->lowerCase, c.lowerCase);
    }
}

// Check box keys are built as prefix, figure number, tag and class, so "va.PEvent", 3, "Dlot" and
// "Car" read "va.PEvent3.Dlot.Car". One ticked box is enough. A box that differs in any of these
// parts must not count, and an empty class list can never be valid.
TEST(IndexScheme, ValidFilterNeedsOneTickedClassBox)
{
    struct Case { Settings settings; std::vector<const char*> classes; bool valid; };
    const Case cases[] = {
        {{{"va.PEvent3.Dlot.Car", "true"}}, dlot_types, true},
        {{{"va.PEvent3.Dlot.Bus", "1"}}, dlot_types, true}, //< The last class counts too.
        {{{"va.PEvent3.Dlot.Car", "false"}, {"va.PEvent3.Dlot.Bus", "0"}}, dlot_types, false},
        {{{"va.PEvent3.Dlot.Car", "True"}}, dlot_types, false}, //< Only "true" and "1" are on.
        {{{"va.PEvent3.Dlot.Car", "yes"}}, dlot_types, false},
        {{{"va.PEvent3.Dlot.car", "true"}}, dlot_types, false}, //< Class names keep their case.
        {{{"va.PEvent3.Ot.Car", "true"}}, dlot_types, false}, //< Another engine's box.
        {{{"va.PEvent4.Dlot.Car", "true"}}, dlot_types, false}, //< Another figure's box.
        {{{"va.LEvent3.Dlot.Car", "true"}}, dlot_types, false}, //< A line's box.
        {{{"va.PEvent3.Dlot.Car", "true"}}, {}, false},
        {{}, dlot_types, false},
    };
    for (const auto& c: cases)
    {
        // The guard is needed because one case has no settings, and begin() of an empty map must
        // not be dereferenced.
        SCOPED_TRACE(c.settings.empty() ? std::string("no settings") : c.settings.begin()->first);
        EXPECT_EQ(isValidFilter(getterOf(c.settings), 3, "va.PEvent", "Dlot", c.classes), c.valid);
    }
    // A default-constructed getter has no lookup behind it, which must read as "no box ticked".
    EXPECT_FALSE(isValidFilter(SettingGetter(), 3, "va.PEvent", "Dlot", dlot_types));
}

//-------------------------------------------------------------------------------------------------
// Wanted sets of areas, lines and non-detection areas

enum class Kind { area, line, ndArea };

// The two results of one setting_to_index call, kept together so that a test can compare both.
struct Wanted
{
    Set zones;
    Set observables;
};

// Runs setting_to_index for a single kind on sets that start empty, so the result holds only what
// these settings ask for.
Wanted wantedOf(Kind kind, const Settings& settings)
{
    Wanted result;
    // Three kinds are spread over two flags: an area sets both, a line clears only polygon and a
    // non-detection area clears only detection.
    const bool polygon = kind != Kind::line;
    const bool detection = kind != Kind::ndArea;
    // The two flags stand on either side of the getter. Both are plain bools, so swapping them
    // would still compile and would turn lines into non-detection areas and the other way round.
    setting_to_index(result.zones, result.observables, polygon, getterOf(settings), detection);
    return result;
}

// One row of the table below: the kind and settings that go in, and the exact sets that must come
// out. The name also becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct WantedCase
{
    const char* name;
    Kind kind;
    Settings settings;
    Set zones;
    Set observables;
};

// GoogleTest finds this overload through the argument's namespace and uses it when it prints the
// parameter. Without it, failures would show the raw bytes of the struct.
void PrintTo(const WantedCase& c, std::ostream* os) { *os << c.name; }

class WantedSets: public testing::TestWithParam<WantedCase> {};

// Both sets are compared whole, so an extra index fails the case just as a missing one does.
TEST_P(WantedSets, FromSettings)
{
    const auto& c = GetParam();
    const auto wanted = wantedOf(c.kind, c.settings);
    EXPECT_EQ(wanted.zones, c.zones);
    EXPECT_EQ(wanted.observables, c.observables);
}

// Each area or line yields its zone and an event observable, in slot 0 when the event is absent or
// unknown; filters add slots from 501. For area 2 with "Absence" the block starts at 1000: the
// event gives 1000, colour 1503, the event itself also adds 1505 and 1506, vest and hat give 1507
// and 1508, and "Or" gives 1510. The AND or OR slot appears only when vest and hat are both on,
// and anything but exactly "And" means OR. "Counting Line" takes only the counter filter, and
// non-detection areas yield zones alone.
const WantedCase kWantedCases[] = {
    {"area_enter_no_filters", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}}, {0}, {1}},
    {"line_crossing", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Line Crossing"}}, {10}, {100000}},
    {"nd_area_has_a_zone_only", Kind::ndArea,
        {{"va.ndPolygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.Color.Enable", "true"}},
        {20}, {}},
    {"nd_area_10", Kind::ndArea, {{"va.ndPolygon10", kFigure}}, {29}, {}},
    {"area_10_hands_up", Kind::area,
        {{"va.Polygon10", kFigure}, {"va.PEvent10", "Hands Up"}}, {9}, {9010}},
    {"line_10_direction_violation", Kind::line,
        {{"va.Line10", kFigure}, {"va.LEvent10", "Direction Violation"}}, {19}, {109003}},
    {"area_without_event_setting", Kind::area, {{"va.Polygon1", kFigure}}, {0}, {0}},
    {"area_with_empty_event", Kind::area,
        {{"va.Polygon4", kFigure}, {"va.PEvent4", ""}}, {3}, {3000}},
    {"area_with_unknown_event", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Teleport"}}, {0}, {0}},
    {"area_with_a_line_event", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Tailgating"}}, {0}, {0}},
    {"line_with_plain_direction", Kind::line,
        {{"va.Line2", kFigure}, {"va.LEvent2", "Direction"}}, {11}, {101000}},
    {"line_reads_its_own_event_key", Kind::line,
        {{"va.Line1", kFigure}, {"va.PEvent1", "Tailgating"}, {"va.LEvent1", "Presence Line"}},
        {10}, {100000}},
    {"counting_line_with_counter", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Counting Line"}, {"va.LEvent1.Counter", "true"}},
        {10}, {100001, 100501}},
    {"counting_line_without_counter", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Counting Line"}}, {10}, {100001}},
    {"counting_line_ignores_other_filters", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Counting Line"}, {"va.LEvent1.Counter", "1"},
            {"va.tracking.engine", "DL Object Tracker"}, {"va.LEvent1.Dlot.Person", "true"},
            {"va.LEvent1.Color.Enable", "true"}, {"va.LEvent1.PPE.Vest.Enable", "true"},
            {"va.LEvent1.PPE.Hat.Enable", "true"}},
        {10}, {100001, 100501}},
    {"unspaced_counting_line_is_an_ordinary_event", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "CountingLine"}, {"va.LEvent1.Counter", "true"},
            {"va.LEvent1.Color.Enable", "true"}},
        {10}, {100000, 100503}},
    {"area_2_absence_colour_ppe_or", Kind::area,
        {{"va.Polygon2", kFigure}, {"va.PEvent2", "Absence"}, {"va.PEvent2.Color.Enable", "true"},
            {"va.PEvent2.PPE.Vest.Enable", "true"}, {"va.PEvent2.PPE.Hat.Enable", "true"},
            {"va.PEvent2.PPE.Logical.Type", "Or"}},
        {1}, {1000, 1503, 1505, 1506, 1507, 1508, 1510}},
    {"ppe_and", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.PPE.Vest.Enable", "true"},
            {"va.PEvent1.PPE.Hat.Enable", "true"}, {"va.PEvent1.PPE.Logical.Type", "And"}},
        {0}, {1, 507, 508, 509}},
    {"ppe_and_compared_with_case", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.PPE.Vest.Enable", "true"},
            {"va.PEvent1.PPE.Hat.Enable", "true"}, {"va.PEvent1.PPE.Logical.Type", "and"}},
        {0}, {1, 507, 508, 510}},
    {"ppe_both_without_type", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.PPE.Vest.Enable", "true"},
            {"va.PEvent1.PPE.Hat.Enable", "true"}},
        {0}, {1, 507, 508, 510}},
    {"vest_only", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.PPE.Vest.Enable", "true"},
            {"va.PEvent1.PPE.Logical.Type", "And"}},
        {0}, {1, 507}},
    {"hat_only", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.PEvent1.PPE.Hat.Enable", "1"}},
        {0}, {1, 508}},
    {"line_colour_filter", Kind::line,
        {{"va.Line3", kFigure}, {"va.LEvent3", "Tailgating"}, {"va.LEvent3.Color.Enable", "true"}},
        {12}, {102002, 102503}},
    {"absence_on_a_line_still_adds_not_and_continuously", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Absence"}}, {10}, {100000, 100505, 100506}},
    {"object_filter_dl_object_tracker", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Loitering"},
            {"va.tracking.engine", "DL Object Tracker"}, {"va.PEvent1.Dlot.Bag", "true"}},
        {0}, {3, 502}},
    {"object_filter_fisheye", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"},
            {"va.tracking.engine", "DL Fisheye Tracker"}, {"va.PEvent1.Dlot.Person", "true"}},
        {0}, {1, 502}},
    {"object_filter_object_tracker_group", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.tracking.engine", "Object Tracker"},
            {"va.PEvent1.Ot.Groupofpeople", "true"}},
        {0}, {1, 502}},
    {"object_filter_dl_classifier_has_no_group_class", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.tracking.engine", "Object Tracker"},
            {"va.advanced.tracker.enable_dl_classifier", "true"},
            {"va.PEvent1.Ot.Groupofpeople", "true"}},
        {0}, {1}},
    {"object_filter_thermal", Kind::line,
        {{"va.Line1", kFigure}, {"va.LEvent1", "Line Crossing"},
            {"va.tracking.engine", "DL Thermal Tracker"}, {"va.LEvent1.Dltt.Vehicle", "true"}},
        {10}, {100000, 100502}},
    {"object_filter_people", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Fall"},
            {"va.tracking.engine", "DL Skeleton Tracker"}, {"va.PEvent1.Dlpt.Person", "true"}},
        {0}, {9, 502}},
    {"object_filter_smoke_fire", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Intrusion"},
            {"va.tracking.engine", "Smoke Fire Tracker"}, {"va.PEvent1.Sft.Smoke", "true"}},
        {0}, {0, 502}},
    {"object_filter_box_of_another_engine", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"},
            {"va.tracking.engine", "DL Object Tracker"}, {"va.PEvent1.Ot.Person", "true"}},
        {0}, {1}},
    {"qr_code_tracker_has_no_object_filter", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.tracking.engine", "QR Code Tracker"},
            {"va.PEvent1.Ot.Person", "true"}, {"va.PEvent1.Dlot.Person", "true"},
            {"va.PEvent1.Dlpt.Person", "true"}, {"va.PEvent1.Color.Enable", "true"}},
        {0}, {1, 503}},
    {"every_filter_of_an_area", Kind::area,
        {{"va.Polygon5", kFigure}, {"va.PEvent5", "Absence"},
            {"va.tracking.engine", "DL Object Tracker"}, {"va.PEvent5.Dlot.Car", "true"},
            {"va.PEvent5.Color.Enable", "true"}, {"va.PEvent5.PPE.Vest.Enable", "true"},
            {"va.PEvent5.PPE.Hat.Enable", "true"}, {"va.PEvent5.PPE.Logical.Type", "And"}},
        {4}, {4000, 4502, 4503, 4505, 4506, 4507, 4508, 4509}},
    {"several_areas", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Exit"}, {"va.Polygon3", kFigure},
            {"va.PEvent3", "Stopped"}, {"va.Polygon3.Color.Enable", "true"}, //< Not a filter key.
            {"va.Polygon10", kFigure}, {"va.PEvent10", "Removed"}},
        {0, 2, 9}, {2, 2008, 9007}},
    {"filters_of_one_figure_do_not_apply_to_another", Kind::area,
        {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"}, {"va.Polygon2", kFigure},
            {"va.PEvent2", "Enter"}, {"va.PEvent2.Color.Enable", "true"}},
        {0, 1}, {1, 1001, 1503}},
    {"figures_beyond_ten_are_ignored", Kind::area,
        {{"va.Polygon0", kFigure}, {"va.Polygon11", kFigure}, {"va.PEvent11", "Enter"}}, {}, {}},
    {"no_settings", Kind::area, {}, {}, {}},
};

// Makes one test per row, named after the row and not after its position, so adding a row in the
// middle does not rename the others.
INSTANTIATE_TEST_SUITE_P(IndexScheme, WantedSets, testing::ValuesIn(kWantedCases),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IndexScheme, FiguresThatCannotBeConfiguredAreNotWanted)
{
    // Covers three ways to be refused: text that does not parse, JSON of the wrong shape, and an
    // object that lacks the label, the colour or any points. An empty array, an empty object and
    // null all count as having no points.
    const char* const invalid[] = {
        "",
        "not json",
        "{\"figure\": ",
        "[]",
        "null",
        "42",
        "\"text\"",
        R"({"label": "a"})",
        R"({"figure": {"points": [[0, 0]], "color": "#000000"}})",
        R"({"figure": {}, "label": "a"})",
        R"({"figure": [1, 2], "label": "a"})",
        R"({"figure": "x", "label": "a"})",
        R"({"figure": {"points": [], "color": "#000000"}, "label": "a"})",
        R"({"figure": {"points": {}, "color": "#000000"}, "label": "a"})",
        R"({"figure": {"points": null, "color": "#000000"}, "label": "a"})",
        R"({"figure": {"points": [[0, 0]]}, "label": "a"})",
        R"({"figure": {"color": "#000000"}, "label": "a"})",
    };
    for (const char* text: invalid)
    {
        // The check has to hold for all three kinds, since each reads its figure under a key of
        // its own.
        for (const Kind kind: {Kind::area, Kind::line, Kind::ndArea})
        {
            SCOPED_TRACE(testing::Message() << "'" << text << "' kind " << (int) kind);
            const char* key = kind == Kind::area ? "va.Polygon1"
                : kind == Kind::line ? "va.Line1" : "va.ndPolygon1";
            // Unreadable JSON is reported on standard output. Capturing it keeps the test log
            // short; each capture has to be closed by GetCapturedStdout before the next round
            // starts another, because only one can be active at a time.
            testing::internal::CaptureStdout();
            // The event and colour settings are valid and present, so for areas and lines only the
            // refused figure can explain the empty sets. The settings of the other kinds are
            // harmless extras.
            const auto wanted = wantedOf(kind, {{key, text}, {"va.PEvent1", "Enter"},
                {"va.LEvent1", "Tailgating"}, {"va.PEvent1.Color.Enable", "true"}});
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(wanted.zones.empty());
            EXPECT_TRUE(wanted.observables.empty());
        }
    }
}

// The counterpart of the refused figures: points may be a string or an object as long as they are
// not empty, and the colour and label only have to be there, whatever their type.
TEST(IndexScheme, FigureCheckTakesOnlyWhatTheFigureNeeds)
{
    // Details that the check does not look at (label type, points' content, the colour's form)
    // leave the figure wanted.
    const char* const valid[] = {
        R"({"figure": {"points": [[0, 0]], "color": "#000000"}, "label": "a"})",
        R"({"figure": {"points": [[0, 0]], "color": "#000000"}, "label": 7})",
        R"({"figure": {"points": "x", "color": 1}, "label": null})",
        R"({"figure": {"points": {"a": 1}, "color": "", "direction": "left"}, "label": "", "x": 1})",
    };
    for (const char* text: valid)
    {
        SCOPED_TRACE(text);
        const auto wanted = wantedOf(Kind::area, {{"va.Polygon2", text}, {"va.PEvent2", "Exit"}});
        // Area 2 has zone 1, and "Exit" is event slot 2, so the observable is 1000 + 2 = 1002.
        EXPECT_EQ(wanted.zones, (Set{1}));
        EXPECT_EQ(wanted.observables, (Set{1002}));
    }
}

TEST(IndexScheme, UnreadableFigureIsReportedWithItsKeyAndTheNextFigureGoesOn)
{
    testing::internal::CaptureStdout();
    const auto wanted = wantedOf(Kind::line, {{"va.Line1", "{broken"}, {"va.LEvent1", "Tailgating"},
        {"va.Line2", kFigure}, {"va.LEvent2", "Tailgating"}});
    // The capture ends before the first EXPECT, otherwise a failure message would be swallowed
    // along with the output under test.
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(wanted.zones, (Set{11}));
    EXPECT_EQ(wanted.observables, (Set{101002}));
    EXPECT_THAT(output, testing::HasSubstr("json::exception "));
    EXPECT_THAT(output, testing::HasSubstr(" :va.Line1:\n"));
    // Only the broken figure may be named; a readable one is processed without a report.
    EXPECT_THAT(output, testing::Not(testing::HasSubstr("va.Line2")));
}

// setting_to_index adds to the sets it is given and never clears them, which lets several calls
// share one pair of sets. It also means that a caller who wants the result of new settings alone
// has to start from empty sets.
TEST(IndexScheme, WantedSetsOnlyGrow)
{
    const Settings settings = {{"va.Polygon1", kFigure}, {"va.PEvent1", "Enter"},
        {"va.PEvent1.Color.Enable", "true"}, {"va.Line1", kFigure}, {"va.LEvent1", "Tailgating"},
        {"va.ndPolygon2", kFigure}};
    const auto getter = getterOf(settings);

    // The run's order: areas, lines, non-detection areas, into the same two sets.
    Set zones = {25, 300001};
    // The sets start with values these settings do not produce, such as 400000, to show that they
    // survive. The 1 is also what area 1 with "Enter" gives, so it covers an index that is wanted
    // twice.
    Set observables = {400000, 1};
    setting_to_index(zones, observables, true, getter, true);
    setting_to_index(zones, observables, false, getter, true);
    setting_to_index(zones, observables, true, getter, false);
    const Set expectedZones = {0, 10, 21, 25, 300001};
    const Set expectedObservables = {1, 503, 100002, 400000};
    EXPECT_EQ(zones, expectedZones);
    EXPECT_EQ(observables, expectedObservables);

    // Again with the same sets: nothing new, nothing lost.
    setting_to_index(zones, observables, true, getter, true);
    setting_to_index(zones, observables, false, getter, true);
    setting_to_index(zones, observables, true, getter, false);
    EXPECT_EQ(zones, expectedZones);
    EXPECT_EQ(observables, expectedObservables);

    // Settings that want less remove nothing from what is already there.
    setting_to_index(zones, observables, true, getterOf({}), true);
    EXPECT_EQ(zones, expectedZones);
    EXPECT_EQ(observables, expectedObservables);
}

// A default-constructed getter must act like settings with no figures: no exception and nothing
// added.
TEST(IndexScheme, WantedSetsWithoutAGetterStayEmpty)
{
    Set zones;
    Set observables;
    EXPECT_NO_THROW(setting_to_index(zones, observables, true, SettingGetter(), true));
    EXPECT_TRUE(zones.empty());
    EXPECT_TRUE(observables.empty());
}

TEST(IndexScheme, WantedSetsReadOnlyTheKeysOfTheirKind)
{
    // Non-detection areas never read an event; lines never read area keys.
    for (const Kind kind: {Kind::line, Kind::ndArea})
    {
        // Records every key asked for, so the test can judge what was read and not only what came
        // out. The vector is declared before the getter that refers to it and outlives it.
        std::vector<std::string> keysRead;
        const SettingGetter getter =
            [&keysRead](std::string key)
            {
                keysRead.push_back(key);
                // Any figure key gets a valid figure, so all ten numbers are configured and
                // processing goes on to the keys read after the figure. Events, filters and the
                // engine read as empty; with no engine there are no class boxes to look up.
                return key.find("olygon") != std::string::npos || key.find("Line") != std::string::npos
                    ? std::string(kFigure) : std::string();
            };
        Set zones;
        Set observables;
        // With only these two kinds in the loop, one comparison sets each flag: a non-detection
        // area passes true and false, a line passes false and true.
        setting_to_index(zones, observables, kind == Kind::ndArea, getter, kind == Kind::line);
        for (const auto& key: keysRead)
        {
            // A search limited to position 0 is a "starts with" test, so a key that merely
            // contains the stem further on does not pass.
            if (kind == Kind::ndArea)
                EXPECT_EQ(key.rfind("va.ndPolygon", 0), 0u) << key;
            else
                EXPECT_TRUE(key.rfind("va.Line", 0) == 0 || key.rfind("va.LEvent", 0) == 0
                    || key == "va.tracking.engine" ) << key;
        }
        // Ten zones prove that every figure was really read. Without this, a call that read no
        // keys would skip the loop above and pass.
        EXPECT_EQ(zones.size(), 10u);
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
