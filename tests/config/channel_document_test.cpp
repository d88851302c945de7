/*
 * Checks how flat text settings are written into a server's channel document. Tests hand a
 * document and a settings map to build() and compare members of the returned copy. Tests that
 * expect an exception call the builder directly, because they need the half-written document and
 * have to end the stdout capture themselves. They rely on the order of writing: the tracking
 * engine first, then tamper, then tracker, with the annotation last. The closing tests feed a
 * built document back in and ask IsSameJson() whether it would have to be sent again.
 */
#include "config/channel_document.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/server_state.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using nlohmann::json;
using Settings = std::map<std::string, std::string>;

/** Builds a copy of the document and returns it together with what the builder printed. */
json build(json document, const Settings& settings, std::string* output = nullptr)
{
    // GoogleTest allows one stdout capturer at a time, so this capture has to end before the next
    // begins. An exception from the builder would leave it open: use this helper for input that
    // builds without a throw.
    testing::internal::CaptureStdout();
    BuildZYLchannelJson(document, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (output)
        *output = printed;
    return document;
}

// The setting must match a table entry exactly. Otherwise the document keeps its engine and gets
// no default. The names can't be derived by lower-casing and underscores: "Smoke Fire Tracker"
// becomes "fire_and_smoke_tracker".
TEST(ChannelDocument, TrackingEngineIsMappedToItsServerName)
{
    struct Case { const char* setting; const char* expected; };
    const Case cases[] = {
        {"Object Tracker", "object_tracker"},
        {"DL People Tracker", "dl_people_tracker"},
        {"DL Object Tracker", "dl_object_tracker"},
        {"DL Fisheye Tracker", "dl_fisheye_tracker"},
        {"DL Thermal Tracker", "dl_thermal_tracker"},
        {"DL Skeleton Tracker", "dl_skeleton_tracker"},
        {"QR Code Tracker", "qr_code_tracker"},
        {"Smoke Fire Tracker", "fire_and_smoke_tracker"},
        // Not in the table: the server's value stays.
        {"Object Tracker ", "servers_own"},
        {"object tracker", "servers_own"},
        {"DL  Object Tracker", "servers_own"},
        {"0", "servers_own"},
        {"", "servers_own"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string("setting \"") + c.setting + "\"");
        std::string printed;
        const json result = build(
            {{"tracking_engine", "servers_own"}}, {{"va.tracking.engine", c.setting}}, &printed);
        EXPECT_EQ(result["tracking_engine"], c.expected);
        // The debug line shows what the setting said (an empty setting reads as "0").
        const std::string shown = *c.setting ? c.setting : "0";
        EXPECT_EQ(printed, "tracking_engine:" + shown + "\n");
    }
}

TEST(ChannelDocument, AbsentTrackingEngineLeavesTheDocumentsEngineAlone)
{
    std::string printed;
    const json result = build({{"tracking_engine", "dl_object_tracker"}}, {}, &printed);
    EXPECT_EQ(result["tracking_engine"], "dl_object_tracker");
    EXPECT_EQ(printed, "tracking_engine:0\n");
}

// Two conditions have to hold: the engine is exactly "Object Tracker" and the classifier setting
// is "true" or "1". The switch then sets one member inside the server's object, so the model next
// to it survives.
TEST(ChannelDocument, DlClassifierIsSwitchedOnOnlyForObjectTracker)
{
    const json server = {{"dl_classifier", {{"enabled", false}, {"model", "m1"}}}};
    const json switchedOn = {{"enabled", true}, {"model", "m1"}};
    struct Case { const char* engine; const char* classifier; json expected; };
    const Case cases[] = {
        {"Object Tracker", "true", switchedOn},
        {"Object Tracker", "1", switchedOn},
        {"Object Tracker", nullptr, server["dl_classifier"]},
        {"Object Tracker", "false", server["dl_classifier"]},
        {"Object Tracker", "True", server["dl_classifier"]},
        {"DL Object Tracker", "true", server["dl_classifier"]},
        {"Unknown Tracker", "true", server["dl_classifier"]},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string(c.engine) + " / " + (c.classifier ? c.classifier : "(absent)"));
        Settings settings = {{"va.tracking.engine", c.engine}};
        if (c.classifier)
            settings["va.advanced.tracker.enable_dl_classifier"] = c.classifier;
        EXPECT_EQ(build(server, settings)["dl_classifier"], c.expected);
    }

    // A document without the object gains it with the one member.
    const json created = build(json::object(), {{"va.tracking.engine", "Object Tracker"},
        {"va.advanced.tracker.enable_dl_classifier", "true"}});
    EXPECT_EQ(created["dl_classifier"], json({{"enabled", true}}));
    // Shows that the other case writes nothing, not even false: the document stays without the
    // object.
    const json untouched = build(json::object(), {{"va.tracking.engine", "Object Tracker"}});
    EXPECT_FALSE(untouched.contains("dl_classifier"));
}

// Durations are scaled from seconds to milliseconds; thresholds and the object size go out as they
// are. The text is cut to an integer before scaling, so "2.9" gives 2 and then 2000, not 2900.
// Leading blanks and a plus sign are accepted, reading stops at the first character that doesn't
// fit, and an empty text counts as 0. The longest time that fits is 2147483 seconds, as 2147483000
// is still below the 32-bit limit of 2147483647.
TEST(ChannelDocument, NumericSettingsAreConverted)
{
    struct Case { const char* key; const char* value; const char* object; const char* member; json expected; };
    const Case cases[] = {
        {"va.tamper.alarm_timeout", "20", "tamper", "alarm_timeout", 20000},
        {"va.tamper.alarm_timeout", " 7", "tamper", "alarm_timeout", 7000},
        {"va.tamper.alarm_timeout", "2.9", "tamper", "alarm_timeout", 2000},
        {"va.tamper.alarm_timeout", "-3", "tamper", "alarm_timeout", -3000},
        {"va.tamper.alarm_timeout", "", "tamper", "alarm_timeout", 0},
        {"va.tamper.area_threshold", "45", "tamper", "area_threshold", 45},
        {"va.advanced.tracker.holdontime", "0", "tracker", "stationary_hold_on_time", 0},
        {"va.advanced.tracker.holdontime", "2147483", "tracker", "stationary_hold_on_time", 2147483000},
        {"va.advanced.tracker.minobjsize", "12px", "tracker", "minimum_object_size", 12},
        {"va.advanced.tracker.stationarytime", "+5", "tracker", "stationary_time", 5000},
        {"va.advanced.scenechange.duration", "10", "scene_change", "alarm_timeout", 10000},
        {"va.advanced.scenechange.areathreshold", "60", "scene_change", "area_threshold", 60},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.value + "\"");
        const json result = build(json::object(), {{c.key, c.value}});
        const json& written = result[c.object][c.member];
        // Checked apart from the value, since nlohmann compares across number types: 20000.0 would
        // equal 20000 but be sent as different text.
        EXPECT_TRUE(written.is_number_integer());
        EXPECT_EQ(written, c.expected);
    }
}

// With no settings at all these members are still written. Whole objects are compared, so a member
// added to the builder has to be added here too.
TEST(ChannelDocument, AbsentSettingsReadAsZero)
{
    const json result = build(json::object(), {});
    EXPECT_EQ(result["tamper"], json({{"enabled", false}, {"alarm_timeout", 0},
        {"area_threshold", 0}, {"low_light", false}}));
    EXPECT_EQ(result["tracker"], json({{"stationary_hold_on_time", 0}, {"minimum_object_size", 0},
        {"stationary_time", 0}, {"sensitivity_threshold", 0.0}, {"detection_point", 0},
        {"require_initial_movement", false}}));
    EXPECT_TRUE(result["tracker"]["sensitivity_threshold"].is_number_float());
    EXPECT_EQ(result["scene_change"], json({{"alarm_timeout", 0}, {"area_threshold", 0}}));
}

// The text is read as a float and stored as a double, which makes the rounding visible: 4.3 has no
// exact binary form and turns into 4.300000190734863, while 4, 0.5 and 7.25 are exact and stay as
// they are. Reading straight into a double would send 4.3 instead.
TEST(ChannelDocument, SensitivityIsWidenedFromSinglePrecision)
{
    struct Case { const char* value; double expected; const char* sent; };
    const Case cases[] = {
        {"4", 4.0, "4.0"},
        {"4.3", 4.300000190734863, "4.300000190734863"},
        {"0.1", 0.10000000149011612, "0.10000000149011612"},
        {"0.5", 0.5, "0.5"},
        {"7.25abc", 7.25, "7.25"},
        {"", 0.0, "0.0"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string("sensitivity \"") + c.value + "\"");
        const json result =
            build(json::object(), {{"va.advanced.tracker.sensitivitythreshold", c.value}});
        const json& written = result["tracker"]["sensitivity_threshold"];
        ASSERT_TRUE(written.is_number_float());
        EXPECT_EQ(written.get<double>(), c.expected);
        EXPECT_EQ(written.dump(), c.sent);
    }
}

// The text is compared as a whole, without trimming or case folding. Other texts count as false
// and don't fail the build, unlike a bad number.
TEST(ChannelDocument, BooleanSettingsReadAsTrueOnlyForTrueAndOne)
{
    struct Case { const char* value; bool expected; };
    const Case cases[] = {
        {"true", true}, {"1", true}, {"True", false}, {"TRUE", false}, {"yes", false},
        {" true", false}, {"false", false}, {"", false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        // The key for the initial movement has no "tracker" part, although its member belongs to
        // the tracker object.
        const json result = build(json::object(), {{"va.tamper.enabled", c.value},
            {"va.tamper.low_light", c.value}, {"va.advanced.require_initial_movement", c.value}});
        EXPECT_EQ(result["tamper"]["enabled"], c.expected);
        EXPECT_EQ(result["tamper"]["low_light"], c.expected);
        EXPECT_EQ(result["tracker"]["require_initial_movement"], c.expected);
    }
}

TEST(ChannelDocument, DetectionPointIsMapped)
{
    struct Case { const char* value; int expected; };
    const Case cases[] = {
        {"Auto", 0}, {"Centroid", 1}, {"Midbottom", 2}, {"centroid", 0}, {"Midbottom ", 0}, {"", 0},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.value);
        const json result = build(json::object(), {{"va.advanced.tracker.detectionpoint", c.value}});
        EXPECT_EQ(result["tracker"]["detection_point"], c.expected);
    }
}

// Apart from the exact texts "Disabled" and "Manual" the mode becomes 1, so "manual" gives 1 and
// not 2. A server without the member doesn't gain it.
TEST(ChannelDocument, SceneChangeModeIsWrittenOnlyWhereTheServerHasOne)
{
    struct Case { const char* value; int expected; };
    const Case cases[] = {
        {"Disabled", 0}, {"Manual", 2}, {"Automatic", 1}, {"manual", 1}, {"", 1},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.value);
        const Settings settings = {{"va.advanced.scenechange.mode", c.value}};
        const json withMode = build({{"scene_change", {{"mode", 7}}}}, settings);
        EXPECT_EQ(withMode["scene_change"]["mode"], c.expected);

        const json withoutMode = build({{"scene_change", {{"sensitivity", 3}}}}, settings);
        EXPECT_FALSE(withoutMode["scene_change"].contains("mode"));
        EXPECT_EQ(withoutMode["scene_change"]["sensitivity"], 3);

        // scene_change exists here although the document began as null, since its timeout and
        // threshold are written regardless of the mode.
        EXPECT_FALSE(build(json(), settings)["scene_change"].contains("mode"));
    }
}

// The member names come from the server and their values become false. An array has no names, so
// its positions serve as keys and [true, false] comes back as an object with "0" and "1". With no
// member to switch off the annotation is written as null, and the key is present even if the
// server had none.
TEST(ChannelDocument, AnnotationIsSwitchedOff)
{
    struct Case { const char* name; json server; json expected; };
    const Case cases[] = {
        {"object partly true", {{"annotation", {{"boxes", true}, {"labels", false}, {"zones", true}}}},
            {{"boxes", false}, {"labels", false}, {"zones", false}}},
        {"array by position", {{"annotation", {true, false}}}, {{"0", false}, {"1", false}}},
        {"missing", json::object(), nullptr},
        {"null", {{"annotation", nullptr}}, nullptr},
        {"empty object", {{"annotation", json::object()}}, nullptr},
        {"single value has no members", {{"annotation", true}}, nullptr},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        const json result = build(c.server, {});
        ASSERT_TRUE(result.contains("annotation"));
        EXPECT_EQ(result["annotation"], c.expected);
    }
}

// A null json turns into an object on the first keyed write. dl_classifier is not among the keys,
// because the engine is not "Object Tracker".
TEST(ChannelDocument, NullDocumentGetsOnlyTheWrittenMembers)
{
    const json result = build(json(), {{"va.tracking.engine", "DL Thermal Tracker"},
        {"va.tamper.enabled", "true"}, {"va.tamper.alarm_timeout", "20"}});
    ASSERT_TRUE(result.is_object());
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical and
    // independent of the order of writing.
    for (const auto& item: result.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
        "annotation", "scene_change", "tamper", "tracker", "tracking_engine"}));
    EXPECT_EQ(result["tracking_engine"], "dl_thermal_tracker");
    EXPECT_TRUE(result["annotation"].is_null());
    EXPECT_EQ(result["tamper"]["alarm_timeout"], 20000);
}

// Writes go member by member into the existing objects, so their neighbours stay. An absent
// setting does not protect a value, though: it reads as false or 0 and replaces the server's, here
// "enabled" true and detection point 2.
TEST(ChannelDocument, MembersNotWrittenHereAreSentBackUnchanged)
{
    const json server = {
        {"name", "channel 3"},
        {"resolution", {1920, 1080}},
        {"tracking_engine", "dl_object_tracker"},
        {"dl_classifier", {{"enabled", false}, {"model", "m1"}}},
        {"tamper", {{"enabled", true}, {"sensitivity", 0.25}}},
        {"tracker", {{"max_objects", 64}, {"detection_point", 2}}},
        {"scene_change", {{"mode", 1}, {"extra", {{"deep", "x"}}}}},
    };
    const json result = build(server, {{"va.tracking.engine", "DL Object Tracker"}});
    EXPECT_EQ(result["name"], "channel 3");
    EXPECT_EQ(result["resolution"], json({1920, 1080}));
    EXPECT_EQ(result["dl_classifier"], server["dl_classifier"]);
    EXPECT_EQ(result["tamper"]["sensitivity"], 0.25);
    EXPECT_EQ(result["tracker"]["max_objects"], 64);
    EXPECT_EQ(result["scene_change"]["extra"], json({{"deep", "x"}}));
    // Overwritten from the settings.
    EXPECT_EQ(result["tamper"]["enabled"], false);
    EXPECT_EQ(result["tracker"]["detection_point"], 0);
}

// A text that doesn't begin with a number is an invalid argument, a number too large for its type
// is out of range. The range check covers the scaling: 2147484 seconds would be 2147484000
// milliseconds, above 2147483647. 1e40 fits a double but not a float, whose limit is about 3.4e38.
// "inf" and "nan" are refused although std::stof accepts them. A single blank fails, while the
// empty text reads as 0.
TEST(ChannelDocument, SettingThatIsNotANumberFailsTheBuild)
{
    enum class Error { invalidArgument, outOfRange };
    struct Case { const char* key; const char* value; Error error; };
    const Case cases[] = {
        {"va.tamper.alarm_timeout", "abc", Error::invalidArgument},
        {"va.tamper.alarm_timeout", "99999999999", Error::outOfRange},
        // Fits into 32 bits as seconds, not as milliseconds.
        {"va.tamper.alarm_timeout", "2147484", Error::outOfRange},
        {"va.tamper.alarm_timeout", "-2147484", Error::outOfRange},
        {"va.tamper.area_threshold", "high", Error::invalidArgument},
        {"va.advanced.tracker.holdontime", "x1", Error::invalidArgument},
        {"va.advanced.tracker.minobjsize", " ", Error::invalidArgument},
        {"va.advanced.tracker.stationarytime", "--1", Error::invalidArgument},
        {"va.advanced.tracker.sensitivitythreshold", "fast", Error::invalidArgument},
        {"va.advanced.tracker.sensitivitythreshold", "1e40", Error::outOfRange},
        {"va.advanced.tracker.sensitivitythreshold", "inf", Error::invalidArgument},
        {"va.advanced.tracker.sensitivitythreshold", "nan", Error::invalidArgument},
        {"va.advanced.scenechange.duration", "ten", Error::invalidArgument},
        {"va.advanced.scenechange.areathreshold", "5000000000", Error::outOfRange},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.value + "\"");
        json document = {{"annotation", {{"boxes", true}}}};
        const Settings settings = {{c.key, c.value}, {"va.tracking.engine", "QR Code Tracker"}};
        testing::internal::CaptureStdout();
        std::string message;
        bool invalidArgument = false;
        bool outOfRange = false;
        try
        {
            BuildZYLchannelJson(document, settings);
        }
        catch (const std::invalid_argument& e)
        {
            invalidArgument = true;
            message = e.what();
        }
        catch (const std::out_of_range& e)
        {
            outOfRange = true;
            message = e.what();
        }
        // Placed after the handlers, so the capture ends whether the call threw one of the two or
        // returned.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(invalidArgument, c.error == Error::invalidArgument);
        EXPECT_EQ(outOfRange, c.error == Error::outOfRange);
        EXPECT_NE(message.find(c.key), std::string::npos) << message;
        // Written before the failure: stays in the copy. The annotation comes last: untouched.
        EXPECT_EQ(document["tracking_engine"], "qr_code_tracker");
        EXPECT_EQ(document["annotation"], json({{"boxes", true}}));
    }
}

// There is no rollback: after an exception the document mixes new and old members. Inside tamper
// the order is enabled, alarm timeout, area threshold, and the tracker follows. Reordering the
// writes shows up here.
TEST(ChannelDocument, FailureKeepsWhatWasWrittenBeforeAndNothingAfter)
{
    json document = {{"tamper", {{"alarm_timeout", 5000}}}, {"tracker", {{"stationary_time", 9000}}}};
    const Settings settings = {{"va.tamper.enabled", "true"}, {"va.tamper.alarm_timeout", "bad"},
        {"va.advanced.tracker.stationarytime", "1"}};
    testing::internal::CaptureStdout();
    EXPECT_THROW(BuildZYLchannelJson(document, settings), std::invalid_argument);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(document["tamper"]["enabled"], true);
    // The text is converted before the member is assigned, so the old 5000 is still there.
    EXPECT_EQ(document["tamper"]["alarm_timeout"], 5000);
    EXPECT_FALSE(document["tamper"].contains("area_threshold"));
    EXPECT_EQ(document["tracker"], json({{"stationary_time", 9000}}));
}

// A keyed write into a number, text or array makes nlohmann throw, and the builder lets that
// through instead of replacing the server's value. The settings are empty, so no conversion can be
// the cause.
TEST(ChannelDocument, MemberOnThePathThatIsNotAnObjectIsATypeError)
{
    struct Case { const char* name; json document; };
    const Case cases[] = {
        {"tamper is a number", {{"tamper", 5}}},
        {"tracker is a text", {{"tracker", "off"}}},
        {"scene_change is an array", {{"scene_change", {1, 2}}}},
        {"document is an array", {1, 2}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        json document = c.document;
        testing::internal::CaptureStdout();
        EXPECT_THROW(BuildZYLchannelJson(document, {}), nlohmann::json::type_error);
        testing::internal::GetCapturedStdout();
    }
}

// Building again from its own result must change nothing, or the channel would be sent on each
// run. For example, "boxes" goes from true to false in the first pass and stays false in the
// second.
TEST(ChannelDocument, DocumentThatTheServerKeptIsNotSentAgain)
{
    const Settings settings = {{"va.tracking.engine", "Object Tracker"},
        {"va.advanced.tracker.enable_dl_classifier", "true"}, {"va.tamper.enabled", "true"},
        {"va.tamper.alarm_timeout", "20"}, {"va.advanced.tracker.sensitivitythreshold", "4.3"},
        {"va.advanced.tracker.detectionpoint", "Centroid"}, {"va.advanced.scenechange.mode", "Manual"}};
    const json server = {{"annotation", {{"boxes", true}}}, {"scene_change", {{"mode", 1}}}};

    // The server stores what it received and hands it back in "/api.json".
    const json sent = build(server, settings);
    EXPECT_FALSE(IsSameJson(server, sent));
    const json kept = json::parse(sent.dump(0));
    const json again = build(kept, settings);
    EXPECT_TRUE(IsSameJson(kept, again));

    // The same with a server that rounds the sensitivity to single precision and adds its own
    // members.
    json rounded = kept;
    // The builder writes 4.300000190734863 over this 4.3, so IsSameJson() has to accept doubles
    // that agree in single precision. The id is in both documents, because the builder starts from
    // the server's.
    rounded["tracker"]["sensitivity_threshold"] = 4.3;
    rounded["id"] = 3;
    EXPECT_TRUE(IsSameJson(rounded, build(rounded, settings)));
}

TEST(ChannelDocument, ServerWithoutAnnotationGetsTheDocumentOnEveryRun)
{
    // "annotation" is written as null and a server that drops it never holds it.
    const json server = {{"tracking_engine", "object_tracker"}};
    json kept = build(server, {});
    // The second build adds the null again, and IsSameJson() counts a null member against a
    // missing one as a difference.
    kept.erase("annotation");
    EXPECT_FALSE(IsSameJson(kept, build(kept, {})));
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
