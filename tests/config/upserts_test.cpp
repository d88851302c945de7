// Creation and update of zones and observables against a real HTTP peer on 127.0.0.1.

#include "config/upserts.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "common/rest_client.h"
#include "config/rest_test_server.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using nlohmann::json;
using rest_test::kCredentials;
using rest_test::printedBy;
using rest_test::Request;
using rest_test::Response;
using rest_test::RestTestServer;

// The initializer of this namespace-scope variable runs before main's body, so the environment is
// registered before googletest starts any test. Googletest owns the object from then on and
// deletes it itself, so it must not be deleted here. Nothing reads the pointer, hence the
// attribute.
[[maybe_unused]] testing::Environment* const kCurlEnvironment =
    testing::AddGlobalTestEnvironment(new rest_test::CurlEnvironment);

/** JSON text whose outer value holds `member` and a member "x" nested `depth` levels below it. */
std::string nestedAnswer(int depth, const std::string& member = R"("index": 12)")
{
    // The outer object counts as the first level, so depth - 1 arrays follow: depth 3 gives
    // {"index": 12, "x": [[]]}. Depth must be at least 2, since with 1 nothing would stand after
    // "x": and the text would not be JSON. An empty member drops its comma too, which leaves "x"
    // alone in the object.
    return "{" + (member.empty() ? "" : member + ", ") + R"("x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']')
        + "}";
}

/** A JSON answer behind blanks that take it past the cap on REST answers. */
std::string overTheCap(const std::string& answer)
{
    // Blanks before a JSON value are legal, so the text would still parse if it were read whole. A
    // caller that fails on it therefore does so because of the size and not the syntax. The result
    // is longer than the cap by exactly the length of the answer.
    return std::string(kRestMaxAnswerBytes, ' ') + answer;
}

/** Answers the first POST with the given response and everything else by default. */
RestTestServer::Responder postAnswers(RestTestServer& server, Response post,
    std::optional<Response> put = std::nullopt)
{
    // The default responder is fetched here and captured by value together with both responses,
    // because the returned function is called after this one has ended and its parameters are
    // gone.
    auto fallback = server.defaultResponder();
    return [fallback, post, put](const Request& r) -> Response
    {
        // Nothing is counted, so each POST gets this same response.
        if (r.method == "POST")
            return post;
        // Without a canned PUT answer the request falls through to the server's default, so a row
        // can replace the creation's answer and leave the update's alone.
        if (r.method == "PUT" && put)
            return *put;
        return fallback(r);
    };
}

//-------------------------------------------------------------------------------------------------
// Zones

const json kZone = {
    {"name", "Area 1"},
    {"channel", 0},
    {"points", {{0.1, 0.2}, {0.5, 0.2}, {0.5, 0.9}}},
    {"color", {{"r", 255}, {"g", 0}, {"b", 0}}},
};

/** The zone as the server keeps it: the body plus members of the server's own. */
json serverZone(json zone = kZone)
{
    // The parameter is a copy, so kZone stays as it is. The two added members make the server's
    // copy a superset of the body: the comparison in AddOrUpdateZone has to look only at what the
    // body holds, or each unchanged zone would be PUT again.
    zone["id"] = 5;
    zone["enabled"] = true;
    return zone;
}

// Each row makes one call for index 3 and checks its result, the requests, the new map and the
// log. Creation is expected when index 3 is in the set to add or is not remembered. Otherwise the
// remembered id selects the server's copy, and a PUT follows only if that copy is absent or
// differs from the body.
TEST(ZoneUpsert, DecidesBetweenCreateUpdateAndNothing)
{
    json movedZone = kZone;
    // Only the x of the second point changes, from 0.5 to 0.6, so one number deep inside the body
    // must be enough to count as a change.
    movedZone["points"][1] = {0.6, 0.2};

    struct Case
    {
        const char* name;
        // Maps the agent's zone index to the server's id: {3, 5} means that index 3 was created as
        // zone 5. The set below holds indexes as well, while the channel's zones are keyed by the
        // server id written as text.
        std::map<int, int> remembered;
        std::set<int> toAdd;
        json channelZones;
        json body;
        // An empty optional leaves the default answer in place, which for a creation is expected
        // to yield id 12.
        std::optional<Response> post;
        std::optional<Response> put;
        std::vector<std::string> expectedRequests;
        int expectedId;
        // Tells whether index 3 must appear in the new map. It is separate from the id because a
        // negative index such as -4 is returned to the caller and yet not recorded, while a failed
        // PUT leaves a record.
        bool recorded;
        // Fragments that must occur somewhere in the output; their order and any further output
        // are not checked, and an empty list checks nothing.
        std::vector<std::string> expectedLog;
    };
    // The index 4294967308 is 2^32 + 12. Cut down to 32 bits it would become 12, the very id of a
    // good creation, so the row shows that the range is checked before the value is narrowed. The
    // text and boolean rows guard in the same way against a lenient conversion to a number.
    const Case cases[] = {
        {"an index the agent does not remember is created, then the same body PUT",
            {}, {}, json::object(), kZone, std::nullopt, std::nullopt,
            {"POST /api/zones.json", "PUT /api/zones/12"}, 12, true,
            {"AddOrUpdateZone badd:1, index:3, id:12\n"}},
        {"an index to add is created even while an older zone is remembered",
            {{3, 5}}, {3}, {{"5", serverZone()}}, kZone, std::nullopt, std::nullopt,
            {"POST /api/zones.json", "PUT /api/zones/12"}, 12, true,
            {"AddOrUpdateZone badd:1, index:3, id:12\n"}},
        {"a remembered zone whose server copy holds the body sends nothing",
            {{3, 5}}, {}, {{"5", serverZone()}}, kZone, std::nullopt, std::nullopt,
            {}, 5, true,
            {"zone not changed 5\n", "AddOrUpdateZone badd:0, index:3, id:5\n"}},
        {"a remembered zone whose points changed is PUT",
            {{3, 5}}, {}, {{"5", serverZone()}}, movedZone, std::nullopt, std::nullopt,
            {"PUT /api/zones/5"}, 5, true, {"AddOrUpdateZone badd:0, index:3, id:5\n"}},
        {"a remembered zone that the server lacks counts as changed",
            {{3, 5}}, {}, {{"6", serverZone()}}, kZone, std::nullopt, std::nullopt,
            {"PUT /api/zones/5"}, 5, true, {}},
        {"a remembered zone with no server copies at all counts as changed",
            {{3, 5}}, {}, nullptr, kZone, std::nullopt, std::nullopt,
            {"PUT /api/zones/5"}, 5, true, {}},
        {"a failed update is still recorded: the zone exists under that id",
            {{3, 5}}, {}, {{"5", serverZone()}}, movedZone, std::nullopt, Response{500, "busy"},
            {"PUT /api/zones/5"}, 5, true,
            {"AddOrUpdateZone error put:500 busy\n", "AddOrUpdateZone badd:0, index:3, id:5\n"}},
        {"a refused creation gives -1 and no record",
            {}, {}, json::object(), kZone, Response{400, "bad zone"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false,
            {"AddOrUpdateZone error post:400 bad zone " + kZone.dump(0) + "\n",
                "AddOrUpdateZone badd:1, index:3, id:-1\n"}},
        {"a creation answered 200 instead of 201 is refused too",
            {}, {}, json::object(), kZone, Response{200, R"({"index": 12})"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"AddOrUpdateZone error post:200 "}},
        {"201 with a body that is not JSON: -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, "<html>created</html>"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"json::exception ", "id:-1\n"}},
        {"201 without an index: -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, R"({"id": 12})"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"json::exception "}},
        {"201 with the index as a text: -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, R"({"index": "12"})"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"json::exception "}},
        {"201 with a boolean index: -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, R"({"index": true})"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"json::exception "}},
        {"201 with an index beyond an int: -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, R"({"index": 4294967308})"}, std::nullopt,
            {"POST /api/zones.json"}, -1, false, {"json::exception "}},
        {"201 with a negative index: the PUT goes to it, but nothing is recorded",
            {}, {}, json::object(), kZone, Response{201, R"({"index": -4})"}, std::nullopt,
            {"POST /api/zones.json", "PUT /api/zones/-4"}, -4, false, {"id:-4\n"}},
        {"the PUT after a creation fails: the new zone is recorded all the same",
            {}, {}, json::object(), kZone, Response{201, R"({"index": 12})"}, Response{503, "later"},
            {"POST /api/zones.json", "PUT /api/zones/12"}, 12, true,
            {"AddOrUpdateZone error put:503 later\n", "AddOrUpdateZone badd:1, index:3, id:12\n"}},
        {"201 with an answer nested as deep as a peer's JSON may: created",
            {}, {}, json::object(), kZone, Response{201, nestedAnswer(kPeerJsonMaxDepth)},
            std::nullopt, {"POST /api/zones.json", "PUT /api/zones/12"}, 12, true, {"id:12\n"}},
        {"201 with an answer nested deeper: read as one that is not JSON, -1 and no PUT",
            {}, {}, json::object(), kZone, Response{201, nestedAnswer(kPeerJsonMaxDepth + 1)},
            std::nullopt, {"POST /api/zones.json"}, -1, false, {"json::exception ", "id:-1\n"}},
        {"201 with an answer over the cap: a failed creation, whatever the answer held",
            {}, {}, json::object(), kZone, Response{201, overTheCap(R"({"index": 12})")},
            std::nullopt, {"POST /api/zones.json"}, -1, false,
            {"AddOrUpdateZone error post:0  " + kZone.dump(0) + "\n"}},
        {"an update answered 200 over the cap is a failed update",
            {{3, 5}}, {}, {{"5", serverZone()}}, movedZone, std::nullopt,
            Response{200, overTheCap("{}")}, {"PUT /api/zones/5"}, 5, true,
            {"AddOrUpdateZone error put:0 \n"}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh server for each row keeps the recorded requests of one row out of the next row's
        // comparison.
        RestTestServer server;
        // If a row sets only the PUT answer, the POST still needs one, so a normal creation with
        // index 12 stands in. With neither set, the server keeps its own default responder.
        if (c.post || c.put)
            server.setResponder(postAnswers(server, c.post.value_or(Response{201, R"({"index": 12})"}), c.put));
        const json& body = c.body;
        // The unrelated entry shows that the call adds to the map it is given: 7 must still map to
        // 70 afterwards, whether the call succeeds or fails.
        std::map<int, int> newZones = {{7, 70}};
        // No row expects 0, so a result that was never assigned cannot pass for a right one.
        int id = 0;
        const std::string log = printedBy(
            [&]
            {
                id = AddOrUpdateZone(server.baseUrl(), kCredentials, c.remembered, newZones, body,
                    3, c.toAdd, c.channelZones);
            });
        EXPECT_EQ(id, c.expectedId);
        EXPECT_EQ(server.lines(), c.expectedRequests);
        std::map<int, int> expectedZones = {{7, 70}};
        if (c.recorded)
            expectedZones[3] = c.expectedId;
        // The whole map is compared, so a record under a wrong index or a stray extra one fails as
        // well as a missing one.
        EXPECT_EQ(newZones, expectedZones);
        for (const std::string& line: c.expectedLog)
            EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
        // The text is compared and not the parsed JSON, so both the POST and the PUT after it must
        // carry exactly the form that dump(0) gives: line breaks but no indentation.
        for (const Request& r: server.requests())
            EXPECT_EQ(r.body, body.dump(0)) << r.line();
        EXPECT_EQ(server.wrongCredentials(), 0);
    }
}

TEST(ZoneUpsert, CreationPausesBeforeThePut)
{
    // Without authentication no challenge round trip comes between the two requests, so the
    // gap between their arrivals is the pause itself.
    RestTestServer server(/*requireAuth*/ false);
    // Index 3 is remembered as zone 5, yet the call below also has 3 in its set to add, which
    // takes precedence and leads to the POST and PUT pair that is timed here.
    const std::map<int, int> remembered = {{3, 5}};
    std::map<int, int> newZones;
    printedBy(
        [&]
        {
            EXPECT_EQ(AddOrUpdateZone(server.baseUrl(), "", remembered, newZones, kZone, 3, {3},
                          json::object()),
                12);
        });
    const auto requests = server.requests();
    // This has to be an ASSERT, since the lines below index both elements and would read past the
    // end if a request were absent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].line(), "PUT /api/zones/12");
    // Only a lower bound is checked, so a slow machine that stretches the gap cannot fail the
    // test.
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(30));
    EXPECT_EQ(newZones, (std::map<int, int>{{3, 12}}));
}

TEST(ZoneUpsert, AServerThatCannotBeReachedFailsTheCreation)
{
    // The port is one on which nothing listens, so the connection itself fails and no HTTP status
    // ever arrives.
    const std::string base = "http://127.0.0.1:" + std::to_string(rest_test::closedPort());
    std::map<int, int> newZones;
    int id = 0;
    const std::string log = printedBy(
        [&] { id = AddOrUpdateZone(base, kCredentials, {}, newZones, kZone, 0, {}, nullptr); });
    EXPECT_EQ(id, -1);
    EXPECT_TRUE(newZones.empty());
    // Status 0 stands for a request without an answer. The empty answer text lies between two
    // blanks, which is why two of them follow the 0, the same form that the row with an answer
    // over the cap expects.
    EXPECT_NE(log.find("AddOrUpdateZone error post:0  "), std::string::npos) << log;
}

//-------------------------------------------------------------------------------------------------
// Observables

json observableBody()
{
    // The JSON library turns a braced list into an object only when each element is a pair that
    // starts with a text. The outer list therefore becomes an object, while {7, 3} becomes an
    // array of two numbers.
    return {
        {"typename", "zyl.observable.Presence"},
        {"channel", 0},
        {"name", "Area 1"},
        {"zone", 12},
        {"dependents", {7, 3}},
    };
}

/** The observable as the server keeps it, with or without the "dependents" member. */
json serverObservable(bool withDependents = true)
{
    // Starts from the same body that the tests send, so the copy differs from it only by the two
    // members added below and, on request, by the absent "dependents".
    json item = observableBody();
    if (!withDependents)
        item.erase("dependents");
    item["id"] = 9;
    item["input"] = 3;
    return item;
}

// The dependents are in the order 3, 7, while the body has 7, 3. A row that expects no request
// thus shows that the body is compared with the server's copy and not with this record, and the
// expected new record with 7, 3 shows that it is built from the body.
const ObservableRecord kOlder{"zyl.observable.Presence", {3, 7}, 9};

// The decision follows the same rule as for zones, here for index 5, but a creation consists of
// the POST alone. The rows also cover "dependents" being left out, which has to happen before the
// comparison with the server's copy.
TEST(ObservableUpsert, DecidesBetweenCreateUpdateAndNothing)
{
    struct Case
    {
        const char* name;
        std::map<int, ObservableRecord> remembered;
        std::set<int> toAdd;
        json channelObservables;
        bool omitDependents;
        json changes; //< merged into the body before the call
        std::optional<Response> post;
        std::optional<Response> put;
        std::vector<std::string> expectedRequests;
        int expectedId;
        bool recorded;
        std::vector<std::string> expectedLog;
    };
    // The two rows with serverObservable(false) differ only in the flag. With false, the body has
    // "dependents" and the server's copy does not, so a PUT goes out. With true, the member is
    // dropped from the body first, the rest matches, and nothing is sent.
    const Case cases[] = {
        {"an index the agent does not remember is created, with no PUT after it",
            {}, {}, json::object(), false, json::object(), std::nullopt, std::nullopt,
            {"POST /api/observables.json"}, 12, true,
            {"AddOrUpdateObserable badd:1 index:5, id:12\n"}},
        {"an index to add is created while an older observable is remembered",
            {{5, kOlder}}, {5}, {{"9", serverObservable()}}, false, json::object(),
            std::nullopt, std::nullopt, {"POST /api/observables.json"}, 12, true, {}},
        {"a remembered observable whose server copy holds the body sends nothing",
            {{5, kOlder}}, {}, {{"9", serverObservable()}}, false, json::object(),
            std::nullopt, std::nullopt, {}, 9, true,
            {"obserable not changed 9\n", "AddOrUpdateObserable badd:0 index:5, id:9\n"}},
        {"a changed name is PUT",
            {{5, kOlder}}, {}, {{"9", serverObservable()}}, false, {{"name", "Area one"}},
            std::nullopt, std::nullopt, {"PUT /api/observables/9"}, 9, true, {}},
        {"a remembered observable that the server lacks counts as changed",
            {{5, kOlder}}, {}, {{"10", serverObservable()}}, false, json::object(),
            std::nullopt, std::nullopt, {"PUT /api/observables/9"}, 9, true, {}},
        {"the server's copy without dependents differs from a body that sends them",
            {{5, kOlder}}, {}, {{"9", serverObservable(false)}}, false, json::object(),
            std::nullopt, std::nullopt, {"PUT /api/observables/9"}, 9, true, {}},
        {"without dependents in the body the server's copy without them is unchanged",
            {{5, kOlder}}, {}, {{"9", serverObservable(false)}}, true, json::object(),
            std::nullopt, std::nullopt, {}, 9, true, {"obserable not changed 9\n"}},
        {"a failed update is still recorded",
            {{5, kOlder}}, {}, {{"9", serverObservable()}}, false, {{"name", "Area one"}},
            std::nullopt, Response{500, "busy"}, {"PUT /api/observables/9"}, 9, true,
            {"AddOrUpdateObserable error put:cmd:", "/api/observables/9 ret:500 busy\n\nto put {"}},
        {"a refused creation logs the body and gives -1",
            {}, {}, json::object(), false, json::object(), Response{500, "no room"},
            std::nullopt, {"POST /api/observables.json"}, -1, false,
            {observableBody().dump(2) + "\n", "AddOrUpdateObserable error post:500 no room\n",
                "AddOrUpdateObserable badd:1 index:5, id:-1\n"}},
        {"201 with a body that is not JSON gives -1",
            {}, {}, json::object(), false, json::object(), Response{201, "created"},
            std::nullopt, {"POST /api/observables.json"}, -1, false, {"json::exception "}},
        {"201 with an answer nested deeper than a peer's JSON may gives -1",
            {}, {}, json::object(), false, json::object(),
            Response{201, nestedAnswer(kPeerJsonMaxDepth + 1)}, std::nullopt,
            {"POST /api/observables.json"}, -1, false, {"json::exception ", "id:-1\n"}},
        {"201 with a negative index gives it back without a record",
            {}, {}, json::object(), false, json::object(), Response{201, R"({"index": -1})"},
            std::nullopt, {"POST /api/observables.json"}, -1, false, {"id:-1\n"}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        RestTestServer server;
        if (c.post || c.put)
            server.setResponder(postAnswers(server, c.post.value_or(Response{201, R"({"index": 12})"}), c.put));
        // A fresh, modifiable copy for each row, because the call takes the body by reference and
        // erases "dependents" from it when told to omit them.
        json body = observableBody();
        // Merging an empty object changes nothing, so rows without changes send the plain body;
        // {"name", "Area one"} replaces that one member and keeps the others.
        body.merge_patch(c.changes);
        json expectedSent = body;
        if (c.omitDependents)
            expectedSent.erase("dependents");
        std::map<int, ObservableRecord> newObservables = {{1, {"zyl.observable.Not", {}, 2}}};
        int id = 0;
        const std::string log = printedBy(
            [&]
            {
                id = AddOrUpdateObserable(server.baseUrl(), kCredentials, c.remembered,
                    newObservables, body, 5, c.toAdd, c.channelObservables, c.omitDependents);
            });
        EXPECT_EQ(id, c.expectedId);
        EXPECT_EQ(server.lines(), c.expectedRequests);
        std::map<int, ObservableRecord> expected = {{1, {"zyl.observable.Not", {}, 2}}};
        // The record is expected to list 7 and 3 even in the row that omits them from the request,
        // so they must be read from the body before the member is erased.
        if (c.recorded)
            expected[5] = ObservableRecord{"zyl.observable.Presence", {7, 3}, c.expectedId};
        EXPECT_EQ(newObservables, expected);
        EXPECT_EQ(body, expectedSent) << "the caller sees the body as it was sent";
        for (const std::string& line: c.expectedLog)
            EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "\nlog:\n" << log;
        for (const Request& r: server.requests())
            EXPECT_EQ(r.body, expectedSent.dump(0)) << r.line();
    }
}

TEST(ObservableUpsert, WithoutDependentsTheRecordStillListsWhatTheObservableReads)
{
    RestTestServer server;
    json body = observableBody();
    std::map<int, ObservableRecord> newObservables;
    printedBy(
        [&]
        {
            // Index 1502 is both unknown to the agent and in the set to add, so a creation is
            // certain and the single request examined below is its POST.
            EXPECT_EQ(AddOrUpdateObserable(server.baseUrl(), kCredentials, {}, newObservables,
                          body, 1502, {1502}, json::object(), /*omitDependents*/ true),
                12);
        });
    ASSERT_EQ(server.requests().size(), 1u);
    const json sent = json::parse(server.requests()[0].body);
    EXPECT_FALSE(sent.contains("dependents"));
    EXPECT_EQ(sent["zone"], 12);
    EXPECT_EQ(newObservables.at(1502).dependents, (std::vector<int>{7, 3}));
}

// The record needs a typename and an array of integer dependents. A body without them has to be
// refused before anything is sent, or the server would hold an observable that the agent has no
// record of.
TEST(ObservableUpsert, ABodyTheRunCouldNotRememberIsAJsonErrorBeforeAnyRequest)
{
    const auto without = [](const char* key) { json b = observableBody(); b.erase(key); return b; };
    const auto with = [](const char* key, json value)
    {
        json b = observableBody();
        b[key] = std::move(value);
        return b;
    };
    struct Case { const char* name; json body; };
    const Case cases[] = {
        {"no dependents", without("dependents")},
        {"dependents not an array", with("dependents", 7)},
        {"dependents holding a text", with("dependents", {7, "3"})},
        {"dependents holding a boolean", with("dependents", {true})},
        {"dependents holding null", with("dependents", {nullptr})},
        {"no typename", without("typename")},
        {"typename not a text", with("typename", 3)},
        {"not an object", json::array({1, 2})},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        RestTestServer server;
        json body = c.body;
        std::map<int, ObservableRecord> newObservables;
        // Both settings must throw: even when "dependents" would not be sent, its content still
        // goes into the record and has to be valid.
        for (const bool omit: {false, true})
        {
            EXPECT_THROW(AddOrUpdateObserable(server.baseUrl(), kCredentials, {}, newObservables,
                             body, 5, {5}, json::object(), omit),
                json::exception);
        }
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(newObservables.empty());
    }
}

TEST(ObservableUpsert, ABodyWithPerCentSignsIsLoggedAsData)
{
    RestTestServer server;
    // A refused creation is the path that logs both the body and the server's answer, so one call
    // covers the two texts. Used as a printf format, either would make %s and %n look for
    // arguments that were never passed.
    server.setResponder(postAnswers(server, Response{500, "%s%n%d"}));
    json body = observableBody();
    body["name"] = "50%s off %n%d";
    std::map<int, ObservableRecord> newObservables;
    int id = 0;
    const std::string log = printedBy(
        [&]
        {
            id = AddOrUpdateObserable(server.baseUrl(), kCredentials, {}, newObservables, body, 5,
                {}, json::object(), false);
        });
    EXPECT_EQ(id, -1);
    EXPECT_NE(log.find("\"name\": \"50%s off %n%d\""), std::string::npos) << log;
    EXPECT_NE(log.find("AddOrUpdateObserable error post:500 %s%n%d\n"), std::string::npos) << log;
}

//-------------------------------------------------------------------------------------------------
// The user-data document and the single deletions

TEST(UserDataDocument, CountsOnlyAJsonAnswerWithStatus200)
{
    // The last field separates two kinds of failure: a 200 whose body cannot be read reports a
    // JSON error, while another status fails without one, even if its body is good JSON.
    struct Case { const char* name; Response response; bool ok; bool logsJsonError; };
    const Case cases[] = {
        {"a JSON document", {200, R"({"plugin_server": {"package_version": "2.1.0"}})"}, true, false},
        {"an empty object", {200, "{}"}, true, false},
        {"a body that is not JSON", {200, "not json"}, false, true},
        {"as deep as a peer's JSON may nest", {200, nestedAnswer(kPeerJsonMaxDepth, "")}, true, false},
        {"nested deeper", {200, nestedAnswer(kPeerJsonMaxDepth + 1, "")}, false, true},
        {"not found", {404, R"({"error": "none"})"}, false, false},
        {"a server error with JSON", {500, "{}"}, false, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        RestTestServer server;
        server.setResponder([&](const Request&) { return c.response; });
        // A recognisable value put in beforehand shows that a failed call leaves the caller's
        // document as it was and does not clear it or fill it in part.
        json out = "untouched";
        bool ok = false;
        const std::string log = printedBy(
            [&] { ok = GetZYLApiUserDataJsonTimeout(out, server.baseUrl(), kCredentials); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out, c.ok ? json::parse(c.response.body) : json("untouched"));
        // The comparison works in both directions: the message must be there for the unreadable
        // bodies and must be missing in all other rows.
        EXPECT_EQ(log.find("json::exception ") != std::string::npos, c.logsJsonError) << log;
        EXPECT_EQ(server.lines(), std::vector<std::string>{"GET /api/user_data.json"});
    }
}

TEST(UserDataDocument, ASilentServerEndsWithTheOneSecondTimeOut)
{
    rest_test::SilentListener silent;
    json out = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetZYLApiUserDataJsonTimeout(out, silent.baseUrl(), kCredentials));
    // Bounded by the request's own time-out, far below the defaults of other requests.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out, "untouched");
}

TEST(SingleDeletion, DeletesAndLogsTheStatusWithoutJudgingIt)
{
    // The log text holds the status, the id and the answer in that order. An empty answer leaves a
    // blank before the line break, as in "deleting zones:204 17 " for the 204 row.
    struct Case { const char* name; bool zone; Response response; std::string path; std::string log; };
    const Case cases[] = {
        {"zone, 204 without a body", true, {204, ""}, "/api/zones/17", "deleting zones:204 17 \n"},
        {"zone, 404", true, {404, "gone"}, "/api/zones/17", "deleting zones:404 17 gone\n"},
        {"observable, 200", false, {200, "{}"}, "/api/observables/17",
            "deleting observables:200 17 {}\n"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        RestTestServer server;
        server.setResponder([&](const Request&) { return c.response; });
        const std::string log = printedBy(
            [&]
            {
                if (c.zone)
                    deletezone(server.baseUrl(), kCredentials, 17);
                else
                    deleteobservable(server.baseUrl(), kCredentials, 17);
            });
        EXPECT_EQ(server.lines(), std::vector<std::string>{"DELETE " + c.path});
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find(rest_test::kPassword), std::string::npos);
    }
}

//-------------------------------------------------------------------------------------------------
// The run's guard before every request

/** A guard whose check lets the first `allowed` requests go, and counts how often it was asked. */
struct CountingGuard
{
    // The counter goes up before it is compared, so refused questions count too. With allowed = 1
    // the first question gives 1 <= 1 and passes; the second gives 2 <= 1 and is refused.
    explicit CountingGuard(int allowed): guard([this, allowed]() { return ++asked <= allowed; }) {}
    // The check holds a pointer to this object. A copy's guard would go on counting in the first
    // object and would dangle once that one is gone, so copying is ruled out.
    CountingGuard(const CountingGuard&) = delete;
    CountingGuard& operator=(const CountingGuard&) = delete;

    int asked = 0;
    RunGuard guard;
};

TEST(GuardedRequests, EachRequestAsksTheGuardAndNoneGoesOutOnceItSaysNo)
{
    json movedZone = kZone;
    movedZone["points"][1] = {0.6, 0.2};
    json renamed = observableBody();
    renamed["name"] = "Area one";
    const json serverZones = {{"5", serverZone()}};
    const json serverObservables = {{"9", serverObservable()}};

    using Call = std::function<int(const std::string& base, const RunGuard& guard)>;
    const auto zone =
        [&](std::map<int, int> remembered, json body) -> Call
        {
            // The inner function copies the remembered map, the body and the server's zones,
            // because the parameters of the enclosing function are gone by the time the table's
            // rows are run.
            return [=](const std::string& base, const RunGuard& guard)
            {
                std::map<int, int> newZones;
                return AddOrUpdateZone(base, kCredentials, remembered, newZones, body, 3, {},
                    serverZones, guard);
            };
        };
    const auto observable =
        [&](std::map<int, ObservableRecord> remembered, json body) -> Call
        {
            // Without mutable the captured body would be const and could not be passed to
            // AddOrUpdateObserable, which takes it by a modifiable reference.
            return [=](const std::string& base, const RunGuard& guard) mutable
            {
                std::map<int, ObservableRecord> newObservables;
                return AddOrUpdateObserable(base, kCredentials, remembered, newObservables, body,
                    5, {}, serverObservables, false, guard);
            };
        };
    // Turns the outcome into 1 or 0 so that deletions fit the same signature as the upserts; 0 is
    // expected when the guard stops the request.
    const Call zoneDeletion = [](const std::string& base, const RunGuard& guard)
        { return deletezone(base, kCredentials, 17, guard) ? 1 : 0; };
    const Call observableDeletion = [](const std::string& base, const RunGuard& guard)
        { return deleteobservable(base, kCredentials, 17, guard) ? 1 : 0; };

    struct Case
    {
        const char* name;
        int allowed;
        Call call;
        std::vector<std::string> expectedRequests;
        int expectedResult;
        int expectedAsks;
    };
    // In the second row the first question lets the POST go and the server gives 12; the second is
    // refused, so no PUT follows, but 12 is still returned because the zone exists. An update that
    // is stopped returns -1, unlike one that the server refuses, which returns the remembered id.
    const Case cases[] = {
        {"a zone's creation stopped before its POST", 0, zone({}, kZone), {}, -1, 1},
        {"a zone's creation stopped after its POST sends no PUT, and the zone exists", 1,
            zone({}, kZone), {"POST /api/zones.json"}, 12, 2},
        {"a zone's creation let through", 2, zone({}, kZone),
            {"POST /api/zones.json", "PUT /api/zones/12"}, 12, 2},
        {"a zone's update stopped", 0, zone({{3, 5}}, movedZone), {}, -1, 1},
        {"an unchanged zone asks nothing", 0, zone({{3, 5}}, kZone), {}, 5, 0},
        {"an observable's creation stopped", 0, observable({}, observableBody()), {}, -1, 1},
        {"an observable's update stopped", 0, observable({{5, kOlder}}, renamed), {}, -1, 1},
        {"an observable's update let through", 1, observable({{5, kOlder}}, renamed),
            {"PUT /api/observables/9"}, 9, 1},
        {"a zone's deletion stopped", 0, zoneDeletion, {}, 0, 1},
        {"a zone's deletion let through", 1, zoneDeletion, {"DELETE /api/zones/17"}, 1, 1},
        {"an observable's deletion stopped", 0, observableDeletion, {}, 0, 1},
        {"an observable's deletion let through", 1, observableDeletion,
            {"DELETE /api/observables/17"}, 1, 1},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        RestTestServer server;
        CountingGuard counting(c.allowed);
        int result = 0;
        printedBy([&] { result = c.call(server.baseUrl(), counting.guard); });
        EXPECT_EQ(result, c.expectedResult);
        EXPECT_EQ(server.lines(), c.expectedRequests);
        EXPECT_EQ(counting.asked, c.expectedAsks);
        // The guard counts as stopped only after an actual refusal: 2 questions with 1 allowed
        // give true, 2 with 2 allowed give false, and the unchanged zone with 0 and 0 gives false,
        // as it was never asked.
        EXPECT_EQ(counting.guard.stopped(), c.expectedAsks > c.allowed);
    }
}

TEST(GuardedRequests, AGuardThatSaidNoOnceIsNotAskedAgain)
{
    RestTestServer server;
    int asked = 0;
    // The check would agree from the second question on, so if any later call asked again, its
    // request would go out and the test would fail. The refusal has to be kept in the guard
    // itself.
    const RunGuard guard([&asked]() { return ++asked > 1; }); //< no, then yes ever after
    std::map<int, int> newZones;
    printedBy(
        [&]
        {
            // This call uses up the single refusal. The two after it are of other kinds and must
            // stop on the remembered answer alone, with the creation returning -1 as for any
            // stopped POST.
            EXPECT_FALSE(deletezone(server.baseUrl(), kCredentials, 1, guard));
            EXPECT_FALSE(deleteobservable(server.baseUrl(), kCredentials, 2, guard));
            EXPECT_EQ(AddOrUpdateZone(server.baseUrl(), kCredentials, {}, newZones, kZone, 3, {},
                          json::object(), guard),
                -1);
        });
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(server.lines().empty());
    EXPECT_TRUE(newZones.empty());
    EXPECT_TRUE(RunGuard().mayWrite()) << "a guard without a check lets every request go";
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
