// The plug-in manifest and the engine manifest as the VMS reads them: parsed as JSON, member
// order kept, every item checked against the expected texts.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/type_ids.h"
#include "engine/engine_manifest.h"
#include "engine/plugin_manifest.h"
#include "engine/settings_model.h"

namespace {

using nlohmann::ordered_json;
using namespace nx::vms_server_plugins::analytics::stub;

// The names come out in document order because `ordered_json` keeps members as they were inserted.
// Plain `nlohmann::json` sorts its keys, so with it the order checks in these tests would prove
// nothing.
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
    // True for signed and unsigned storage alike. The parser stores 3030 as unsigned, while an
    // `int` literal in the expected table becomes signed, and both must count as the same kind.
    if (value.is_number_integer())
        return "integer";
    // Floating-point values end up here as "number", so 3030.0 is told apart from the integer
    // 3030.
    return value.type_name();
}

//-------------------------------------------------------------------------------------------------
// Plug-in manifest

TEST(PluginManifest, TopLevelMembersInOrder)
{
    const auto manifest = ordered_json::parse(kPluginManifest);
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(memberNames(manifest),
        (std::vector<std::string>{
            "id", "name", "description", "version", "vendor", "engineSettingsModel"}));
    EXPECT_EQ(manifest["id"], "jov.videoa.server1");
    EXPECT_EQ(manifest["name"], "Orvo Ai Server plugin");
    EXPECT_EQ(manifest["name"], kPluginName);
    EXPECT_EQ(manifest["description"], "Orvo Lumen Ai Server plugin");
    EXPECT_EQ(manifest["version"], "3.12.69");
    EXPECT_EQ(manifest["vendor"], "Tellamo");

    const auto& model = manifest["engineSettingsModel"];
    EXPECT_EQ(memberNames(model), (std::vector<std::string>{"type", "items"}));
    EXPECT_EQ(model["type"], "Settings");
    ASSERT_TRUE(model["items"].is_array());
    // Four servers with 5 items each, 4 ServeApiResult items and 1 check box: 4 * 5 + 4 + 1 = 25.
    EXPECT_EQ(model["items"].size(), 25u);
}

// Filled by position in brace lists, so reordering the fields silently changes what the rows mean.
// Trailing fields left out of a row keep their `false` defaults.
struct EngineSettingsItem
{
    std::string type;
    std::string name;
    std::string caption;
    // An empty string is not the same as nullopt: it demands a description member whose text is
    // empty, as the hidden items have.
    std::optional<std::string> description; //< nullopt: the item has no description member.
    // Held as JSON so that texts, the port number and the boolean switch fit one field and keep
    // their kind for the comparison.
    ordered_json defaultValue;
    bool hasPortRange = false;
    bool hidden = false;
};

// Spells out the expected items independently of the manifest text. The test compares index by
// index, so the order of the `push_back` calls is part of the expectation.
std::vector<EngineSettingsItem> expectedEngineSettingsItems()
{
    std::vector<EngineSettingsItem> items;
    for (int s = 1; s <= 4; ++s)
    {
        const std::string n = std::to_string(s);
        const std::string server = "Server" + n;
        items.push_back({"TextField", server + ".Address", "Orvo Ai Server " + n + " Address",
            "Orvo Ai Server Address", s == 1 ? "127.0.0.1" : "0.0.0.0"});
        items.push_back({"SpinBox", server + ".Port", "Orvo Ai Server Port",
            "Port of Orvo lumen Ai", 3030, /*hasPortRange*/ true});
        items.push_back({"TextField", server + ".PackageVersion",
            "Orvo Ai Server " + n + " PackageVersion", "Orvo Ai Server PackageVersion", ""});
        items.push_back({"TextField", server + ".AssignedChannels",
            "Orvo Ai Server " + n + " Assigned channels", "Orvo Ai Server Assigned channels",
            "0"});
        // The `false` is `hasPortRange`; it has to be written out so that the following `true`
        // lands in `hidden`.
        items.push_back({"TextField", server + ".ServerState", "Orvo Ai Server " + n + " State",
            "", "", false, /*hidden*/ true});
    }
    for (int r = 1; r <= 4; ++r)
    {
        const std::string n = std::to_string(r);
        items.push_back({"TextField", "Engine.ServeApiResult" + n, "ServeApiResult " + n, "", "",
            false, /*hidden*/ true});
    }
    // Here the last `false` is the fifth value, so it is the JSON default of the check box and not
    // `hasPortRange`.
    items.push_back({"CheckBox", "Engine.Showerrormessage", "Show Plug-in diagnostic messages",
        std::nullopt, false});
    return items;
}

// Walks the parsed items and the expected table in step, checking first which members each item
// has and then their values.
TEST(PluginManifest, EngineSettingsItemsMatchTheSlotsAndSwitches)
{
    const auto manifest = ordered_json::parse(kPluginManifest);
    const auto& items = manifest["engineSettingsModel"]["items"];
    const auto expected = expectedEngineSettingsItems();
    // Must stop the test on a mismatch, since the loop indexes `items` by the expected count and
    // would read past the end of a shorter array.
    ASSERT_EQ(items.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& e = expected[i];
        const auto& item = items[i];
        SCOPED_TRACE("item " + std::to_string(i + 1) + " " + e.name);

        // Rebuilds the exact member list in manifest order. A port item gives type, name, caption,
        // description, defaultValue, minValue, maxValue; a hidden item ends with visible after
        // defaultValue. A superfluous member therefore fails as surely as a lacking one.
        std::vector<std::string> members = {"type", "name", "caption"};
        if (e.description)
            members.push_back("description");
        members.push_back("defaultValue");
        if (e.hasPortRange)
        {
            members.push_back("minValue");
            members.push_back("maxValue");
        }
        if (e.hidden)
            members.push_back("visible");
        EXPECT_EQ(memberNames(item), members);

        EXPECT_EQ(item["type"], e.type);
        EXPECT_EQ(item["name"], e.name);
        EXPECT_EQ(item["caption"], e.caption);
        if (e.description)
        {
            EXPECT_EQ(item["description"], *e.description);
        }
        // Same type as well as the same value: a port is a number, the switch a boolean.
        EXPECT_EQ(kindOf(item["defaultValue"]), kindOf(e.defaultValue));
        // The library compares numbers by value across storage types, so 3030.0 would pass here;
        // the kind check before it is what rejects that.
        EXPECT_EQ(item["defaultValue"], e.defaultValue);
        if (e.hasPortRange)
        {
            // The limits of a usable port number: 0 is excluded and 65535 is the largest 16-bit
            // value.
            EXPECT_EQ(item["minValue"], 1);
            EXPECT_EQ(item["maxValue"], 65535);
        }
        if (e.hidden)
        {
            EXPECT_EQ(item["visible"], false);
        }
    }
}

//-------------------------------------------------------------------------------------------------
// Engine manifest

struct EventTypeRow
{
    // Points at the shared id constant instead of repeating its text, so the table follows the
    // constant if it changes.
    const std::string* id;
    const char* name;
    // False means that the flags member must be absent, not that it is empty.
    bool flags;
};

TEST(EngineManifest, TopLevelMembersInOrder)
{
    const auto manifest = ordered_json::parse(buildEngineManifestText(""));
    EXPECT_EQ(memberNames(manifest),
        (std::vector<std::string>{
            "eventTypes", "deviceAgentSettingsModel", "preferredStream", "capabilities"}));
    EXPECT_EQ(manifest["preferredStream"], "secondary");
    // With no capabilities the member stays in the document as an empty text; it is not dropped.
    EXPECT_EQ(manifest["capabilities"], "");
    // The settings model must be embedded as a JSON object. Had it been inserted as a quoted
    // string, the comparison with the parsed object would fail.
    EXPECT_EQ(manifest["deviceAgentSettingsModel"],
        ordered_json::parse(deviceAgentSettingsModelText()));
}

TEST(EngineManifest, EventTypesInOrderWithTheirFlags)
{
    // The row order is the expected order in the manifest. Display names can differ from the
    // constants, for instance `kDwellEventType` is shown as "Loitering", so both columns need care
    // when a row is added.
    const EventTypeRow rows[] = {
        {&kObjectInTheAreaEventType, "Intrusion", true},
        {&kCounterEventType, "Counting Line", false},
        {&kGenericCounterEventType, "Count", false},
        {&kEnterEventType, "Enter", false},
        {&kExitEventType, "Exit", false},
        {&kDwellEventType, "Loitering", true},
        {&kAppearEventType, "Appear", false},
        {&kDisappearEventType, "Disappear", false},
        {&kHandsUpEventType, "Hands Up", true},
        {&kAbandedEventType, "Abandoned", true},
        {&kRemovedEventType, "Removed", true},
        {&kStoppedEventType, "Stopped", true},
        {&kTamperEventType, "Tamper", false},
        {&kTailgatingEventType, "Tailgating", false},
        {&kLineCrossingEventType, "Line Crossing", false},
        {&kDirectionEventType, "Direction", false},
        {&kFallEventType, "Fall", true},
        {&kAggressiveEventType, "Fight", true},
        {&kQRcodeEventType, "QR Code", true},
        {&kAbsenceEventType, "Absence", true},
        {&kLogicalEventType, "Logical Rule", true},
    };

    const auto manifest = ordered_json::parse(buildEngineManifestText(""));
    const auto& eventTypes = manifest["eventTypes"];
    // Guards the indexing below, and also catches an event type added to the manifest without a
    // row here.
    ASSERT_EQ(eventTypes.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE("event type " + std::to_string(i + 1));
        const auto& e = eventTypes[i];
        EXPECT_EQ(e["id"], *rows[i].id);
        EXPECT_EQ(e["name"], rows[i].name);
        if (rows[i].flags)
        {
            EXPECT_EQ(memberNames(e), (std::vector<std::string>{"id", "name", "flags"}));
            // Compared as one text, so the order of the two flags around the bar counts too.
            EXPECT_EQ(e["flags"], "stateDependent|regionDependent");
        }
        else
        {
            EXPECT_EQ(memberNames(e), (std::vector<std::string>{"id", "name"}));
        }
    }
    // The spelling that the server events carry, letter for letter.
    EXPECT_EQ(eventTypes[9]["id"], "jov.videoa.abandonded");
    // The id for unknown events must not be announced as an event type.
    for (const auto& e: eventTypes)
        EXPECT_NE(e["id"], kUnknownEventType);
}

// Sends each text through the builder and the parser and expects it back unchanged, which holds
// only if the builder escapes it for JSON.
TEST(EngineManifest, CapabilitiesAreCarriedExactly)
{
    const std::string cases[] = {
        "",
        "deviceDependent",
        "needUncompressedVideoFrames_yuv420",
        "deviceDependent|needUncompressedVideoFrames_argb",
        // Not a text the engine builds; it must still leave a readable document.
        "odd \"quoted\" \\ text",
    };
    for (const auto& capabilities: cases)
    {
        SCOPED_TRACE(capabilities);
        const std::string text = buildEngineManifestText(capabilities);
        // Declared outside the macro because `ASSERT_NO_THROW` runs its statement in an inner
        // block, and the value is needed afterwards.
        ordered_json manifest;
        ASSERT_NO_THROW(manifest = ordered_json::parse(text));
        EXPECT_EQ(manifest["capabilities"], capabilities);
    }
}

// Compares the raw texts, not parsed documents, so even a difference in whitespace or member order
// between two builds would show.
TEST(EngineManifest, TwoBuildsGiveTheSameText)
{
    EXPECT_EQ(buildEngineManifestText("deviceDependent"),
        buildEngineManifestText("deviceDependent"));
    EXPECT_EQ(deviceAgentSettingsModelText(), deviceAgentSettingsModelText());
}

//-------------------------------------------------------------------------------------------------
// Manifest check and its dump file

class CheckedManifest: public ::testing::Test
{
protected:
    // Moves the process into a fresh directory, because the tests pass relative dump names and the
    // dump then lands there. The old directory is saved first so that `TearDown` can return to it
    // even if the assertion below fails.
    void SetUp() override
    {
        m_oldCwd = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "manifest_testXXXXXX");
        // `mkdtemp` replaces the six X characters in place, so it needs a writable buffer, and
        // `pattern` holds the real directory name only after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::filesystem::current_path(m_dir);
    }

    void TearDown() override
    {
        // Leave the directory before deleting it. The `error_code` overload keeps a failed cleanup
        // from throwing.
        std::filesystem::current_path(m_oldCwd);
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Reads the bytes without newline translation. A file that can't be opened gives an empty
    // string, the same as an empty file.
    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::filesystem::path m_oldCwd;
    std::filesystem::path m_dir;
};

TEST_F(CheckedManifest, ValidTextIsReturnedAndNotDumped)
{
    const std::string text = buildEngineManifestText("deviceDependent");
    EXPECT_EQ(checkedManifest(text, "engine_manifest.json"), text);
    // `m_dir` is new for each test, so a file here could only come from this call.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "engine_manifest.json"));
}

TEST_F(CheckedManifest, InvalidTextIsReturnedPrintedAndDumpedUnchanged)
{
    // The cases cover a trailing comma, extra text after a complete value, empty input, a comment,
    // which the parser rejects by default, and an array that is never closed.
    const std::string cases[] = {
        "{\"eventTypes\": [1, 2,]}",
        "{} {}", //< Two values: the whole text must be one.
        "{\"a\": 1} trailing",
        "",
        "{\"a\": 1 /* comment */}",
        "{\"open\": [",
    };
    for (const auto& text: cases)
    {
        SCOPED_TRACE(text);
        // Without this, the dump of the previous case would satisfy the existence check even if
        // the current call wrote nothing.
        std::filesystem::remove(m_dir / "engine_manifest.json");
        // The capture encloses just the call, so failure messages from the checks below still
        // reach the console.
        testing::internal::CaptureStdout();
        const std::string result = checkedManifest(text, "engine_manifest.json");
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, text);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the output begins with this prefix.
        EXPECT_EQ(out.rfind("****** manifest parsing error*** ", 0), 0u) << out;
        EXPECT_NE(out.find(text + "\n"), std::string::npos);
        // Needed on its own for the empty text, where `readFile` would return "" for an absent
        // file too.
        ASSERT_TRUE(std::filesystem::exists(m_dir / "engine_manifest.json"));
        EXPECT_EQ(readFile(m_dir / "engine_manifest.json"), text);
    }
}

TEST_F(CheckedManifest, DumpReplacesAnOlderFile)
{
    {
        // The inner block closes the stream, so all 10000 bytes are in the file before the check
        // runs. The new text has 10 characters; a dump that didn't truncate would leave 9990 of
        // the old ones behind it.
        std::ofstream old(m_dir / "DeviceAgent_manifest.json", std::ios::binary);
        old << std::string(10000, 'x');
    }
    testing::internal::CaptureStdout();
    const std::string text = "{\"short\": ";
    EXPECT_EQ(checkedManifest(text, "DeviceAgent_manifest.json"), text);
    // The text is not needed, but the capture has to be ended before another one can start.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(m_dir / "DeviceAgent_manifest.json"), text);
}

TEST_F(CheckedManifest, UnwritableDumpIsIgnored)
{
    testing::internal::CaptureStdout();
    const std::string text = "not json";
    std::string result;
    // The directory doesn't exist in the fresh temporary folder and opening a file for writing
    // doesn't create it, so the dump must fail. The caller still gets its text back.
    EXPECT_NO_THROW(result = checkedManifest(text, "no_such_dir/engine_manifest.json"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, text);
}

} // namespace
