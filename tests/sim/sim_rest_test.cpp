// The simulated AI server's REST side, driven as a real process over loopback HTTP: the
// document and its collections, ids, authentication, the request record and each fault kind.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/sim.h"

using nlohmann::json;
using test_support::AiServerSim;

namespace {

// The process id in the name keeps test processes that share a temp directory apart. Within one
// process the same name gives the same path, so a second call overwrites the first file. The
// caller removes the file.
std::string writeTempFile(const std::string& name, const std::string& content)
{
    const std::string path = ::testing::TempDir() + "sim_rest_" + std::to_string(getpid()) + "_"
        + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A sim
    // started with the returned path therefore reads the whole content.
    std::ofstream(path) << content;
    return path;
}

// A port that was free a moment ago (bound and released).
uint16_t freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the kernel to choose a free one. getsockname
    // then reads the choice back, in network byte order, hence the ntohs on return.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port has to be released before it is returned, or the sim could not bind it.
    close(fd);
    return ntohs(addr.sin_port);
}

// Standard base64 with padding. Three bytes make one 24-bit number, which is cut into four 6-bit
// indexes into the alphabet. For example "a:b" is 0x613A62, which splits into 24, 19, 41 and 34
// and gives "YTpi". Empty input gives an empty string.
std::string base64(const std::string& in)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge value
    // for inputs shorter than two bytes. The loop leaves i at the first byte that has no full
    // group.
    for (; i + 2 < in.size(); i += 3)
    {
        // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would be
        // sign-extended and push the index outside the alphabet.
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    // Zero, one or two bytes remain here. One byte gives two characters and "==", two bytes give
    // three characters and "=". The missing low bits are zero.
    if (i + 1 == in.size())
    {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    }
    else if (i + 2 == in.size())
    {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

// Sends the credentials with the first request, without waiting for a 401. The challenge and the
// retry after it are covered by curlGet.
httplib::Headers basicAuth(const std::string& userColonPassword)
{
    return {{"Authorization", "Basic " + base64(userColonPassword)}};
}

// libcurl may hand over one body in several pieces, so the data is appended and the caller must
// start with an empty string. Returning a number other than the bytes received would make libcurl
// abort the transfer.
size_t curlCollect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A GET the way the plug-in makes it: libcurl, any authentication method the server offers.
long curlGet(const std::string& url, const char* userpwd, std::string* body)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curlCollect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    // With CURLAUTH_ANY libcurl first asks without credentials, reads the methods offered in the
    // 401 and then repeats the request with one of them. The cast is there because
    // curl_easy_setopt is variadic and reads this option as a long.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
    if (userpwd != nullptr)
        curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Stays 0 when the transfer itself fails, so a connection error or a timeout can't be mistaken
    // for an HTTP status.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return status;
}

// GoogleTest builds a new fixture object for each test, so a TEST_F starts with its own default
// sim: ids begin at 1, and there are no faults, credentials or recorded requests left from another
// test. Tests that need command-line options use TEST and start their own sim.
class SimRestTest: public ::testing::Test
{
protected:
    AiServerSim sim;
};

} // namespace

//-------------------------------------------------------------------------------------------------
// Document

TEST_F(SimRestTest, DefaultDocumentCarriesVersionPluginEntryAndCollections)
{
    const auto r = sim.call("GET", "/api.json");
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.is_object()) << r.text;
    // The parts of the version are JSON strings, not numbers; a comparison with 2 instead of "2"
    // would fail.
    EXPECT_EQ(r.body["software"]["zyl"]["box"]["version"],
        (json{{"major", "2"}, {"minor", "1"}, {"patch", "0"}}));
    ASSERT_TRUE(r.body["user_data"].is_array());
    ASSERT_EQ(r.body["user_data"].size(), 1u);
    // Each entry of "user_data" is a JSON text of its own.
    const json entry = json::parse(r.body["user_data"][0].get<std::string>());
    EXPECT_EQ(entry["plugin_server"]["package_version"], "2.1.0");
    EXPECT_EQ(r.body["channels"].size(), 4u);
    EXPECT_TRUE(r.body["channels"].contains("0"));
    EXPECT_EQ(r.body["zones"], json::object());
    EXPECT_EQ(r.body["observables"], json::object());
}

TEST(SimRestCommandLine, VersionPackageVersionChannelsAndDocumentFile)
{
    {
        // The two versions are set apart here. Without --package-version the plug-in entry follows
        // --version, as the "2.0.99" in the second block shows.
        AiServerSim sim({"--version", "3.4.17", "--package-version", "9.9.9-test",
            "--channels", "2"});
        const json doc = sim.call("GET", "/api.json").body;
        EXPECT_EQ(doc["software"]["zyl"]["box"]["version"],
            (json{{"major", "3"}, {"minor", "4"}, {"patch", "17"}}));
        EXPECT_EQ(json::parse(doc["user_data"][0].get<std::string>())["plugin_server"]
            ["package_version"], "9.9.9-test");
        EXPECT_EQ(doc["channels"].size(), 2u);
    }
    {
        // A document file is served as it is; --version overrides its version only, and the
        // plug-in entry is replaced in place, leaving the other user data alone.
        const json file{{"channels", {{"3", {{"tracking", "x"}}}}},
            {"zones", {{"7", {{"channel", 3}}}}}, {"observables", json::object()},
            {"user_data", json::array({"{\"other\":1}",
                "{\"plugin_server\":{\"package_version\":\"old\"}}"})},
            {"extra", "kept"}};
        const std::string path = writeTempFile("api.json", file.dump());
        AiServerSim sim({"--api", path, "--version", "2.0.99"});
        const json doc = sim.call("GET", "/api.json").body;
        EXPECT_EQ(doc["extra"], "kept");
        EXPECT_EQ(doc["zones"], file["zones"]);
        EXPECT_EQ(doc["software"]["zyl"]["box"]["version"]["patch"], "99");
        ASSERT_EQ(doc["user_data"].size(), 2u);
        EXPECT_EQ(doc["user_data"][0], "{\"other\":1}");
        EXPECT_EQ(json::parse(doc["user_data"][1].get<std::string>())["plugin_server"]
            ["package_version"], "2.0.99");
        // Ids of new zones stay above the ones the file holds.
        EXPECT_EQ(sim.call("POST", "/api/zones.json", json{{"channel", 3}}).body["index"], 8);
        std::remove(path.c_str());
    }
}

TEST(SimRestCommandLine, BadCommandLinesExitWithStatus2)
{
    // The cases cover numbers out of range (70000 is above the highest port, 65535), text that is
    // no number, a file that can't be read, values of the wrong form, an unknown option and an
    // option without its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--stream-port", "70000"},
        {"--web-port", "x"},
        {"--api", "/nonexistent/api.json"},
        {"--auth", "no-colon"},
        {"--open-reply", "sometimes"},
        {"--open-reply", "refuse:x"},
        {"--channels", "-1"},
        {"--no-such-option", "1"},
        {"--version"},
        {"--listen", "0.0.0.0"}, //< loopback only
        {"--listen", "localhost"},
    };
    for (const auto& args: cases)
    {
        try
        {
            // A sim that exits during its start makes the constructor throw, with the exit status
            // in the message. Reaching the next line means that the bad arguments were accepted.
            AiServerSim sim(args);
            ADD_FAILURE() << "started with " << args[0];
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find("exit status 2"), std::string::npos)
                << args[0] << ": " << e.what();
        }
    }
}

TEST(SimRestCommandLine, GivenPortsAreUsedAndABusyPortFailsWithStatus1)
{
    const uint16_t web = freePort();
    const uint16_t stream = freePort();
    AiServerSim sim({"--web-port", std::to_string(web), "--stream-port", std::to_string(stream)});
    EXPECT_EQ(sim.webPort(), web);
    EXPECT_EQ(sim.streamPort(), stream);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 200);
    try
    {
        // The first sim is still alive and holds the port. Status 1 tells a failure at run time
        // from a command line that was refused, which gives 2.
        AiServerSim second({"--web-port", std::to_string(web)});
        ADD_FAILURE() << "a second sim bound a busy port";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string(e.what()).find("exit status 1"), std::string::npos) << e.what();
    }
}

TEST_F(SimRestTest, ZonesAndObservablesAreCreatedUpdatedDeletedAndReflected)
{
    // Both collections are run on the same sim, and both expect ids 1 and 2: they number their
    // items independently.
    for (const std::string collection: {"zones", "observables"})
    {
        SCOPED_TRACE(collection);
        const std::string post = "/api/" + collection + ".json";
        const std::string item = "/api/" + collection + "/";

        const auto a = sim.call("POST", post, json{{"channel", 0}, {"name", "a"}});
        const auto b = sim.call("POST", post, json{{"channel", 1}, {"name", "b"}});
        ASSERT_EQ(a.status, 201);
        ASSERT_EQ(b.status, 201);
        const int idA = a.body["index"].get<int>();
        const int idB = b.body["index"].get<int>();
        EXPECT_EQ(idA, 1);
        EXPECT_EQ(idB, 2);

        EXPECT_EQ(sim.call("PUT", item + std::to_string(idA),
            json{{"channel", 0}, {"name", "a2"}}).status, 200);
        EXPECT_EQ(sim.call("DELETE", item + std::to_string(idB)).status, 200);

        const json doc = sim.call("GET", "/api.json").body;
        EXPECT_EQ(doc[collection], (json{{"1", {{"channel", 0}, {"name", "a2"}}}}));

        // A deleted id is never given out again.
        const auto c = sim.call("POST", post, json{{"channel", 2}});
        // The highest id left is 1, yet the new one is 3. The next id comes from a counter that
        // deletions don't lower, not from the ids present.
        EXPECT_EQ(c.body["index"], 3);
        EXPECT_EQ(sim.call("GET", "/api.json").body[collection].size(), 2u);
    }
}

TEST_F(SimRestTest, ChannelDocumentsArePutWhole)
{
    EXPECT_EQ(sim.call("PUT", "/api/channels/0", json{{"tracking", {{"engine", "t"}}}}).status,
        200);
    // The default document has channels 0 to 3, so this PUT adds a fifth. A zone or observable
    // that doesn't exist is refused with 404 instead.
    EXPECT_EQ(sim.call("PUT", "/api/channels/12", json{{"new", true}}).status, 200);
    const json channels = sim.call("GET", "/api.json").body["channels"];
    EXPECT_EQ(channels["0"], (json{{"tracking", {{"engine", "t"}}}})); // old members gone
    EXPECT_EQ(channels["12"], (json{{"new", true}}));
    EXPECT_EQ(channels.size(), 5u);
}

TEST_F(SimRestTest, UnknownIdsPathsAndBadBodiesAreRefusedWithoutChange)
{
    // Zone 1 must exist, so that the PUT of "{broken" to it below fails for its body with 400 and
    // not for an unknown id with 404.
    sim.call("POST", "/api/zones.json", json{{"channel", 0}});
    const json before = sim.api();
    struct Case
    {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // An id that isn't a number, is negative or doesn't fit in 64 bits counts as unknown and gives
    // 404. A known path with the wrong method gives 405. A body gives 400 when it doesn't parse,
    // and also when it is valid JSON but no object, such as [1,2] or "text".
    const Case cases[] = {
        {"PUT", "/api/zones/99", "{}", 404},
        {"DELETE", "/api/zones/99", "", 404},
        {"PUT", "/api/observables/1", "{}", 404},
        {"DELETE", "/api/observables/1", "", 404},
        {"DELETE", "/api/zones/abc", "", 404},
        {"DELETE", "/api/zones/-1", "", 404},
        {"PUT", "/api/zones/99999999999999999999", "{}", 404},
        {"GET", "/nothing/here", "", 404},
        {"POST", "/api.json", "{}", 405},
        {"DELETE", "/api/zones.json", "", 405},
        {"POST", "/api/zones.json", "not json", 400},
        {"POST", "/api/observables.json", "[1,2]", 400},
        {"PUT", "/api/zones/1", "{broken", 400},
        {"PUT", "/api/channels/0", "\"text\"", 400},
    };
    for (const auto& c: cases)
    {
        const auto r = sim.callText(c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_TRUE(r.body.is_object() && r.body.contains("error")) << r.text;
    }
    EXPECT_EQ(sim.api(), before);
    // Refused creations took no id.
    EXPECT_EQ(sim.call("POST", "/api/zones.json", json::object()).body["index"], 2);
}

TEST_F(SimRestTest, ReplacedDocumentIsServedAndIdsStayAboveItsIds)
{
    const json doc{{"zones", {{"40", {{"channel", 1}}}}},
        {"observables", {{"5", {{"typename", "t"}}}}}, {"channels", json::object()}};
    sim.setApi(doc);
    // The document is compared whole: the sim adds no version and no plug-in entry to one that was
    // set through the control API.
    EXPECT_EQ(sim.call("GET", "/api.json").body, doc);
    EXPECT_EQ(sim.call("POST", "/api/zones.json", json::object()).body["index"], 41);
    EXPECT_EQ(sim.call("POST", "/api/observables.json", json::object()).body["index"], 6);
    EXPECT_EQ(sim.call("PUT", "/_sim/api", json::array()).status, 400);
}

//-------------------------------------------------------------------------------------------------
// Authentication

TEST(SimRestAuth, EveryRestPathNeedsTheRightCredentialsAndTheControlApiNone)
{
    AiServerSim sim({"--auth", "admin:s3cret-pw"});
    struct Case
    {
        const char* what;
        httplib::Headers headers;
        int status;
        bool came;
        bool ok;
    };
    // The field came says that an Authorization header was sent, whatever its scheme or content,
    // and ok says that it was accepted. The case with a prefix of the password makes sure that the
    // comparison covers its full length.
    const Case cases[] = {
        {"none", {}, 401, false, false},
        {"wrong password", basicAuth("admin:wrong"), 401, true, false},
        {"wrong user", basicAuth("root:s3cret-pw"), 401, true, false},
        {"prefix of the password", basicAuth("admin:s3cret"), 401, true, false},
        {"not basic", {{"Authorization", "Bearer abc"}}, 401, true, false},
        {"bad base64", {{"Authorization", "Basic %%%"}}, 401, true, false},
        {"right", basicAuth("admin:s3cret-pw"), 200, true, true},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        // Without this the record would grow from case to case and the check for exactly two
        // requests would fail from the second case on.
        sim.clearRequests();
        const auto r = sim.call("GET", "/api.json", nullptr, c.headers);
        EXPECT_EQ(r.status, c.status);
        const auto post = sim.call("POST", "/api/zones.json", json::object(), c.headers);
        EXPECT_EQ(post.status, c.status == 200 ? 201 : 401);
        const json rec = sim.requests();
        ASSERT_EQ(rec.size(), 2u);
        for (const auto& q: rec)
        {
            EXPECT_EQ(q["credentials"], c.came);
            EXPECT_EQ(q["credentialsOk"], c.ok);
        }
    }
    // The record never holds the credentials themselves.
    EXPECT_EQ(sim.control("GET", "/_sim/requests").dump().find("s3cret"), std::string::npos);
    // Control paths need none, and a refused creation made no zone.
    EXPECT_EQ(sim.api()["zones"].size(), 1u);
}

TEST(SimRestAuth, LibcurlWithAnyMethodGetsInAfterTheChallenge)
{
    // libcurl sends no credentials until a 401 names the method; the sim must offer Basic.
    AiServerSim sim({"--auth", "admin:pw"});
    // Done before the first handle is made and while no other thread of the test runs, since
    // global initialisation is not thread-safe in every libcurl build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string body;
    EXPECT_EQ(curlGet(sim.baseUrl() + "/api.json", "admin:pw", &body), 200);
    // With exceptions off, a body that doesn't parse gives a discarded value, for which
    // is_object() is false. The test then reports a failed check instead of ending on an
    // exception.
    EXPECT_TRUE(json::parse(body, nullptr, false).is_object());
    body.clear();
    EXPECT_EQ(curlGet(sim.baseUrl() + "/api.json", "admin:nope", &body), 401);
    body.clear();
    EXPECT_EQ(curlGet(sim.baseUrl() + "/api.json", nullptr, &body), 401);
    const json rec = sim.requests();
    // The first call alone leaves two entries, the probe and the accepted retry. The later calls
    // add more, and how often libcurl retries them is left open, so this is a lower bound.
    ASSERT_GE(rec.size(), 3u);
    EXPECT_EQ(rec[0]["credentials"], false); // the probe
    EXPECT_EQ(rec[1]["credentialsOk"], true);
    EXPECT_EQ(rec[1]["status"], 200);
}

TEST(SimRestAuth, CredentialsFromAFileAndChangedAtRunTime)
{
    const std::string path = writeTempFile("auth", "user:from-file\n");
    // The file is read during the start, which is why it can be removed right after. The newline
    // at its end is not part of the password: the login below works without it.
    AiServerSim sim({"--auth-file", path});
    std::remove(path.c_str());
    EXPECT_EQ(sim.call("GET", "/api.json", nullptr, basicAuth("user:from-file")).status, 200);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 401);
    // A null turns authentication off and a string replaces the credentials, so the old ones stop
    // working at once. This call carries no credentials although the sim requires them, because
    // the control API is open.
    sim.control("POST", "/_sim/auth", json{{"auth", nullptr}});
    EXPECT_EQ(sim.call("GET", "/api.json").status, 200);
    sim.control("POST", "/_sim/auth", json{{"auth", "a:b"}});
    EXPECT_EQ(sim.call("GET", "/api.json", nullptr, basicAuth("a:b")).status, 200);
    EXPECT_EQ(sim.call("GET", "/api.json", nullptr, basicAuth("user:from-file")).status, 401);
    EXPECT_EQ(sim.call("POST", "/_sim/auth", json{{"auth", 5}}).status, 400);
}

//-------------------------------------------------------------------------------------------------
// Record

TEST_F(SimRestTest, RecordHoldsEveryRestRequestInOrderButNoControlRequest)
{
    sim.call("GET", "/api.json?x=1");
    sim.call("POST", "/api/zones.json", json{{"n", 1}});
    // Sent as text so that the body in the record can be compared byte for byte with what was
    // sent.
    sim.callText("PUT", "/api/zones/1", "{\"n\":2}");
    sim.call("DELETE", "/api/zones/5");
    sim.state();
    sim.api();
    const json rec = sim.requests();
    ASSERT_EQ(rec.size(), 4u);
    struct Expect
    {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    const Expect expected[] = {
        {"GET", "/api.json", "", 200},
        {"POST", "/api/zones.json", "{\"n\":1}", 201},
        {"PUT", "/api/zones/1", "{\"n\":2}", 200},
        {"DELETE", "/api/zones/5", "", 404},
    };
    // Starting from 0 also requires the first sequence number to be at least 1.
    uint64_t lastSeq = 0;
    for (size_t i = 0; i < rec.size(); ++i)
    {
        EXPECT_EQ(rec[i]["method"], expected[i].method);
        EXPECT_EQ(rec[i]["path"], expected[i].path);
        EXPECT_EQ(rec[i]["body"], expected[i].body);
        EXPECT_EQ(rec[i]["status"], expected[i].status);
        EXPECT_EQ(rec[i]["outcome"], "answered");
        EXPECT_EQ(rec[i]["credentials"], false);
        EXPECT_TRUE(rec[i]["fault"].is_null());
        EXPECT_GT(rec[i]["seq"].get<uint64_t>(), lastSeq);
        lastSeq = rec[i]["seq"].get<uint64_t>();
    }
    EXPECT_EQ(rec[0]["query"], "x=1");

    const uint64_t second = rec[1]["seq"].get<uint64_t>();
    // The bound is exclusive: asking since the second request returns the third and the fourth.
    EXPECT_EQ(sim.control("GET", "/_sim/requests?since=" + std::to_string(second))["requests"]
        .size(), 2u);
    EXPECT_EQ(sim.requests(/*clear*/ true).size(), 4u);
    EXPECT_EQ(sim.requests().size(), 0u);
    sim.call("GET", "/api.json");
    const json after = sim.requests();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0]["seq"].get<uint64_t>(), lastSeq); // numbering goes on after a clear
}

//-------------------------------------------------------------------------------------------------
// Faults

TEST_F(SimRestTest, FaultsReplaceTheAnswerWithoutRunningTheHandler)
{
    struct Case
    {
        const char* what;
        json fault;
        const char* method;
        const char* path;
        int status;
        std::string body; //< exact body expected; "*" for any
        bool bodyIsJson;
    };
    // The requests are chosen so that the normal answer would differ. Zone 77 doesn't exist, so a
    // DELETE would give 404, and the 503 shows that the fault came first. A body given as JSON is
    // sent in its compact text form.
    const Case cases[] = {
        {"status", {{"path", "/api.json"}, {"status", 500}}, "GET", "/api.json", 500, "", false},
        {"not JSON", {{"path", "/api.json"}, {"notJson", true}}, "GET", "/api.json", 200, "*",
            false},
        {"status and body text", {{"path", "/api/zones.json"}, {"status", 201},
            {"body", "{\"index\":-4}"}}, "POST", "/api/zones.json", 201, "{\"index\":-4}", true},
        {"body given as JSON", {{"path", "/api/zones.json"}, {"status", 201},
            {"body", {{"nothing", 1}}}}, "POST", "/api/zones.json", 201, "{\"nothing\":1}", true},
        {"created answer that is not JSON", {{"path", "/api/observables.json"}, {"status", 201},
            {"notJson", true}}, "POST", "/api/observables.json", 201, "*", false},
        {"prefix", {{"path", "/api/zones/*"}, {"status", 503}}, "DELETE", "/api/zones/77", 503,
            "", false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.what);
        const json before = sim.api();
        const int id = sim.addFault(c.fault);
        // One side must be a std::string: comparing two const char pointers would compare
        // addresses, not text.
        const auto r = sim.callText(c.method, c.path, c.method == std::string("GET") ? "" : "{}");
        EXPECT_EQ(r.status, c.status);
        if (c.body != "*")
        {
            EXPECT_EQ(r.text, c.body);
        }
        // The parsed body is null when the answer's text is no JSON, which includes an empty
        // answer.
        EXPECT_EQ(!r.body.is_null(), c.bodyIsJson) << r.text;
        EXPECT_EQ(sim.api(), before); // the handler did not run
        // Reading and clearing in one step leaves the next case with an empty record. The
        // sim.api() calls around the request are control requests and don't appear in it.
        const json rec = sim.requests(/*clear*/ true);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0]["fault"], id);
        EXPECT_EQ(rec[0]["status"], c.status);
        sim.clearFaults();
    }
}

TEST_F(SimRestTest, FaultCountMethodAndApplyModifiers)
{
    // Only the next two GETs; a PUT on the same path is not touched.
    sim.addFault({{"path", "/api.json"}, {"method", "get"}, {"status", 502}, {"count", 2}});
    // 405 is the sim's normal answer to this method, so the fault did not act and its count is
    // still 2. The two GETs that follow use it up. The method in the fault matches although it is
    // written in lower case.
    EXPECT_EQ(sim.call("PUT", "/api.json", json::object()).status, 405);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 502);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 502);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 200);
    const json listed = sim.control("GET", "/_sim/faults")["faults"];
    // A fault that is used up stays in the list with 0 remaining until it is cleared, so its hits
    // can still be read.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["hits"], 2);
    EXPECT_EQ(listed[0]["remaining"], 0);
    sim.clearFaults();

    // "apply": the zone is created, but the answer says 500.
    sim.addFault({{"path", "/api/zones.json"}, {"status", 500}, {"apply", true}});
    const auto r = sim.call("POST", "/api/zones.json", json{{"k", 1}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["index"], 1); // the handler's body stays when none is given
    EXPECT_EQ(sim.api()["zones"]["1"], (json{{"k", 1}}));

    // The first matching fault wins; deleting it by id lets the next one act.
    sim.clearFaults();
    const int first = sim.addFault({{"path", "/api.json"}, {"status", 418}});
    sim.addFault({{"path", "/api.json"}, {"status", 419}});
    EXPECT_EQ(sim.call("GET", "/api.json").status, 418);
    EXPECT_EQ(sim.call("DELETE", "/_sim/faults/" + std::to_string(first)).status, 200);
    EXPECT_EQ(sim.call("DELETE", "/_sim/faults/" + std::to_string(first)).status, 404);
    EXPECT_EQ(sim.call("GET", "/api.json").status, 419);
}

TEST_F(SimRestTest, DelayHoldsTheAnswerThenAnswersNormally)
{
    sim.addFault({{"path", "/api.json"}, {"delayMs", 300}});
    // Taken before the request is sent, so the measured time includes the whole delay. Only a
    // lower bound is checked, since a loaded machine can take longer.
    const auto start = std::chrono::steady_clock::now();
    const auto r = sim.call("GET", "/api.json");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.is_object());
    EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(SimRestTest, HungRequestIsNeverAnsweredUntilClearedAndThenClosed)
{
    sim.addFault({{"path", "/api.json"}, {"hang", true}, {"count", 1}});
    // The client gives up after 500 ms and reports status 0, while the sim goes on holding the
    // request. The count of 1 is now spent.
    const auto r = sim.call("GET", "/api.json", nullptr, {}, /*readTimeoutMs*/ 500);
    EXPECT_EQ(r.status, 0); // no answer within the client's time
    ASSERT_TRUE(sim.waitFor([&] { return sim.requests()[0]["outcome"] == "hung"; }));

    // A second client's request that the fault no longer covers is answered at once.
    EXPECT_EQ(sim.call("GET", "/api.json").status, 200);

    // A client still waiting sees the connection end without an answer once it is cleared.
    sim.addFault({{"path", "/api/zones.json"}, {"hang", true}});
    std::thread waiter([&] {
        // The long read timeout leaves room for the clear below to end the connection before the
        // client gives up by itself.
        const auto w = sim.call("POST", "/api/zones.json", json::object(), {}, 10000);
        EXPECT_EQ(w.status, 0);
    });
    ASSERT_TRUE(sim.waitFor([&] {
        // The record holds the hung GET at 0, the answered GET at 1 and this POST at 2. Waiting
        // for "hung" makes sure that the request is being held before the faults are cleared.
        const json rec = sim.requests();
        return rec.size() == 3 && rec[2]["outcome"] == "hung";
    }));
    sim.clearFaults();
    waiter.join();
    ASSERT_TRUE(sim.waitFor([&] {
        const json rec = sim.requests();
        return rec[0]["outcome"] == "closed" && rec[2]["outcome"] == "closed";
    }));
    // The held POST was closed without running its handler, so it created nothing.
    EXPECT_TRUE(sim.api()["zones"].empty());
    EXPECT_EQ(sim.call("POST", "/api/zones.json", json::object()).status, 201);
}

TEST(SimRestFaults, SimStopsPromptlyWhileRequestsHang)
{
    AiServerSim sim;
    sim.addFault({{"path", "/api.json"}, {"hang", true}});
    sim.addFault({{"path", "/api/zones.json"}, {"delayMs", 3600000}});
    std::thread a([&] { sim.call("GET", "/api.json", nullptr, {}, 8000); });
    std::thread b([&] { sim.call("POST", "/api/zones.json", json::object(), {}, 8000); });
    // Requests are recorded on arrival, before they are answered, so two entries mean that both
    // are now pending.
    ASSERT_TRUE(sim.waitFor([&] { return sim.requests().size() == 2; }));
    // The stop has to break off a hang without end and a delay of one hour. Its limit of 5 s is
    // below the clients' 8 s, so it can't pass merely because they gave up. The threads are joined
    // afterwards, when the sim's end has freed them.
    EXPECT_EQ(sim.stop(/*timeoutMs*/ 5000), 0);
    EXPECT_FALSE(sim.wasKilled());
    a.join();
    b.join();
}

TEST_F(SimRestTest, FaultsApplyOnlyAfterAuthentication)
{
    sim.control("POST", "/_sim/auth", json{{"auth", "u:p"}});
    sim.addFault({{"path", "/api.json"}, {"status", 500}, {"count", 1}});
    EXPECT_EQ(sim.call("GET", "/api.json").status, 401); // uses up nothing
    EXPECT_EQ(sim.call("GET", "/api.json", nullptr, basicAuth("u:p")).status, 500);
    EXPECT_EQ(sim.call("GET", "/api.json", nullptr, basicAuth("u:p")).status, 200);
}

TEST_F(SimRestTest, MalformedFaultsAreRefused)
{
    // Besides wrong types and ranges, these cover a fault without any effect, one aimed at the
    // control API, and a batch whose second entry is bad.
    const json cases[] = {
        json::array(),
        {{"status", 500}},
        {{"path", ""}, {"status", 500}},
        {{"path", "/api.json"}},
        {{"path", "/api.json"}, {"status", "500"}},
        {{"path", "/api.json"}, {"status", 42}},
        {{"path", "/api.json"}, {"hang", 1}},
        {{"path", "/api.json"}, {"delayMs", -5}},
        {{"path", "/api.json"}, {"status", 500}, {"count", 0}},
        {{"path", "/_sim/state"}, {"status", 500}},
        {{"faults", json::array({{{"path", "/a"}, {"status", 500}}, {{"path", "/b"}}})}},
    };
    for (const auto& c: cases)
    {
        const auto r = sim.call("POST", "/_sim/faults", c);
        EXPECT_EQ(r.status, 400) << c.dump();
    }
    // The batch held one valid fault, and it is not listed either: a batch is taken whole or not
    // at all.
    EXPECT_EQ(sim.control("GET", "/_sim/faults")["faults"].size(), 0u);
    // callText sends the bytes as they are; call would turn the string into valid JSON, quotes
    // included.
    EXPECT_EQ(sim.callText("POST", "/_sim/faults", "nope").status, 400);
    const json ids = sim.control("POST", "/_sim/faults",
        json{{"faults", json::array({{{"path", "/a"}, {"status", 500}},
            {{"path", "/b"}, {"notJson", true}}})}})["ids"];
    EXPECT_EQ(ids.size(), 2u);
}

//-------------------------------------------------------------------------------------------------
// Control API and process

TEST_F(SimRestTest, StateNamesThePortsAndUnknownControlPathsAre404)
{
    const json s = sim.state();
    EXPECT_EQ(s["webPort"], sim.webPort());
    EXPECT_EQ(s["streamPort"], sim.streamPort());
    EXPECT_EQ(s["authRequired"], false);
    EXPECT_EQ(s["stream"]["listening"], true);
    EXPECT_EQ(sim.call("GET", "/_sim/nothing").status, 404);
    // A malformed control request is refused, and the next check shows that it isn't recorded
    // either.
    EXPECT_EQ(sim.call("GET", "/_sim/requests?since=-1").status, 400);
    EXPECT_EQ(sim.requests().size(), 0u);
}

TEST(SimProcess, ShutdownRequestAndSignalsEndTheSimWithStatus0)
{
    {
        AiServerSim sim;
        // The answer still reaches the client: the sim replies first and ends after that.
        EXPECT_EQ(sim.control("POST", "/_sim/shutdown", json::object())["shutdown"], true);
        EXPECT_EQ(sim.waitExit(5000), 0);
        EXPECT_FALSE(sim.wasKilled());
    }
    {
        AiServerSim sim;
        // An exit status of 0 means that the sim handles the signal and leaves in order. By
        // default SIGINT would end the process by signal, without an exit status.
        kill(sim.pid(), SIGINT);
        EXPECT_EQ(sim.waitExit(5000), 0);
    }
    {
        AiServerSim sim;
        EXPECT_EQ(sim.stop(5000), 0); // SIGTERM
        EXPECT_FALSE(sim.wasKilled());
    }
    {
        // The end of its standard input: the spawning test process is gone.
        AiServerSim sim;
        sim.closeStdin();
        EXPECT_EQ(sim.waitExit(5000), 0);
        EXPECT_FALSE(sim.wasKilled());
    }
}
