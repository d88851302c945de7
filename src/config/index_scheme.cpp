/*
 * Translates figure numbers and settings into the integer indexes of zones and observables, and
 * finds the highest index inside one figure's block. getObIndex packs band, figure number and slot
 * into one integer; lastOfGroup takes a group index apart in the same way to search ordered keys.
 * setting_to_index walks the figures of one kind and adds every index their settings call for to
 * the caller's sets. Nothing is kept between calls. The figures' indexes have to be in the set
 * before lastWantedOfGroup is asked about them.
 */
#include "config/index_scheme.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/lookup_tables.h"
#include "config/figures.h"

namespace nx::vms_server_plugins::analytics::stub {

using nlohmann::json;

namespace {

// Lines ignore the detection flag; only for polygons does it pick between the two area stems.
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

/** The figure number k of "<stem>k", or -1 when the key does not begin with the stem. */
long figureNumberAfter(const std::string& key, const char* stem)
{
    // The stem is compared from the first character, so "va.ndPolygon3" does not match
    // "va.Polygon".
    const size_t stemLength = strlen(stem);
    if (key.compare(0, stemLength, stem) != 0)
        return -1;
    // strtol reports overflow only through errno, which it never clears itself, so a stale ERANGE
    // would reject a good number.
    errno = 0;
    const long k = strtol(key.c_str() + stemLength, nullptr, 10); //< No digits: 0.
    return errno == ERANGE ? -1 : k;
}

} // namespace

int getZoneIndex(bool polygon, bool detection, int n)
{
    if (!polygon)
        return n + 9;
    return detection ? n - 1 : n + 19;
}

OB_BASE_TYPE getObType(bool polygon, bool detection)
{
    if (!polygon)
        return OB_LINE;
    return detection ? OB_AREA : OB_NDAREA;
}

int getObIndex(OB_BASE_TYPE band, int n, int eventSlot, OB_FILTER_INDEX filter)
{
    const int slot = filter != 0 ? kObFilterSlotBase + filter : eventSlot;
    return band * kObBandSize + (n - 1) * kObBlockSize + slot;
}

namespace {

/**
 * The highest key of the group's block among the ordered keys of a map or set, -1 when none. A
 * key belongs to the group when key / 100000 == band and (key % 100000) / 1000 == number slot;
 * for keys of zero or more that is exactly the block [first, first + 1000).
 */
template<typename Keys, typename KeyOf>
int lastOfGroup(const Keys& keys, int groupIndex, KeyOf keyOf)
{
    if (groupIndex < 0)
        return -1;

    // Group index 12 is band 1, number slot 2, so the block runs from 102000 up to but not
    // including 103000. The arithmetic is done in long long because a large group index would
    // overflow int.
    const long long band = groupIndex / 10;
    const long long numberSlot = groupIndex % 10;
    const long long first = band * kObBandSize + numberSlot * kObBlockSize;
    const long long end = first + kObBlockSize;
    if (first > std::numeric_limits<int>::max())
        return -1;

    // lower_bound finds the first key past the block, so the key just before it is the only
    // candidate. The cast to int is made only when end fits.
    auto it = end > std::numeric_limits<int>::max()
        ? keys.end()
        : keys.lower_bound((int) end);
    if (it == keys.begin())
        return -1;
    --it;
    const int key = keyOf(*it);
    // The key stepped back to may belong to a lower block, which means this block is empty. With
    // keys 2001 and 103000, group 12 lands on 2001 and gives -1.
    return key >= first ? key : -1;
}

} // namespace

int getactual_obidx_from_zoneidx(const std::map<int, ObservableRecord>& observables, int groupIndex)
{
    return lastOfGroup(observables, groupIndex, [](const auto& entry) { return entry.first; });
}

int lastWantedOfGroup(const std::set<int>& observables, int groupIndex)
{
    return lastOfGroup(observables, groupIndex, [](int index) { return index; });
}

int get_base_index(const std::string figureKey)
{
    // "va.ndPolygon" begins with neither stem, so non-detection areas give -1.
    long k = figureNumberAfter(figureKey, "va.Polygon");
    // "va.Polygon" without digits reads as 0 and "va.Polygon11" as 11; both fall outside the range
    // and end at -1.
    if (k >= 1 && k <= kFigureCount)
        return (int) k - 1;
    k = figureNumberAfter(figureKey, "va.Line");
    if (k >= 1 && k <= kFigureCount)
        return (int) k + 9;
    return -1;
}

std::optional<ObjectFilterClasses> getObjectFilterClasses(
    const SettingGetter& getter, const std::string& engine)
{
    if (engine == "Object Tracker")
    {
        // The classifier switch changes the class list but not the tag, so the check box keys keep
        // their "Ot" part either way.
        const bool dlClassifier =
            getter && toBool(getter("va.advanced.tracker.enable_dl_classifier"));
        return ObjectFilterClasses{"Ot", dlClassifier ? &ot_dlf_types : &ot_types, false};
    }
    if (engine == "DL Object Tracker" || engine == "DL Fisheye Tracker")
        return ObjectFilterClasses{"Dlot", &dlot_types, true};
    if (engine == "DL Thermal Tracker")
        return ObjectFilterClasses{"Dltt", &dltt_types, true};
    if (engine == "DL People Tracker" || engine == "DL Skeleton Tracker")
        return ObjectFilterClasses{"Dlpt", &dlpt_types, true};
    if (engine == "Smoke Fire Tracker")
        return ObjectFilterClasses{"Sft", &sft_types, true};
    return std::nullopt;
}

bool isValidFilter(
    const SettingGetter& getter,
    int n,
    const std::string& eventKey,
    const std::string& tag,
    const std::vector<const char*>& classes)
{
    if (!getter)
        return false;
    for (const char* className: classes)
    {
        if (!className)
            continue;
        // For area 2 under tag "Dlot" the key is "va.PEvent2.Dlot." followed by the class name.
        const std::string key =
            str_fmt("%s%d.%s.%s", eventKey.c_str(), n, tag.c_str(), className);
        if (toBool(getter(key)))
            return true;
    }
    return false;
}

void setting_to_index(
    std::set<int>& zones,
    std::set<int>& observables,
    bool polygon,
    SettingGetter getter,
    bool detection)
{
    // An empty std::function would throw when called, hence the test before the loop.
    if (!getter)
        return; //< No settings: nothing is wanted.

    const char* const figureStem = figureKeyStem(polygon, detection);
    const char* const eventStem = eventKeyStem(polygon);
    // Non-detection areas also get OB_AREA here, but they leave the loop body before the band is
    // used.
    const OB_BASE_TYPE band = polygon ? OB_AREA : OB_LINE;
    const std::map<std::string, int>& slots = polygon ? ZoneEventIdxMap : LineEventIdxMap;

    for (int n = 1; n <= kFigureCount; ++n)
    {
        const std::string figureKey = str_fmt("%s%d", figureStem, n);
        try
        {
            // An empty text means the figure is not drawn. It is skipped before parsing, since
            // parsing an empty text would throw.
            const std::string text = getter(figureKey);
            if (text.empty())
                continue;
            if (!isvalidpoly(json::parse(text)))
                continue;
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s :%s:\n",
                __FILE__, __LINE__, e.what(), figureKey.c_str());
            continue;
        }

        zones.insert(getZoneIndex(polygon, detection, n));
        // Lines get past this point only when the caller passes detection as true.
        if (!detection)
            continue; //< A non-detection area is a zone only.

        // The zone is already in the set, so a JSON error from here on costs the figure only the
        // observables not yet added.
        try
        {
            const auto key = //< "<event stem><n><suffix>"
                [eventStem, n](const char* suffix)
                {
                    return str_fmt("%s%d%s", eventStem, n, suffix);
                };
            const auto isOn = [&getter, &key](const char* suffix) { return toBool(getter(key(suffix))); };
            // Slot 0 of the figure's block; the event slot or 500 plus the filter value is added
            // to it below.
            const int base = getObIndex(band, n, 0, OB_FILTER_INDEX(0));

            // The event observable is configured for every valid figure, also for an empty or
            // unknown event, which takes slot 0.
            const std::string event = getter(key(""));
            observables.insert(base + lookupSlot(slots, event));

            const std::string engine = getter("va.tracking.engine");

            if (event == "Counting Line")
            {
                // A counting line's chain is at most its Counter; its other filters are ignored.
                if (isOn(".Counter"))
                    observables.insert(base + kObFilterSlotBase + OB_FILTER_COUNTER);
                continue;
            }

            // An engine without an object filter leaves this slot unwanted, whatever boxes are
            // ticked.
            if (const auto objectFilter = getObjectFilterClasses(getter, engine))
            {
                if (isValidFilter(getter, n, eventStem, objectFilter->tag, *objectFilter->classes))
                    observables.insert(base + kObFilterSlotBase + OB_FILTER_OBJECT);
            }

            if (isOn(".Color.Enable"))
                observables.insert(base + kObFilterSlotBase + OB_FILTER_COLOUR);

            if (event == "Absence")
            {
                observables.insert(base + kObFilterSlotBase + OB_FILTER_NOT);
                observables.insert(base + kObFilterSlotBase + OB_FILTER_CONTINUOUSLY);
            }

            const bool vest = isOn(".PPE.Vest.Enable");
            const bool hat = isOn(".PPE.Hat.Enable");
            if (vest)
                observables.insert(base + kObFilterSlotBase + OB_FILTER_VEST);
            if (hat)
                observables.insert(base + kObFilterSlotBase + OB_FILTER_HAT);
            // The combining filter comes on top of the two single ones: area 2 with vest, hat and
            // "And" wants 1507, 1508 and 1509. Any type other than "And" counts as Or and takes
            // 1510.
            if (vest && hat)
            {
                const bool isAnd = getter(key(".PPE.Logical.Type")) == "And";
                observables.insert(
                    base + kObFilterSlotBase + (isAnd ? OB_FILTER_AND : OB_FILTER_OR));
            }
        }
        catch (const json::exception& e)
        {
            dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
            dprintf("setting_to_index json error\n%s\n", getter(figureKey).c_str());
        }
    }
}

} // namespace nx::vms_server_plugins::analytics::stub
