#pragma once

// A small REST peer on 127.0.0.1 for the tests of the configuration requests: it demands HTTP
// basic authentication, records every authenticated request and answers through a responder
// that the test chooses. The default responder behaves like an AI server's collections: a POST
// to "/api/zones.json" or "/api/observables.json" creates an id (201 {"index": id}), a PUT or a
// DELETE answers 200.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace rest_test {

constexpr const char* kUser = "configurator";
constexpr const char* kPassword = "s3cret:pass";
constexpr const char* kCredentials = "configurator:s3cret:pass";

// The engine initialises libcurl once per process; these tests stand in for it.
class CurlEnvironment: public testing::Environment
{
public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void TearDown() override { curl_global_cleanup(); }
};

inline std::string base64(const std::string& text)
{
    static const char* const kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const unsigned char c: text)
    {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6)
        {
            bits -= 6;
            out += kAlphabet[(value >> bits) & 63];
        }
    }
    if (bits > 0)
        out += kAlphabet[(value << (6 - bits)) & 63];
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

struct Request
{
    std::string method;
    std::string path;
    std::string body;
    std::chrono::steady_clock::time_point at;

    /** "METHOD path", the form in which the tests list expected requests. */
    std::string line() const { return method + " " + path; }
};

struct Response
{
    int status = 200;
    std::string body = "{}";
};

class RestTestServer
{
public:
    using Responder = std::function<Response(const Request&)>;

    /** Without requireAuth every request is taken as it comes (and sent without credentials). */
    explicit RestTestServer(bool requireAuth = true): m_requireAuth(requireAuth)
    {
        m_responder = defaultResponder();
        const auto handler = [this](const httplib::Request& req, httplib::Response& res)
        {
            handle(req, res);
        };
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Put(".*", handler);
        m_server.Delete(".*", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Bounded wait until the listener runs (the port already accepts connections).
        for (int i = 0; i < 500 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    ~RestTestServer()
    {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    RestTestServer(const RestTestServer&) = delete;
    RestTestServer& operator=(const RestTestServer&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void setResponder(Responder responder)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_responder = std::move(responder);
    }

    /** The authenticated requests, in the order of their arrival. */
    std::vector<Request> requests() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        for (const Request& r: requests())
            result.push_back(r.line());
        return result;
    }

    /** Requests that came with credentials other than the expected ones. */
    int wrongCredentials() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_wrongCredentials;
    }

    /** Creates ids from this one on, in the default responder. */
    void setNextId(int id)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_nextId = id;
    }

    Responder defaultResponder()
    {
        return [this](const Request& r) -> Response
        {
            if (r.method == "POST")
                return {201, nlohmann::json{{"index", m_nextId++}}.dump()};
            return {200, "{}"};
        };
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res)
    {
        const std::string expected = "Basic " + base64(kCredentials);
        const std::string authorization = req.get_header_value("Authorization");
        if (m_requireAuth && authorization != expected)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!authorization.empty())
                ++m_wrongCredentials;
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
            return;
        }
        Request request{req.method, req.path, req.body, std::chrono::steady_clock::now()};
        Response response;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            response = m_responder(request);
        }
        res.status = response.status;
        res.set_content(response.body, "application/json");
    }

    const bool m_requireAuth;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Responder m_responder;
    std::vector<Request> m_requests;
    int m_wrongCredentials = 0;
    int m_nextId = 12;
};

/** Runs the action and returns what it printed on standard output. */
inline std::string printedBy(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

/** A loopback port on which nothing listens: connections to it are refused. */
inline int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/**
 * A listener that never accepts: a connection to it completes in the kernel and then hears
 * nothing, like an AI server that has stopped answering.
 */
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 16);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace rest_test
