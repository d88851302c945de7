/*
 * Pins down how texts and JSON values are turned into time stamps, type ids, colour names and
 * yes/no answers. Each test walks its own table of rows, passes the input to one mapping function
 * and compares the result with the expected value, or with the expected error text. The
 * expectations are non-fatal, so a mismatch in one row does not hide the rows after it. Tests
 * share only compile-time constants and can run in any order. Unusable text yields a fallback such
 * as zero, an unknown type or false, while JSON of the wrong type must throw.
 */
#include "stream/value_mapping.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/type_ids.h"

namespace {

namespace stub = nx::vms_server_plugins::analytics::stub;
using nlohmann::json;

// Time stamps are counted in microseconds, so this is one second. The products below reach about
// 1.7e15, far beyond 32 bits, hence the 64-bit type.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kNewYear2023 = 1672531200LL * kSecond; //< 2023-01-01 00:00:00 UTC.
constexpr int64_t kJune15At123456 = 1686832496LL * kSecond; //< 2023-06-15 12:34:56 UTC.
// Four seconds after the previous constant. It is the expected result for 12:34:59.999999, where
// rounding up carries into the minute as well as the second.
constexpr int64_t kJune15At1235 = 1686832500LL * kSecond; //< 2023-06-15 12:35:00 UTC.

//-------------------------------------------------------------------------------------------------
// Time stamps

TEST(ValueMapping, Iso8601TimeStamps)
{
    struct Case { std::string text; int64_t us; };
    // The expected value is UTC, so the zone offset is subtracted from the written time: midnight
    // at -05:30 is 05:30 UTC, which adds five and a half hours. The single-precision rows follow
    // from float spacing. Between 32 and 64 neighbouring floats lie about 3.8 microseconds apart,
    // so 59.999999 has no closer float than 60. A remainder below one microsecond is cut, not
    // rounded: .123456789 gives 123456. In ". 5" the blank counts as a digit place, so 5 is
    // divided by 100 and gives 50000 microseconds.
    const Case cases[] = {
        {"2023-01-01T00:00:00Z", kNewYear2023},
        {"2023-01-01T00:00:00.5Z", kNewYear2023 + 500000},
        {"2023-01-01T00:00:00.25Z", kNewYear2023 + 250000},
        {"2023-01-01T00:00:00.000001Z", kNewYear2023 + 1},
        {"2023-01-01T01:00:00+01:00", kNewYear2023},
        {"2023-01-01T00:00:00-05:30", kNewYear2023 + 5 * 3600 * kSecond + 30 * 60 * kSecond},
        {"2023-01-01T05:30:00+05:30", kNewYear2023},
        {"2023-01-01T00:00:00.5+00:00", kNewYear2023 + 500000},
        // Single precision: one microsecond above the written fraction ...
        {"2023-06-15T12:34:56.789123Z", kJune15At123456 + 789124},
        // ... and a fraction this close to the next second becomes that second.
        {"2023-06-15T12:34:59.999999Z", kJune15At1235},
        {"2023-06-15T12:34:30.123456Z", kJune15At123456 - 26 * kSecond + 123456},
        // Fraction digits beyond what a float can scale add nothing.
        {"2023-01-01T00:00:07.000000000000000000000000000000000000000000000000000000005Z",
            kNewYear2023 + 7 * kSecond},
        {"2023-01-01T00:00:00.123456789Z", kNewYear2023 + 123456}, //< Nanoseconds, in a float.
        // Each number is read as "%d" reads it: white space and a sign may precede it, and the
        // fraction's length counts them.
        {"+2023-+01-01T00:00:00Z", kNewYear2023},
        {"2023- 01-01T00:00: 00Z", kNewYear2023},
        {"2023-01-01T00:00:00. 5Z", kNewYear2023 + 50000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -kSecond},
        {"2023-01-01T00:00:00 Z", kNewYear2023}, //< White space before the designator is skipped.
        // A designator that does not read as hours and minutes counts as UTC.
        {"2023-01-01T01:00:00+0100", kNewYear2023 + 3600 * kSecond},
        {"2023-01-01T01:00:00+01", kNewYear2023 + 3600 * kSecond},
        {"2023-01-01T00:00:00z", kNewYear2023},
        {"2023-01-01T00:00:00UTC", kNewYear2023},
        {"2023-01-01T00:00:00Z" + std::string(10000, 'x'), kNewYear2023},
    };
    // The message is cut to 80 characters because one row carries 10000 trailing letters.
    for (const auto& c: cases)
        EXPECT_EQ(ISO8601toUs(c.text), c.us) << c.text.substr(0, 80);
}

// Zero doubles as the failure result, and it is also the correct answer for 1970-01-01T00:00:00Z
// in the test above. A caller therefore cannot tell that instant from a text that was refused.
TEST(ValueMapping, Iso8601TextsThatDoNotFitGiveZero)
{
    // The row with the embedded NUL passes its length, 21, because a string built from the bare
    // literal would end after the 19 characters before the NUL and never hold the Z. The year rows
    // cover both limits of a 32-bit int and a number too large for one. Year 999999999 does fit an
    // int, but it is roughly 3e22 microseconds away, while 64 bits hold about 9.2e18.
    const std::string texts[] = {
        "",
        "garbage",
        "2023-01-01",
        "2023-01-01T00:00:00", //< No zone designator.
        "2023-01-01T00:00:00   ",
        "2023-01-01 00:00:00Z", //< A blank in place of the T.
        "2023-01-01t00:00:00Z",
        "2023-01-01T00:00:00.", //< A point but no fraction digits.
        "2023-01-01T00:00:00.Z",
        "2023-01-01T00:00:00.5", //< A fraction but no zone designator.
        "2023-01-01T00:00Z", //< No seconds.
        "2023/01/01T00:00:00Z",
        "2023-01-01T00:00:00Z.5", //< The point must follow the seconds.
        "T00:00:00Z",
        std::string("2023-01-01T00:00:00\0Z", 21), //< The text ends at its NUL.
        // Far outside any calendar: no time rather than an overflowing sum.
        "999999999-01-01T00:00:00Z",
        "2147483647-12-31T23:59:59Z",
        "-2147483648-01-01T00:00:00Z",
        "99999999999999999999-01-01T00:00:00Z",
        "2023-01-01T00:00:00.99999999999Z", //< A fraction too long for an int is not read.
    };
    for (const auto& text: texts)
        EXPECT_EQ(ISO8601toUs(text), 0) << text;
}

//-------------------------------------------------------------------------------------------------
// Class names

TEST(ValueMapping, ClassTypeIds)
{
    struct Case { const char* name; const std::string& typeId; };
    // Letter case is ignored, and several names may share one type: "motorbike" and "motorcycle"
    // give the same id, as do "qr" and "qr_code". A shortened name ("ca"), a longer one ("cars"),
    // a trailing blank or a different separator all end in the unclassified type, and so do empty
    // and null names.
    const Case cases[] = {
        {"Group Of People", stub::kGroupOfPeopleObjectType},
        {"group of people", stub::kGroupOfPeopleObjectType},
        {"Vehicle", stub::kVehicleObjectType},
        {"car", stub::kCarObjectType},
        {"Car", stub::kCarObjectType},
        {"truck", stub::kTruckObjectType},
        {"motorbike", stub::kMotorcycleObjectType},
        {"Motorbike", stub::kMotorcycleObjectType},
        {"bus", stub::kBusObjectType},
        {"bicycle", stub::kBicycleObjectType},
        {"motorcycle", stub::kMotorcycleObjectType},
        {"boat", stub::kBoatObjectType},
        {"van", stub::kVanObjectType},
        {"bag", stub::kBagObjectType},
        {"forklift", stub::kForkliftObjectType},
        {"Person", stub::kPersonObjectType},
        {"PERSON", stub::kPersonObjectType},
        {"person", stub::kPersonObjectType},
        {"Clutter", stub::kClutterObjectType},
        {"bus_truck", stub::kBusTruckObjectType},
        {"BUS_TRUCK", stub::kBusTruckObjectType},
        {"qr_code", stub::kQRCodeObjectType},
        {"qr", stub::kQRCodeObjectType},
        {"QR", stub::kQRCodeObjectType},
        {"smoke", stub::kSmokeObjectType},
        {"Fire", stub::kFireObjectType},
        // Whole names only.
        {"people", stub::kUnclassifiedObjectType},
        {"Person ", stub::kUnclassifiedObjectType},
        {"cars", stub::kUnclassifiedObjectType},
        {"ca", stub::kUnclassifiedObjectType},
        {"bus truck", stub::kUnclassifiedObjectType},
        {"GroupOfPeople", stub::kUnclassifiedObjectType},
        {"", stub::kUnclassifiedObjectType},
        {nullptr, stub::kUnclassifiedObjectType},
    };
    for (const auto& c: cases)
        EXPECT_EQ(GetClassTypeId(c.name), c.typeId) << (c.name ? c.name : "(null)");
}

//-------------------------------------------------------------------------------------------------
// Event names

TEST(ValueMapping, EventTypeIds)
{
    // The two expected ids belong to the same name: one for an event raised by an area, the other
    // for one raised by a line.
    struct Case { const char* name; const std::string& area; const std::string& line; };
    // Only "presence" and "enter" depend on the area or line choice; both become a line crossing
    // for a line. Case is ignored for most names, but "presence" must be lower case. Line counters
    // are the exception to whole-name matching. At the start of a name any case shown here is
    // accepted, as in "LINECOUNTER". Further inside, "LineCounter" and "linecounter" are found but
    // the all-capitals form is not, so "XLINECOUNTER" stays unknown.
    const Case cases[] = {
        {"presence", stub::kObjectInTheAreaEventType, stub::kLineCrossingEventType},
        {"Presence", stub::kUnknownEventType, stub::kUnknownEventType}, //< Compared with case.
        {"PRESENCE", stub::kUnknownEventType, stub::kUnknownEventType},
        {"dwell", stub::kDwellEventType, stub::kDwellEventType},
        {"Dwell", stub::kDwellEventType, stub::kDwellEventType},
        {"enter", stub::kEnterEventType, stub::kLineCrossingEventType},
        {"Enter", stub::kEnterEventType, stub::kLineCrossingEventType},
        {"exit", stub::kExitEventType, stub::kExitEventType},
        {"EXIT", stub::kExitEventType, stub::kExitEventType},
        {"appear", stub::kAppearEventType, stub::kAppearEventType},
        {"disappear", stub::kDisappearEventType, stub::kDisappearEventType},
        {"hands-up", stub::kHandsUpEventType, stub::kHandsUpEventType},
        {"Hands-Up", stub::kHandsUpEventType, stub::kHandsUpEventType},
        {"abandoned", stub::kAbandedEventType, stub::kAbandedEventType},
        {"removed", stub::kRemovedEventType, stub::kRemovedEventType},
        {"Stopped", stub::kStoppedEventType, stub::kStoppedEventType},
        {"stopped", stub::kStoppedEventType, stub::kStoppedEventType},
        {"tailgating", stub::kTailgatingEventType, stub::kTailgatingEventType},
        {"direction", stub::kDirectionEventType, stub::kDirectionEventType},
        {"fall", stub::kFallEventType, stub::kFallEventType},
        {"aggressive", stub::kAggressiveEventType, stub::kAggressiveEventType},
        {"Aggressive-Behaviour", stub::kAggressiveEventType, stub::kAggressiveEventType},
        {"qr_code", stub::kQRcodeEventType, stub::kQRcodeEventType},
        {"QR", stub::kQRcodeEventType, stub::kQRcodeEventType},
        {"LineCounterA", stub::kCounterEventType, stub::kCounterEventType},
        {"linecounterb", stub::kCounterEventType, stub::kCounterEventType},
        {"LINECOUNTER", stub::kCounterEventType, stub::kCounterEventType},
        {"myLineCounter2", stub::kCounterEventType, stub::kCounterEventType},
        {"xlinecounter", stub::kCounterEventType, stub::kCounterEventType},
        {"XLINECOUNTER", stub::kUnknownEventType, stub::kUnknownEventType},
        {"and", stub::kLogicalEventType, stub::kLogicalEventType},
        {"OR", stub::kLogicalEventType, stub::kLogicalEventType},
        {"count", stub::kGenericCounterEventType, stub::kGenericCounterEventType},
        {"Count", stub::kGenericCounterEventType, stub::kGenericCounterEventType},
        {"continuously", stub::kAbsenceEventType, stub::kAbsenceEventType},
        // Whole names only, and nothing that merely resembles a known name.
        {"counter", stub::kUnknownEventType, stub::kUnknownEventType},
        {"enter ", stub::kUnknownEventType, stub::kUnknownEventType},
        {"entered", stub::kUnknownEventType, stub::kUnknownEventType},
        {"aggressive behaviour", stub::kUnknownEventType, stub::kUnknownEventType},
        {"tamper", stub::kUnknownEventType, stub::kUnknownEventType},
        {"", stub::kUnknownEventType, stub::kUnknownEventType},
        {nullptr, stub::kUnknownEventType, stub::kUnknownEventType},
    };
    for (const auto& c: cases)
    {
        // Two expectations follow for one name, so the trace attaches that name to whichever of
        // them fails.
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // True asks for the area meaning, false for the line meaning.
        EXPECT_EQ(GetEventTypeId(c.name, true), c.area);
        EXPECT_EQ(GetEventTypeId(c.name, false), c.line);
    }
}

//-------------------------------------------------------------------------------------------------
// Colour signatures

TEST(ValueMapping, DominantColour)
{
    struct Case { const char* signature; std::string colour; };
    // The winner needs a proportion strictly above the best so far, which starts at zero. For 0.2
    // red, 0.5 blue, 0.5 green, blue beats red and green only equals blue, so blue stays. The same
    // rule makes a lone 0 or -0.5 give an empty name. Null counts as an empty collection here. The
    // object row ties at 0.5, and "a" is visited before "z" although it is written second, so red
    // wins.
    const Case cases[] = {
        {"null", ""},
        {"[]", ""},
        {"{}", ""},
        {R"([{"proportion": 0.2, "colour_name": "red"}, {"proportion": 0.5, "colour_name": "blue"},
            {"proportion": 0.5, "colour_name": "green"}])", "blue"}, //< Ties keep the first.
        {R"([{"proportion": 0, "colour_name": "red"}])", ""},
        {R"([{"proportion": -0.5, "colour_name": "red"}])", ""},
        {R"([{"proportion": 1, "colour_name": "white"}])", "white"}, //< An integer proportion.
        {R"([{"proportion": 0.1, "colour_name": "red"}, {"proportion": 0.9, "colour_name": "dark_blue"}])",
            "dark_blue"}, //< The server's name, not mapped.
        // Members of an object are taken in the order of their keys.
        {R"({"z": {"proportion": 0.5, "colour_name": "blue"}, "a": {"proportion": 0.5, "colour_name": "red"}})",
            "red"},
        // An element that cannot win is not asked for its name.
        {R"([{"proportion": 0.7, "colour_name": "grey"}, {"proportion": 0.3}])", "grey"},
        {R"([{"proportion": 0.7, "colour_name": "grey"}, {"proportion": 0.7, "colour_name": 5}])", "grey"},
    };
    for (const auto& c: cases)
        EXPECT_EQ(getColorName(json::parse(c.signature)), c.colour) << c.signature;
}

// Wrongly typed signatures must surface as json::type_error and not as an empty colour, which
// already means that nothing won.
TEST(ValueMapping, ColourSignatureTypeErrors)
{
    struct Case { const char* signature; const char* message; };
    // A bare scalar is treated as a single element and fails on member access, unlike a top-level
    // null, which has no elements. Inside an array null does fail. A missing member is reported as
    // null, and a true proportion is refused, not read as 1. In the last row red has already won
    // with 0.9, yet the second element still throws, so every element has its proportion read.
    const Case cases[] = {
        {R"("red")", "cannot use operator[] with a string argument with string"},
        {"5", "cannot use operator[] with a string argument with number"},
        {"true", "cannot use operator[] with a string argument with boolean"},
        {"[1]", "cannot use operator[] with a string argument with number"},
        {"[null]", "cannot use operator[] with a string argument with null"},
        {R"([["red", 0.5]])", "cannot use operator[] with a string argument with array"},
        {R"([{"proportion": true, "colour_name": "red"}])", "type must be number, but is boolean"},
        {R"([{"proportion": "0.5", "colour_name": "red"}])", "type must be number, but is string"},
        {R"([{"colour_name": "red"}])", "type must be number, but is null"},
        {R"([{"proportion": 0.5, "colour_name": 3}])", "type must be string, but is number"},
        {R"([{"proportion": 0.5}])", "type must be string, but is null"},
        // The error comes wherever the bad element stands, also after a winner.
        {R"([{"proportion": 0.9, "colour_name": "red"}, {"proportion": false}])",
            "type must be number, but is boolean"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.signature);
        // The exception is caught by hand because its text is checked too, not just its type.
        // Another exception type, such as a parse error from a malformed row, would leave the loop
        // and end the test.
        try
        {
            getColorName(json::parse(c.signature));
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << "no type error";
        }
        catch (const json::type_error& e)
        {
            // Searches for a part of the text, since the library puts its own prefix with an error
            // id before the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

//-------------------------------------------------------------------------------------------------
// Digit texts

TEST(ValueMapping, IsNumber)
{
    struct Case { std::string text; bool number; };
    // True promises digits only, not that the text fits an integer type: the 40-digit row exceeds
    // 64 bits. The literal "1\0" "2" is split because "\02" would be read as one octal escape; the
    // length 3 then keeps the NUL and the digit after it. The last row's bytes lie above 127 and
    // are negative where plain char is signed, which matters to any character test applied to
    // them.
    const Case cases[] = {
        {"0", true},
        {"0123", true},
        {"9876543210987654321098765432109876543210", true}, //< Digits only; no range.
        {"", false},
        {"-1", false},
        {"+1", false},
        {"1.5", false},
        {" 1", false},
        {"1 ", false},
        {"12a", false},
        {"0x1F", false},
        {std::string("1\0" "2", 3), false},
        {"\xd9\xa3", false}, //< A non-ASCII digit.
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& c: cases)
        EXPECT_EQ(is_number(c.text), c.number) << "'" << c.text << "'";
}

} // namespace
