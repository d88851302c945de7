// The REST request functions against real HTTP servers on the loopback interface.

#include "common/rest_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/peer_json.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using namespace std::chrono_literals;

// The engine initialises libcurl once per process; the tests stand in for it.
class CurlEnvironment: public testing::Environment
{
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};
[[maybe_unused]] testing::Environment* const kCurlEnvironment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);

constexpr const char* kUser = "operator";
constexpr const char* kPassword = "pa:ss-W0rd";
constexpr const char* kCredentials = "operator:pa:ss-W0rd";

std::string base64(const std::string& text)
{
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3)
    {
        const unsigned v = ((unsigned char) text[i] << 16) | ((unsigned char) text[i + 1] << 8)
            | (unsigned char) text[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i + 1 == text.size())
    {
        const unsigned v = (unsigned char) text[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    }
    else if (i + 2 == text.size())
    {
        const unsigned v = ((unsigned char) text[i] << 16) | ((unsigned char) text[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

/** MD5 of the bytes as 32 lower-case hex digits: what HTTP Digest authentication hashes with. */
std::string md5Hex(const std::string& text)
{
    static const uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17,
        22, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 4, 11, 16, 23, 4, 11, 16, 23,
        4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t sine[64];
    for (int i = 0; i < 64; ++i)
        sine[i] = (uint32_t) (uint64_t) (std::fabs(std::sin(i + 1.0)) * 4294967296.0);
    std::string message = text;
    message += (char) 0x80;
    while (message.size() % 64 != 56)
        message += '\0';
    const uint64_t bits = (uint64_t) text.size() * 8;
    for (int i = 0; i < 8; ++i)
        message += (char) ((bits >> (8 * i)) & 0xff);
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t block = 0; block < message.size(); block += 64)
    {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
        {
            w[i] = 0;
            for (int b = 0; b < 4; ++b)
                w[i] |= (uint32_t) (unsigned char) message[block + 4 * i + b] << (8 * b);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; ++i)
        {
            uint32_t f = 0;
            int g = 0;
            if (i < 16) { f = (b & c) | (~b & d); g = i; }
            else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
            else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
            else { f = c ^ (b | ~d); g = (7 * i) % 16; }
            const uint32_t rotated = a + f + sine[i] + w[g];
            a = d;
            d = c;
            c = b;
            b = b + ((rotated << kShift[i]) | (rotated >> (32 - kShift[i])));
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (const uint32_t word: h)
    {
        for (int b = 0; b < 4; ++b)
        {
            const unsigned byte = (word >> (8 * b)) & 0xff;
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

/** The parameters of an "Authorization: Digest ..." header; empty for any other header. */
std::map<std::string, std::string> digestParameters(const std::string& header)
{
    std::map<std::string, std::string> parameters;
    if (header.rfind("Digest ", 0) != 0)
        return parameters;
    size_t at = 7;
    while (at < header.size())
    {
        while (at < header.size() && (header[at] == ' ' || header[at] == ','))
            ++at;
        const size_t equals = header.find('=', at);
        if (equals == std::string::npos)
            break;
        const std::string name = header.substr(at, equals - at);
        at = equals + 1;
        std::string value;
        if (at < header.size() && header[at] == '"')
        {
            const size_t close = header.find('"', at + 1);
            if (close == std::string::npos)
                break;
            value = header.substr(at + 1, close - at - 1);
            at = close + 1;
        }
        else
        {
            const size_t comma = header.find(',', at);
            value = header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            at = comma == std::string::npos ? header.size() : comma;
        }
        parameters[name] = value;
    }
    return parameters;
}

/** A server description nested `depth` levels deep: the document and its "channels" arrays. */
std::string nestedDocument(int depth)
{
    return "{\"channels\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

/** One request as the server saw it. */
struct SeenRequest
{
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    bool hasAuthorization = false;
    std::string authorization;
};

/** A REST server with a few fixed routes, run on its own thread on 127.0.0.1. */
class TestServer
{
public:
    static constexpr size_t kBigBodySize = 1024 * 1024;

    TestServer()
    {
        // /status/N answers N with a body that names the method, the status and the request body.
        const auto status = [this](const httplib::Request& req, httplib::Response& res)
        {
            record(req);
            res.status = std::stoi(req.matches[1].str());
            if (res.status != 204)
                res.set_content(req.method + " " + std::to_string(res.status) + " " + req.body,
                    "text/plain");
        };
        m_server.Get(R"(/status/(\d+))", status);
        m_server.Put(R"(/status/(\d+))", status);
        m_server.Post(R"(/status/(\d+))", status);
        m_server.Delete(R"(/status/(\d+))", status);

        // /secure demands Basic authentication with the test credentials.
        const auto secure = [this](const httplib::Request& req, httplib::Response& res)
        {
            record(req);
            if (req.get_header_value("Authorization") != "Basic " + base64(kCredentials))
            {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Basic realm=\"ai server\"");
                res.set_content("{\"error\":\"unauthorized\"}", "application/json");
                return;
            }
            res.status = 200;
            res.set_content("granted " + req.method + " " + req.body, "text/plain");
        };
        m_server.Get("/secure", secure);
        m_server.Put("/secure", secure);
        m_server.Post("/secure", secure);
        m_server.Delete("/secure", secure);

        // /digest offers Digest authentication only (MD5, qop "auth") and grants a request whose
        // response the test credentials give.
        const auto digest = [this](const httplib::Request& req, httplib::Response& res)
        {
            record(req);
            static const std::string kRealm = "ai server";
            static const std::string kNonce = "5f0c3e1a9b7d4c2e";
            auto p = digestParameters(req.get_header_value("Authorization"));
            const std::string ha1 = md5Hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
            const std::string ha2 = md5Hex(req.method + ":" + p["uri"]);
            const std::string expected = md5Hex(
                ha1 + ":" + kNonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
            if (p["username"] != kUser || p["realm"] != kRealm || p["nonce"] != kNonce
                || p["qop"] != "auth" || p["uri"] != req.target || p["response"] != expected)
            {
                res.status = 401;
                res.set_header("WWW-Authenticate", "Digest realm=\"" + kRealm
                    + "\", qop=\"auth\", nonce=\"" + kNonce + "\", algorithm=MD5");
                res.set_content("{\"error\":\"unauthorized\"}", "application/json");
                return;
            }
            res.status = 200;
            res.set_content("granted " + req.method + " " + req.body, "text/plain");
        };
        m_server.Get("/digest", digest);
        m_server.Put("/digest", digest);
        m_server.Post("/digest", digest);
        m_server.Delete("/digest", digest);

        // /sized/N answers N blanks to any method.
        const auto sized = [](const httplib::Request& req, httplib::Response& res)
        {
            res.set_content(std::string(std::stoull(req.matches[1].str()), ' '), "application/json");
        };
        m_server.Get(R"(/sized/(\d+))", sized);
        m_server.Put(R"(/sized/(\d+))", sized);
        m_server.Post(R"(/sized/(\d+))", sized);
        m_server.Delete(R"(/sized/(\d+))", sized);

        m_server.Get("/big",
            [](const httplib::Request&, httplib::Response& res)
            {
                std::string body(kBigBodySize, '\0');
                for (size_t i = 0; i < body.size(); ++i)
                    body[i] = (char) ('a' + (i * 7 + i / 4096) % 26);
                res.set_content(body, "application/octet-stream");
            });

        // Server descriptions: <base>/api.json with a fixed status and body per base.
        addApiJson("/empty", 200, "{}");
        addApiJson("/doc", 200,
            R"({"channels":{"0":{"name":"cam"},"1":{}},"user_data":["x"],"version":"2.1.0"})");
        addApiJson("/notjson", 200, "not json");
        addApiJson("/denied", 401, "{\"channels\":{}}");
        addApiJson("/missing", 404, "{\"channels\":{}}");
        addApiJson("/broken", 500, "{\"channels\":{}}");
        addApiJson("/created", 201, "{\"channels\":{}}");
        addApiJson("/empty200", 200, "");
        addApiJson("/nestedAtLimit", 200, nestedDocument(kPeerJsonMaxDepth));
        addApiJson("/nestedPastLimit", 200, nestedDocument(kPeerJsonMaxDepth + 1));
        // 200 KB that once ended the VMS process in the probe's re-serialisation.
        addApiJson("/nested100k", 200, nestedDocument(100000));

        // Any base under /deep: the document names the path that arrived.
        m_server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res)
            {
                const std::string suffix = "/api.json";
                if (req.path.rfind("/deep/", 0) != 0 || req.path.size() < suffix.size()
                    || req.path.compare(req.path.size() - suffix.size(), suffix.size(), suffix)
                        != 0)
                {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                record(req);
                res.set_content(nlohmann::json({{"path", req.path}}).dump(), "application/json");
                return httplib::Server::HandlerResponse::Handled;
            });

        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 500 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(10ms);
    }

    ~TestServer()
    {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    std::vector<SeenRequest> seen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    void addApiJson(const std::string& base, int status, std::string body)
    {
        m_server.Get(base + "/api.json",
            [this, status, body](const httplib::Request& req, httplib::Response& res)
            {
                record(req);
                res.status = status;
                res.set_content(body, "application/json");
            });
    }

    void record(const httplib::Request& req)
    {
        SeenRequest seen;
        seen.method = req.method;
        seen.path = req.path;
        seen.body = req.body;
        seen.contentType = req.get_header_value("Content-Type");
        seen.hasAuthorization = req.has_header("Authorization");
        seen.authorization = req.get_header_value("Authorization");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(seen);
    }

    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
};

/** A socket on 127.0.0.1 that listens: the kernel completes connections that nobody serves. */
class ListeningSocket
{
public:
    ListeningSocket()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (m_fd < 0 || bind(m_fd, (sockaddr*) &address, sizeof(address)) != 0
            || listen(m_fd, 16) != 0)
        {
            ADD_FAILURE() << "cannot listen on 127.0.0.1: " << strerror(errno);
            return;
        }
        socklen_t length = sizeof(address);
        getsockname(m_fd, (sockaddr*) &address, &length);
        m_port = ntohs(address.sin_port);
    }
    ~ListeningSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

/** A loopback port with nothing listening on it. */
int closedPort()
{
    const ListeningSocket probe;
    return probe.port();
}

/** Serves one connection with a fixed byte string and closes it: for malformed answers. */
class CannedServer
{
public:
    explicit CannedServer(std::string answer): m_answer(std::move(answer))
    {
        m_thread = std::thread([this] { serveOnce(); });
    }
    ~CannedServer() { m_thread.join(); }
    std::string url(const std::string& path) const { return m_socket.url(path); }

private:
    void serveOnce()
    {
        pollfd waiting{m_socket.fd(), POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1)
            return;
        const int connection = accept(m_socket.fd(), nullptr, nullptr);
        if (connection < 0)
            return;
        // Read the request head, at most a few pieces, then answer.
        std::string request;
        char chunk[4096];
        for (int i = 0; i < 16 && request.find("\r\n\r\n") == std::string::npos; ++i)
        {
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 5000) != 1)
                break;
            const ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
            if (n <= 0)
                break;
            request.append(chunk, (size_t) n);
        }
        send(connection, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        close(connection);
    }

    ListeningSocket m_socket;
    std::string m_answer;
    std::thread m_thread;
};

/**
 * Serves one connection with a status line and then blanks without end: no length, so the answer
 * ends only when the connection does. The bound stops it by itself when the client never does;
 * sent() tells how much went out before the client ended the transfer.
 */
class EndlessServer
{
public:
    static constexpr size_t kBound = 256 * 1024 * 1024;

    EndlessServer() { m_thread = std::thread([this] { serveOnce(); }); }
    ~EndlessServer() { m_thread.join(); }
    std::string url(const std::string& path) const { return m_socket.url(path); }
    /** Valid once the request has returned (the client has closed the connection by then). */
    size_t sent()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait_for(lock, std::chrono::seconds(30), [this] { return m_finished; });
        return m_sent;
    }

private:
    void serveOnce()
    {
        size_t sent = 0;
        pollfd waiting{m_socket.fd(), POLLIN, 0};
        const int connection =
            poll(&waiting, 1, 10000) == 1 ? accept(m_socket.fd(), nullptr, nullptr) : -1;
        if (connection >= 0)
        {
            char request[4096];
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 5000) == 1)
                recv(connection, request, sizeof(request), 0);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
            send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            const std::string blanks(64 * 1024, ' ');
            while (sent < kBound)
            {
                pollfd writable{connection, POLLOUT, 0};
                if (poll(&writable, 1, 5000) != 1)
                    break;
                const ssize_t n = send(connection, blanks.data(), blanks.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += (size_t) n;
            }
            close(connection);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent = sent;
        m_finished = true;
        m_done.notify_all();
    }

    ListeningSocket m_socket;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    size_t m_sent = 0;
};

/** The process's peak resident memory so far, in bytes. */
size_t peakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (size_t) usage.ru_maxrss * 1024;
}

/** How many lines of the output report an answer over the cap. */
size_t capLines(const std::string& output)
{
    size_t lines = 0;
    for (size_t at = output.find("REST answer longer than "); at != std::string::npos;
        at = output.find("REST answer longer than ", at + 1))
    {
        ++lines;
    }
    return lines;
}

/** The out-values of one request, owning the body. */
struct Outcome
{
    int result = -1;
    long httpCode = -7;
    unsigned long bodyLength = 987654;
    std::unique_ptr<char, decltype(&free)> body{nullptr, &free};

    std::string text() const { return body ? std::string(body.get(), bodyLength) : "<null>"; }
};

enum class Method { get, getTimeout, put, post, del };

const char* methodName(Method method)
{
    switch (method)
    {
        case Method::get: return "GET";
        case Method::getTimeout: return "GET";
        case Method::put: return "PUT";
        case Method::post: return "POST";
        case Method::del: return "DELETE";
    }
    return "";
}

Outcome request(Method method, const std::string& url, const char* json, const char* userpwd,
    long connectTimeoutMs = 2000, long timeoutMs = 5000)
{
    Outcome o;
    // A body pointer that is not written would stay this poisoned value.
    char* body = reinterpret_cast<char*>(0x1);
    switch (method)
    {
        case Method::get:
            o.result = devicegethttp(url.c_str(), &body, &o.httpCode, &o.bodyLength, userpwd);
            break;
        case Method::getTimeout:
            o.result = devicegethttptimeout(url.c_str(), &body, &o.httpCode, &o.bodyLength,
                userpwd, connectTimeoutMs, timeoutMs);
            break;
        case Method::put:
            o.result =
                deviceputhttpjson(url.c_str(), json, &body, &o.httpCode, &o.bodyLength, userpwd);
            break;
        case Method::post:
            o.result =
                deviceposthttpjson(url.c_str(), json, &body, &o.httpCode, &o.bodyLength, userpwd);
            break;
        case Method::del:
            o.result = devicedeletehttp(url.c_str(), &body, &o.httpCode, &o.bodyLength, userpwd);
            break;
    }
    if (body == reinterpret_cast<char*>(0x1))
    {
        ADD_FAILURE() << "the body out-value was not written";
        body = nullptr;
    }
    o.body.reset(body);
    return o;
}

/** Every out-value of a transfer that got no response: an error, status 0, the empty text. */
void expectNoResponse(const Outcome& o, int expectedResult)
{
    EXPECT_EQ(o.result, expectedResult);
    EXPECT_EQ(o.httpCode, 0);
    ASSERT_NE(o.body, nullptr);
    EXPECT_EQ(o.body.get()[0], '\0');
    EXPECT_EQ(o.bodyLength, 0u);
}

/**
 * Runs the calls side by side and collects their outcomes. A call still running after the limit
 * is left to end on its own thread (closing the silent socket ends it) and has no outcome, so a
 * request without a working time-out fails the test instead of hanging it.
 */
std::vector<std::optional<Outcome>> runSideBySide(
    const std::vector<std::function<Outcome()>>& calls, std::chrono::milliseconds limit)
{
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable done;
        std::vector<std::optional<Outcome>> outcomes;
        size_t finished = 0;
    };
    const auto shared = std::make_shared<Shared>();
    shared->outcomes.resize(calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
    {
        std::thread(
            [shared, call = calls[i], i]
            {
                Outcome o = call();
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->outcomes[i] = std::move(o);
                ++shared->finished;
                shared->done.notify_all();
            })
            .detach();
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->done.wait_for(lock, limit, [&] { return shared->finished == calls.size(); });
    std::vector<std::optional<Outcome>> result(calls.size());
    for (size_t i = 0; i < calls.size(); ++i)
        result[i] = std::move(shared->outcomes[i]);
    return result;
}

const Method kAllMethods[] = {Method::get, Method::getTimeout, Method::put, Method::post,
    Method::del};

//-------------------------------------------------------------------------------------------------
// Methods, statuses and bodies

TEST(RestRequest, everyMethodReturnsStatusAndWholeBody)
{
    TestServer server;
    const int statuses[] = {200, 201, 204, 401, 404, 500};
    for (const Method method: kAllMethods)
    {
        for (const int status: statuses)
        {
            SCOPED_TRACE(std::string(methodName(method)) + " " + std::to_string(status));
            const char* json = "{\n\"name\": \"zone 1\"\n}";
            const bool sendsBody = method == Method::put || method == Method::post;
            testing::internal::CaptureStdout();
            const Outcome o = request(
                method, server.url("/status/" + std::to_string(status)), json, "");
            testing::internal::GetCapturedStdout();

            // A completed transfer is a success of the transfer, whatever the status.
            EXPECT_EQ(o.result, CURLE_OK);
            EXPECT_EQ(o.httpCode, status);
            const std::string expected = status == 204
                ? ""
                : std::string(methodName(method)) + " " + std::to_string(status) + " "
                    + (sendsBody ? json : "");
            EXPECT_EQ(o.text(), expected);
            ASSERT_NE(o.body, nullptr);
            EXPECT_EQ(strlen(o.body.get()), o.bodyLength) << "NUL-terminated at its length";

            const auto seen = server.seen();
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().method, methodName(method));
            EXPECT_EQ(seen.back().contentType, sendsBody ? "application/json" : "");
            EXPECT_FALSE(seen.back().hasAuthorization);
        }
    }
}

TEST(RestRequest, missingJsonBodyIsSentAsEmptyBody)
{
    // Without a body, libcurl would read the upload from standard input; that must never happen.
    TestServer server;
    for (const Method method: {Method::put, Method::post})
    {
        SCOPED_TRACE(methodName(method));
        testing::internal::CaptureStdout();
        const Outcome o = request(method, server.url("/status/200"), nullptr, nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.result, CURLE_OK);
        EXPECT_EQ(o.httpCode, 200);
        EXPECT_EQ(o.text(), std::string(methodName(method)) + " 200 ");
        ASSERT_FALSE(server.seen().empty());
        EXPECT_EQ(server.seen().back().body, "");
    }
}

TEST(RestRequest, oneMebibyteBodyArrivesWholeAndTerminated)
{
    TestServer server;
    for (const Method method: {Method::get, Method::getTimeout})
    {
        SCOPED_TRACE(methodName(method));
        const Outcome o = request(method, server.url("/big"), nullptr, nullptr, 2000, 10000);
        ASSERT_EQ(o.result, CURLE_OK);
        EXPECT_EQ(o.httpCode, 200);
        ASSERT_EQ(o.bodyLength, TestServer::kBigBodySize);
        ASSERT_NE(o.body, nullptr);
        EXPECT_EQ(o.body.get()[o.bodyLength], '\0');
        size_t wrong = 0;
        for (size_t i = 0; i < o.bodyLength; ++i)
            wrong += o.body.get()[i] != (char) ('a' + (i * 7 + i / 4096) % 26);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(RestRequest, concurrentRequestsEachGetTheirOwnAnswer)
{
    TestServer server;
    // Fewer threads than the test server's listen backlog (5), so that no connection attempt is
    // dropped and retried.
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kRequestsPerThread; ++i)
                {
                    const int status = (t + i) % 2 == 0 ? 200 : 404;
                    const Outcome o = request(Method::getTimeout,
                        server.url("/status/" + std::to_string(status)), nullptr, nullptr);
                    if (o.result != CURLE_OK || o.httpCode != status
                        || o.text() != "GET " + std::to_string(status) + " ")
                    {
                        ++wrong;
                    }
                }
            });
    }
    for (auto& thread: threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.seen().size(), (size_t) kThreads * kRequestsPerThread);
}

//-------------------------------------------------------------------------------------------------
// Authentication

TEST(RestRequest, credentialsAreSentWhenTheServerAsksForThem)
{
    TestServer server;
    const std::string expected = "Basic " + base64(kCredentials);
    for (const Method method: kAllMethods)
    {
        SCOPED_TRACE(methodName(method));
        const char* json = "{\"typename\":\"zyl.observable.Presence\"}";
        testing::internal::CaptureStdout();
        const Outcome o = request(method, server.url("/secure"), json, kCredentials);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.result, CURLE_OK);
        EXPECT_EQ(o.httpCode, 200);
        const bool sendsBody = method == Method::put || method == Method::post;
        EXPECT_EQ(o.text(), std::string("granted ") + methodName(method) + " "
            + (sendsBody ? json : ""));

        // The granted request carried the credentials and, for PUT and POST, the whole body again.
        const auto seen = server.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().authorization, expected);
        EXPECT_EQ(seen.back().body, sendsBody ? json : "");
    }
}

// Authentication is whatever method the server offers: a server that offers Digest alone is
// answered with Digest, and grants every method.
TEST(RestRequest, aServerThatOffersOnlyDigestIsAnsweredWithDigest)
{
    TestServer server;
    for (const Method method: kAllMethods)
    {
        SCOPED_TRACE(methodName(method));
        const char* json = "{\"typename\":\"zyl.observable.Presence\"}";
        testing::internal::CaptureStdout();
        const Outcome o = request(method, server.url("/digest"), json, kCredentials);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.result, CURLE_OK);
        EXPECT_EQ(o.httpCode, 200);
        const bool sendsBody = method == Method::put || method == Method::post;
        EXPECT_EQ(o.text(), std::string("granted ") + methodName(method) + " "
            + (sendsBody ? json : ""));
        const auto seen = server.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().authorization.rfind("Digest ", 0), 0u) << seen.back().authorization;
        EXPECT_EQ(seen.back().body, sendsBody ? json : "");
    }
    // Never the password in the clear, as Basic would send it.
    for (const auto& seen: server.seen())
        EXPECT_EQ(seen.authorization.find("Basic"), std::string::npos) << seen.authorization;
}

TEST(RestRequest, withoutCredentialsNoAuthorizationIsSent)
{
    TestServer server;
    for (const char* userpwd: {(const char*) nullptr, ""})
    {
        for (const Method method: kAllMethods)
        {
            SCOPED_TRACE(std::string(methodName(method)) + (userpwd ? " empty" : " null"));
            testing::internal::CaptureStdout();
            const Outcome o = request(method, server.url("/secure"), "{}", userpwd);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(o.result, CURLE_OK);
            EXPECT_EQ(o.httpCode, 401);
            EXPECT_EQ(o.text(), "{\"error\":\"unauthorized\"}");
        }
    }
    for (const auto& seen: server.seen())
        EXPECT_FALSE(seen.hasAuthorization) << seen.method << " " << seen.authorization;
}

TEST(RestRequest, wrongPasswordEndsWithTheServersRefusal)
{
    TestServer server;
    const Outcome o = request(Method::get, server.url("/secure"), nullptr, "operator:wrong");
    EXPECT_EQ(o.result, CURLE_OK);
    EXPECT_EQ(o.httpCode, 401);
    EXPECT_EQ(o.text(), "{\"error\":\"unauthorized\"}");
}

TEST(RestRequest, logLinesShowUrlAndBodyButNeverCredentials)
{
    TestServer server;
    const std::string json = "{\n\"name\": \"area 1\"\n}";
    struct Case
    {
        Method method;
        std::string expectedOutput;
    };
    const std::string url = server.url("/secure");
    const Case cases[] = {
        {Method::get, ""},
        {Method::getTimeout, ""},
        {Method::put, "deviceputhttpjson " + url + "\nposthttpjson:url " + url
            + "\nposthttpjson:json " + json + "\n"},
        {Method::post, "deviceposthttpjson: " + url + "\n\n"},
        {Method::del, "devicedeletehttp " + url + "\n"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(methodName(c.method));
        testing::internal::CaptureStdout();
        const Outcome o = request(c.method, url, json.c_str(), kCredentials);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.httpCode, 200);
        EXPECT_EQ(output, c.expectedOutput);
        EXPECT_EQ(output.find(kPassword), std::string::npos);
        EXPECT_EQ(output.find(kUser), std::string::npos);
    }
}

TEST(RestRequest, aLongBodyOrUrlIsLoggedCutWithItsLengthAndSentWhole)
{
    TestServer server;
    // A channel document of megabytes on one line, and a URL longer than a debug line.
    const std::string json = "{\"notes\":\"" + std::string(4100000, 'n') + "\"}";
    const std::string url = server.url("/secure") + "?" + std::string(5000, 'q');
    const std::string shownUrl = textForLog(url);
    ASSERT_LT(shownUrl.size(), url.size());
    struct Case
    {
        Method method;
        std::string expectedOutput;
        std::string answer;
    };
    const Case cases[] = {
        {Method::put, "deviceputhttpjson " + shownUrl + "\nposthttpjson:url " + shownUrl
            + "\nposthttpjson:json " + textForLog(json) + "\n", "granted PUT " + json},
        {Method::post, "deviceposthttpjson: " + shownUrl + "\n\n", "granted POST " + json},
        {Method::del, "devicedeletehttp " + shownUrl + "\n", "granted DELETE "},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(methodName(c.method));
        testing::internal::CaptureStdout();
        const Outcome o = request(c.method, url, c.method == Method::del ? "" : json.c_str(),
            kCredentials);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.httpCode, 200);
        EXPECT_TRUE(o.text() == c.answer) << "the request carried the whole body";
        EXPECT_EQ(output, c.expectedOutput);
        EXPECT_NE(output.find("... (" + std::to_string(url.size()) + " bytes)"),
            std::string::npos);
        size_t begin = 0;
        while (begin < output.size())
        {
            const size_t end = std::min(output.find('\n', begin), output.size());
            EXPECT_LE(end - begin, kMaxDebugPrintLength);
            begin = end + 1;
        }
    }
}

TEST(RestRequest, credentialsInsideAUrlAreMaskedInTheLog)
{
    TestServer server;
    const std::string url =
        "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/status/200";
    const std::string shown =
        "http://***@127.0.0.1:" + std::to_string(server.port()) + "/status/200";
    for (const Method method: {Method::put, Method::post, Method::del})
    {
        SCOPED_TRACE(methodName(method));
        testing::internal::CaptureStdout();
        const Outcome o = request(method, url, "{}", nullptr);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(o.httpCode, 200);
        EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
        EXPECT_EQ(output.find("admin"), std::string::npos) << output;
        EXPECT_NE(output.find(shown), std::string::npos) << output;
    }
}

TEST(RestRequest, urlForLogMasksOnlyTheUserInformation)
{
    struct Case
    {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"http://10.0.0.5:8080/api/zones/3", "http://10.0.0.5:8080/api/zones/3"},
        {"http://u:p@10.0.0.5:8080/api/zones/3", "http://***@10.0.0.5:8080/api/zones/3"},
        {"http://u:p@w@host/x", "http://***@host/x"},
        {"http://host/path@with/at", "http://host/path@with/at"},
        {"http://host?q=a@b", "http://host?q=a@b"},
        {"user:pw@host:80/x", "***@host:80/x"},
        {"http://@host/", "http://***@host/"},
        {"http://", "http://"},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case& c: cases)
        EXPECT_EQ(urlForLog(c.url), c.shown) << (c.url ? c.url : "null");
}

//-------------------------------------------------------------------------------------------------
// Transfers without a response

TEST(RestRequest, refusedConnectionFillsEveryOutValue)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api.json";
    for (const Method method: kAllMethods)
    {
        SCOPED_TRACE(methodName(method));
        testing::internal::CaptureStdout();
        const Outcome o = request(method, url, "{}", kCredentials);
        testing::internal::GetCapturedStdout();
        expectNoResponse(o, CURLE_COULDNT_CONNECT);
    }
}

TEST(RestRequest, malformedUrlFillsEveryOutValue)
{
    for (const Method method: kAllMethods)
    {
        SCOPED_TRACE(methodName(method));
        testing::internal::CaptureStdout();
        const Outcome o = request(method, "", "{}", nullptr);
        testing::internal::GetCapturedStdout();
        EXPECT_NE(o.result, CURLE_OK);
        EXPECT_EQ(o.httpCode, 0);
        ASSERT_NE(o.body, nullptr);
        EXPECT_EQ(o.text(), "");
    }
}

TEST(RestRequest, otherSchemesAreRefused)
{
    // The URL is meant for an AI server's web port: a file URL must not read local files.
    const Outcome o = request(Method::get, "file:///etc/hostname", nullptr, nullptr);
    expectNoResponse(o, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST(RestRequest, silentServerEndsAtTheGivenTimeout)
{
    const ListeningSocket silent;
    const auto outcomes = runSideBySide(
        {[&] {
            return request(
                Method::getTimeout, silent.url("/api.json"), nullptr, kCredentials, 300, 600);
        }},
        // Ended by the time-out that was passed, well before the default one.
        std::chrono::milliseconds(kRestDefaultTotalTimeoutMs));
    ASSERT_TRUE(outcomes[0]) << "the request did not end by its time-out";
    expectNoResponse(*outcomes[0], CURLE_OPERATION_TIMEDOUT);
}

TEST(RestRequest, silentServerEndsEveryRequestWithoutGivenTimeoutAtTheDefault)
{
    // The requests without time-out arguments, and the timed GET given a time-out that libcurl
    // would read as "no limit", wait at most the default total time-out. They run side by side
    // so that the test takes that long only once.
    const ListeningSocket silent;
    const std::string url = silent.url("/x");
    struct Case
    {
        std::string name;
        std::function<Outcome()> call;
    };
    const std::vector<Case> cases = {
        {"GET", [&] { return request(Method::get, url, nullptr, kCredentials); }},
        {"PUT", [&] { return request(Method::put, url, "{}", kCredentials); }},
        {"POST", [&] { return request(Method::post, url, "{}", kCredentials); }},
        {"DELETE", [&] { return request(Method::del, url, nullptr, kCredentials); }},
        {"timed GET 300/0",
            [&] { return request(Method::getTimeout, url, nullptr, nullptr, 300, 0); }},
        {"timed GET 0/500",
            [&] { return request(Method::getTimeout, url, nullptr, nullptr, 0, 500); }},
        {"timed GET -1/-1",
            [&] { return request(Method::getTimeout, url, nullptr, nullptr, -1, -1); }},
    };
    std::vector<std::function<Outcome()>> calls;
    for (const Case& c: cases)
        calls.push_back(c.call);
    testing::internal::CaptureStdout();
    const auto outcomes =
        runSideBySide(calls, std::chrono::milliseconds(3 * kRestDefaultTotalTimeoutMs));
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(outcomes[i]) << "the request did not end by the default time-out";
        expectNoResponse(*outcomes[i], CURLE_OPERATION_TIMEDOUT);
    }
}

TEST(RestRequest, answerCutShortKeepsWhatArrived)
{
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{}");
    const Outcome o = request(Method::getTimeout, server.url("/api.json"), nullptr, nullptr);
    EXPECT_EQ(o.result, CURLE_PARTIAL_FILE);
    EXPECT_EQ(o.httpCode, 200);
    EXPECT_EQ(o.text(), "{}");
}

//-------------------------------------------------------------------------------------------------
// The cap on answers

TEST(RestRequest, anAnswerUpToTheCapArrivesWholeOneByteMoreFailsTheRequest)
{
    TestServer server;
    // Credentials in the URL too, to see that the line about the cap masks them as well.
    const std::string base = "http://admin:s3cret@127.0.0.1:" + std::to_string(server.port());
    const std::string shownBase = "http://***@127.0.0.1:" + std::to_string(server.port());
    for (const Method method: kAllMethods)
    {
        for (const std::uint64_t size: {kRestMaxAnswerBytes, kRestMaxAnswerBytes + 1})
        {
            SCOPED_TRACE(std::string(methodName(method)) + " " + std::to_string(size));
            const std::string path = "/sized/" + std::to_string(size);
            testing::internal::CaptureStdout();
            const Outcome o = request(method, base + path, "{}", kCredentials, 2000, 10000);
            const std::string output = testing::internal::GetCapturedStdout();
            if (size <= kRestMaxAnswerBytes)
            {
                EXPECT_EQ(o.result, CURLE_OK);
                EXPECT_EQ(o.httpCode, 200);
                EXPECT_EQ(o.bodyLength, size);
                EXPECT_EQ(capLines(output), 0u);
                continue;
            }
            // Failed for every caller: no status that a caller could take for a success, and
            // nothing of the answer kept.
            expectNoResponse(o, CURLE_WRITE_ERROR);
            EXPECT_EQ(capLines(output), 1u) << output;
            EXPECT_NE(output.find("REST answer longer than " + std::to_string(kRestMaxAnswerBytes)
                + " bytes, transfer ended: "
                + shownBase + path + "\n"), std::string::npos) << output;
            EXPECT_EQ(output.find("s3cret"), std::string::npos);
            EXPECT_EQ(output.find(kPassword), std::string::npos);
        }
    }
}

TEST(RestRequest, anEndlessAnswerEndsAtTheCapWithinItsMemory)
{
    EndlessServer server;
    const size_t peakBefore = peakResidentBytes();
    testing::internal::CaptureStdout();
    const Outcome o = request(Method::getTimeout, server.url("/api.json"), nullptr, kCredentials,
        2000, 10000);
    const std::string output = testing::internal::GetCapturedStdout();
    expectNoResponse(o, CURLE_WRITE_ERROR);
    EXPECT_EQ(capLines(output), 1u) << output;
    EXPECT_EQ(output.find(kPassword), std::string::npos);

    // The transfer ended soon after the cap: what the server got out beyond it sat in the
    // sockets' buffers, and the process held little more than the cap itself.
    EXPECT_LT(server.sent(), (size_t) kRestMaxAnswerBytes + 16 * 1024 * 1024);
    EXPECT_LT(peakResidentBytes() - peakBefore, (size_t) 4 * kRestMaxAnswerBytes);
}

TEST(GetZYLApiJson, anAnswerOverTheCapIsAFailedRead)
{
    EndlessServer server;
    nlohmann::json out = {{"untouched", 1}};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(GetZYLApiJson(out, server.url("").c_str(), kCredentials, 0, 0));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, nlohmann::json({{"untouched", 1}}));
    EXPECT_EQ(capLines(output), 1u) << output;
}

//-------------------------------------------------------------------------------------------------
// The server description

TEST(GetZYLApiJson, trueOnlyForStatus200WithJsonBody)
{
    TestServer server;
    const nlohmann::json kUntouched = {{"untouched", true}};
    struct Case
    {
        std::string base;
        int connectTimeoutMs;
        int totalTimeoutMs;
        bool expected;
        nlohmann::json expectedOut; //< The document on success, else the value left in place.
        bool expectsJsonException;
    };
    const nlohmann::json doc = nlohmann::json::parse(
        R"({"channels":{"0":{"name":"cam"},"1":{}},"user_data":["x"],"version":"2.1.0"})");
    const Case cases[] = {
        {"/empty", 1000, 2000, true, nlohmann::json::object(), false},
        {"/empty", 0, 0, true, nlohmann::json::object(), false},
        {"/empty", 1000, 0, true, nlohmann::json::object(), false},
        {"/doc", 1000, 2000, true, doc, false},
        {"/doc", 0, 0, true, doc, false},
        {"/notjson", 1000, 2000, false, kUntouched, true},
        {"/empty200", 1000, 2000, false, kUntouched, true},
        // Nested deeper than a peer's JSON may: the same as a body that is not JSON.
        {"/nestedAtLimit", 0, 0, true, nlohmann::json::parse(nestedDocument(kPeerJsonMaxDepth)),
            false},
        {"/nestedPastLimit", 0, 0, false, kUntouched, true},
        {"/nested100k", 1000, 2000, false, kUntouched, true},
        // Other statuses are not parsed, even with a JSON body.
        {"/denied", 1000, 2000, false, kUntouched, false},
        {"/missing", 1000, 2000, false, kUntouched, false},
        {"/broken", 0, 0, false, kUntouched, false},
        {"/created", 1000, 2000, false, kUntouched, false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.base + " " + std::to_string(c.connectTimeoutMs) + "/"
            + std::to_string(c.totalTimeoutMs));
        nlohmann::json out = kUntouched;
        testing::internal::CaptureStdout();
        const bool ok = GetZYLApiJson(out, server.url(c.base).c_str(), kCredentials,
            c.connectTimeoutMs, c.totalTimeoutMs);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.expected);
        EXPECT_EQ(out, c.expectedOut);
        ASSERT_FALSE(server.seen().empty());
        EXPECT_EQ(server.seen().back().path, c.base + "/api.json");

        size_t lines = 0;
        for (size_t at = output.find("json::exception "); at != std::string::npos;
            at = output.find("json::exception ", at + 1))
        {
            ++lines;
        }
        EXPECT_EQ(lines, c.expectsJsonException ? 1u : 0u) << output;
        EXPECT_EQ(output.find(kPassword), std::string::npos);
    }
}

TEST(GetZYLApiJson, falseWithoutAnswer)
{
    const nlohmann::json kUntouched = {{"untouched", 1}};
    {
        nlohmann::json out = kUntouched;
        const std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
        EXPECT_FALSE(GetZYLApiJson(out, base.c_str(), kCredentials, 1000, 2000));
        EXPECT_EQ(out, kUntouched);
    }
    {
        const ListeningSocket silent;
        nlohmann::json out = kUntouched;
        EXPECT_FALSE(GetZYLApiJson(out, silent.url("").c_str(), nullptr, 300, 600));
        EXPECT_EQ(out, kUntouched);
    }
}

TEST(GetZYLApiJson, fragmentOfABrokenTransferIsNotTheDocument)
{
    // Status 200 arrived, then the connection closed after 2 of 100 bytes: "{}" parses, but it is
    // not what the server meant to send.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{}");
    nlohmann::json out = {{"untouched", 1}};
    EXPECT_FALSE(GetZYLApiJson(out, server.url("").c_str(), nullptr, 1000, 2000));
    EXPECT_EQ(out, nlohmann::json({{"untouched", 1}}));
}

TEST(GetZYLApiJson, longBaseUrlIsUsedWhole)
{
    TestServer server;
    const std::string base = "/deep/" + std::string(3000, 'p');
    nlohmann::json out;
    ASSERT_TRUE(GetZYLApiJson(out, server.url(base).c_str(), nullptr, 1000, 2000));
    EXPECT_EQ(out, nlohmann::json({{"path", base + "/api.json"}}));
}

/** A GET whose answer is counted in the reservation; the body is freed at once. */
Outcome countedGet(const std::string& url, BudgetReservation& reservation, long timeoutMs)
{
    Outcome o;
    char* body = nullptr;
    o.result = devicegethttptimeout(url.c_str(), &body, &o.httpCode, &o.bodyLength, nullptr, 2000,
        timeoutMs, &reservation);
    free(body);
    return o;
}

// An answer is counted against its server's budget as it arrives, for as long as its caller keeps
// it; one that finds no room waits at most until its own request's deadline and then fails as a
// time-out does, and goes on as soon as room is given back before it.
TEST(RestRequest, anAnswerIsCountedAndWaitsForRoomNoLongerThanItsTimeOut)
{
    TestServer server;
    const auto budget = std::make_shared<PeerBudget>(8 * 1024 * 1024);
    const std::string url = server.url("/sized/" + std::to_string(2 * 1024 * 1024));

    {
        BudgetReservation answer(budget);
        EXPECT_EQ(countedGet(url, answer, 10000).httpCode, 200);
        EXPECT_GE(answer.counted(), 2u * 1024 * 1024);
        EXPECT_EQ(budget->used(), answer.taken());
    }
    EXPECT_EQ(budget->used(), 0u);

    auto holder = std::make_unique<BudgetReservation>(budget);
    ASSERT_TRUE(holder->grow(7 * 1024 * 1024));

    BudgetReservation spent(budget);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = countedGet(url, spent, 600);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(o.httpCode, 0);
    EXPECT_EQ(o.bodyLength, 0u);
    EXPECT_LT(elapsed, 10s) << "waited past the request's time-out";
    EXPECT_EQ(spent.counted(), 0u) << "nothing of a failed answer is kept";

    std::atomic<long> code{-1};
    std::thread waiting([&]
        {
            BudgetReservation answer(budget);
            code = countedGet(url, answer, 60000).httpCode;
        });
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (budget->waiting() == 0 && code == -1 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_EQ(budget->waiting(), 1u) << "the answer did not wait for room";
    holder.reset(); //< room is given back: the waiting answer goes on
    waiting.join();
    EXPECT_EQ(code.load(), 200);
}

// A document read for a caller stays counted, at what it costs once built, until the caller lets
// it go; the answer it was read from is given back when the read returns.
TEST(GetZYLApiJson, aDocumentStaysCountedUntilItsReaderLetsItGo)
{
    TestServer server;
    const auto budget = std::make_shared<PeerBudget>();
    BudgetReservation reservation(budget);
    nlohmann::json out;
    ASSERT_TRUE(GetZYLApiJson(out, server.url("/doc").c_str(), nullptr, 1000, 2000, &reservation));
    EXPECT_EQ(reservation.counted(), builtCost(out));
    EXPECT_GT(reservation.counted(), 0u);
    EXPECT_EQ(budget->used(), reservation.taken()) << "only the document is still counted";
    reservation.reset();
    EXPECT_EQ(budget->used(), 0u);
}

// A thread that let one document go is counted again, in full, for every next one.
TEST(GetZYLApiJson, aThreadThatLetOneDocumentGoIsCountedAgainForItsNext)
{
    TestServer server;
    const auto budget = std::make_shared<PeerBudget>();
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        BudgetReservation reservation(budget);
        nlohmann::json out;
        ASSERT_TRUE(
            GetZYLApiJson(out, server.url("/doc").c_str(), nullptr, 1000, 2000, &reservation));
        EXPECT_EQ(reservation.counted(), builtCost(out));
        EXPECT_GT(budget->used(), 0u);
        reservation.reset();
        EXPECT_EQ(budget->used(), 0u);
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
