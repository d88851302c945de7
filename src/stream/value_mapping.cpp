#include "stream/value_mapping.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <limits>

#include "common/type_ids.h"

namespace stub = nx::vms_server_plugins::analytics::stub;
using nlohmann::json;

namespace {

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
    {
        if (asciiLower(*a) != asciiLower(*b))
            return false;
    }
    return *a == *b;
}

bool equalsAnyIgnoringCase(const char* name, std::initializer_list<const char*> candidates)
{
    for (const char* candidate: candidates)
    {
        if (candidate && equalsIgnoringCase(name, candidate))
            return true;
    }
    return false;
}

/** One row of a name table: up to two names, compared ignoring case, and the type id they give. */
struct Row
{
    const char* name;
    const char* otherName; //< nullptr when the row has one name.
    const std::string& typeId;

    bool matches(const char* text) const { return equalsAnyIgnoringCase(text, {name, otherName}); }
};

/**
 * The zone designator that follows position `from` the way "%135s" would read it: white space
 * skipped, then the run of other characters, at most 135 of them. Kept in a string, so nothing
 * the server writes lands in a fixed-size buffer.
 */
std::string zoneDesignatorAt(const char* text, size_t from)
{
    static constexpr size_t kMaxDesignatorLength = 135;
    const char* p = text + from;
    while (isAsciiSpace(*p))
        ++p;
    const char* end = p;
    while (*end && !isAsciiSpace(*end) && (size_t) (end - p) < kMaxDesignatorLength)
        ++end;
    return std::string(p, end);
}

/** Microseconds to add to the local time of the designator to get UTC. */
int64_t zoneOffsetUs(const std::string& designator)
{
    if (designator[0] == 'Z')
        return 0;
    int hours = 0;
    int minutes = 0;
    if (sscanf(designator.c_str() + 1, "%02d:%02d", &hours, &minutes) != 2)
        return 0; //< Unreadable: as if it were UTC.
    const int64_t offset = ((int64_t) hours * 60 + minutes) * 60000000;
    return designator[0] == '+' ? -offset : offset;
}

/**
 * Reads a decimal integer at *p the way "%d" does (white space skipped, an optional sign, at least
 * one digit) and moves p behind it. A value that does not fit an int is not read at all, so
 * absurd digit runs make the text unreadable instead of wrapping into some other date.
 */
bool readInt(const char*& p, int& value)
{
    const char* q = p;
    while (isAsciiSpace(*q))
        ++q;
    const bool negative = *q == '-';
    if (*q == '-' || *q == '+')
        ++q;
    if (*q < '0' || *q > '9')
        return false;
    long long magnitude = 0;
    for (; *q >= '0' && *q <= '9'; ++q)
    {
        magnitude = magnitude * 10 + (*q - '0');
        if (magnitude > (long long) std::numeric_limits<int>::max() + 1)
            return false;
    }
    const long long result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<int>::max())
        return false;
    value = (int) result;
    p = q;
    return true;
}

/** Matches one literal character of the pattern, as scanf does (no white space skipped). */
bool readChar(const char*& p, char c)
{
    if (*p != c)
        return false;
    ++p;
    return true;
}

} // namespace

int64_t ISO8601toUs(const std::string& text)
{
    // The pattern is "%d-%d-%dT%d:%d:%d" then, when the text holds a '.', ".%d"; then the zone
    // designator. The text ends at its first NUL for the reading and for the search for the '.'.
    const char* const s = text.c_str();
    const char* p = s;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!(readInt(p, year) && readChar(p, '-') && readInt(p, month) && readChar(p, '-')
        && readInt(p, day) && readChar(p, 'T') && readInt(p, hour) && readChar(p, ':')
        && readInt(p, minute) && readChar(p, ':') && readInt(p, second)))
    {
        return 0;
    }
    int fractionLength = 0; //< Characters that the fraction took, white space and sign included.
    if (strchr(s, '.'))
    {
        if (!readChar(p, '.'))
            return 0;
        const char* const fractionStart = p;
        if (!readInt(p, fraction))
            return 0;
        fractionLength = (int) (p - fractionStart);
    }
    const size_t designatorStart = (size_t) (p - s);

    const std::string designator = zoneDesignatorAt(s, designatorStart);
    if (designator.empty())
        return 0; //< The zone designator is required.
    const int64_t offsetUs = zoneOffsetUs(designator);

    float seconds = (float) second;
    if (fractionLength > 0)
    {
        float scale = 1.0f;
        for (int i = 0; i < fractionLength && scale <= std::numeric_limits<float>::max(); ++i)
            scale *= 10.0f; //< Becomes infinity for absurdly long fractions: they add 0.
        seconds += (float) fraction / scale;
    }

    // The calendar fields must fit struct tm; values far outside the calendar give no time.
    const long long tmYear = (long long) year - 1900;
    const long long tmMonth = (long long) month - 1;
    if (tmYear < std::numeric_limits<int>::min() || tmMonth < std::numeric_limits<int>::min())
        return 0;
    struct tm calendar = {};
    calendar.tm_year = (int) tmYear;
    calendar.tm_mon = (int) tmMonth;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = 0;
    calendar.tm_isdst = 0;
    const long long calendarSeconds = (long long) timegm(&calendar);

    // Keep the sum inside 64 bits: about 285000 years either side of 1970 is plenty.
    static constexpr long long kMaxCalendarSeconds = 9'000'000'000'000LL;
    if (calendarSeconds > kMaxCalendarSeconds || calendarSeconds < -kMaxCalendarSeconds)
        return 0;

    const float secondsUs = seconds * 1000000.0f; //< |seconds| < 2^31, so this fits 64 bits.
    return calendarSeconds * 1000000 + (int64_t) secondsUs + offsetUs;
}

std::string GetClassTypeId(const char* className)
{
    const char* const name = className ? className : "";
    // First match wins.
    const Row rows[] = {
        {"Group Of People", nullptr, stub::kGroupOfPeopleObjectType},
        {"Vehicle", nullptr, stub::kVehicleObjectType},
        {"car", nullptr, stub::kCarObjectType},
        {"truck", nullptr, stub::kTruckObjectType},
        {"motorbike", nullptr, stub::kMotorcycleObjectType},
        {"bus", nullptr, stub::kBusObjectType},
        {"bicycle", nullptr, stub::kBicycleObjectType},
        {"motorcycle", nullptr, stub::kMotorcycleObjectType},
        {"boat", nullptr, stub::kBoatObjectType},
        {"van", nullptr, stub::kVanObjectType},
        {"bag", nullptr, stub::kBagObjectType},
        {"forklift", nullptr, stub::kForkliftObjectType},
        {"Person", nullptr, stub::kPersonObjectType},
        {"Clutter", nullptr, stub::kClutterObjectType},
        {"bus_truck", nullptr, stub::kBusTruckObjectType},
        {"qr_code", "qr", stub::kQRCodeObjectType},
        {"smoke", nullptr, stub::kSmokeObjectType},
        {"fire", nullptr, stub::kFireObjectType},
    };
    for (const Row& row: rows)
    {
        if (row.matches(name))
            return row.typeId;
    }
    return stub::kUnclassifiedObjectType;
}

std::string GetEventTypeId(const char* eventName, bool isArea)
{
    const char* const name = eventName ? eventName : "";

    // "presence" alone is compared with case.
    if (strcmp(name, "presence") == 0)
        return isArea ? stub::kObjectInTheAreaEventType : stub::kLineCrossingEventType;
    if (equalsIgnoringCase(name, "dwell"))
        return stub::kDwellEventType;
    if (equalsIgnoringCase(name, "enter"))
        return isArea ? stub::kEnterEventType : stub::kLineCrossingEventType;

    const Row rowsBeforeCounter[] = {
        {"exit", nullptr, stub::kExitEventType},
        {"appear", nullptr, stub::kAppearEventType},
        {"disappear", nullptr, stub::kDisappearEventType},
        {"hands-up", nullptr, stub::kHandsUpEventType},
        {"abandoned", nullptr, stub::kAbandedEventType},
        {"removed", nullptr, stub::kRemovedEventType},
        {"Stopped", nullptr, stub::kStoppedEventType},
        {"tailgating", nullptr, stub::kTailgatingEventType},
        {"direction", nullptr, stub::kDirectionEventType},
        {"fall", nullptr, stub::kFallEventType},
        {"aggressive", "aggressive-behaviour", stub::kAggressiveEventType},
        {"qr_code", "qr", stub::kQRcodeEventType},
    };
    for (const Row& row: rowsBeforeCounter)
    {
        if (row.matches(name))
            return row.typeId;
    }

    // The server names its line counters in several ways; any name that carries the word counts.
    if (equalsAnyIgnoringCase(name, {"LineCounterA", "LineCounterB", "LineCounter"})
        || strstr(name, "linecounter") || strstr(name, "LineCounter"))
    {
        return stub::kCounterEventType;
    }

    const Row rowsAfterCounter[] = {
        {"and", "or", stub::kLogicalEventType},
        {"count", nullptr, stub::kGenericCounterEventType},
        {"continuously", nullptr, stub::kAbsenceEventType},
    };
    for (const Row& row: rowsAfterCounter)
    {
        if (row.matches(name))
            return row.typeId;
    }
    return stub::kUnknownEventType;
}

std::string getColorName(const json& colours)
{
    if (!colours.is_array() && !colours.is_object() && !colours.is_null())
    {
        throw json::type_error::create(305, std::string("cannot use operator[] with a string argument with ")
            + colours.type_name(), &colours);
    }

    std::string result;
    double best = 0.0;
    for (const json& element: colours) //< Null has no elements; object members in key order.
    {
        if (!element.is_object())
        {
            throw json::type_error::create(305, std::string("cannot use operator[] with a string argument with ")
                + element.type_name(), &element);
        }

        // A missing member reads as null, and so fails like a member of the wrong type.
        static const json kNull;
        const auto member =
            [&element](const char* name) -> const json&
            {
                const auto it = element.find(name);
                return it == element.end() ? kNull : *it;
            };

        const json& proportion = member("proportion");
        if (!proportion.is_number()) //< get<double>() would take a boolean as 0 or 1.
        {
            throw json::type_error::create(302, std::string("type must be number, but is ")
                + proportion.type_name(), &proportion);
        }
        const double value = proportion.get<double>();
        if (value > best)
        {
            result = member("colour_name").get<std::string>(); //< Throws unless a string.
            best = value;
        }
    }
    return result;
}

bool is_number(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c: text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}
