#pragma once

// What the device-agent and stream-client tests share: device information and video packets as
// the VMS hands them over, a small fake AI server speaking the stream protocol on 127.0.0.1, and
// bounded waiting.
//
//     FakeAiServer server;                              // listens on 127.0.0.1, a free port
//     server.setHandler(FakeAiServer::acceptChannel(7, 9000));
//     ... connect a client or an agent to server.port() ...
//     EXPECT_TRUE(waitUntil([&] { return server.videoFrames() >= 3; }));
//
// Every socket wait of the fake server is bounded and watches its stop flag, so a test that
// fails half-way still ends; the destructor stops all its threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>
#include <nx/sdk/values.h>

#include "device_agent/device_agent.h"
#include "engine/engine.h"
#include "stream/frame_format.h"
#include "support/engine_fixture.h"

namespace agent_test {

using nx::vms_server_plugins::analytics::stub::DeviceAgent;
using nx::vms_server_plugins::analytics::stub::Engine;

/** Polls the predicate every 10 ms until it holds or the time is up; returns its last value. */
template<class Predicate>
bool waitUntil(Predicate predicate, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/** A device id that no other test of this process uses (the re-creation guard is per id). */
inline std::string uniqueDeviceId(const std::string& base)
{
    static std::atomic<int> counter{0};
    return base + "-" + std::to_string(counter++) + "-" + std::to_string(getpid());
}

class FakeDeviceInfo: public nx::sdk::RefCountable<nx::sdk::IDeviceInfo>
{
public:
    FakeDeviceInfo(std::string id, std::string name): m_id(std::move(id)), m_name(std::move(name)) {}

    const char* id() const override { return m_id.c_str(); }
    const char* vendor() const override { return "Vendor"; }
    const char* model() const override { return "Model"; }
    const char* firmware() const override { return "1.0"; }
    const char* name() const override { return m_name.c_str(); }
    const char* url() const override { return "rtsp://camera.invalid/stream"; }
    const char* login() const override { return "admin"; }
    const char* password() const override { return "secret-password"; }

private:
    std::string m_id;
    std::string m_name;
};

class FakeVideoPacket: public nx::sdk::RefCountable<nx::sdk::analytics::ICompressedVideoPacket>
{
public:
    FakeVideoPacket(int64_t timestampUs, std::string data, std::string codec = "H264",
        int width = 1920, int height = 1080, int flags = 0)
        :
        m_timestampUs(timestampUs), m_data(std::move(data)), m_codec(std::move(codec)),
        m_width(width), m_height(height), m_flags(flags)
    {
    }

    int64_t timestampUs() const override { return m_timestampUs; }
    const char* codec() const override { return m_codec.c_str(); }
    const char* data() const override { return m_data.data(); }
    int dataSize() const override { return (int) m_data.size(); }
    int flags() const override { return m_flags; }
    int width() const override { return m_width; }
    int height() const override { return m_height; }

private:
    int64_t m_timestampUs;
    std::string m_data;
    std::string m_codec;
    int m_width;
    int m_height;
    int m_flags;
};

/** Engine settings with the given (address, port) slots; the rest stay unusable. */
inline std::map<std::string, std::string> engineSettings(
    const std::vector<std::pair<std::string, int>>& slots, bool showErrors = true)
{
    std::map<std::string, std::string> values;
    for (int i = 0; i < 4; ++i)
    {
        const std::string n = std::to_string(i + 1);
        values["Server" + n + ".Address"] = i < (int) slots.size() ? slots[i].first : "0.0.0.0";
        values["Server" + n + ".Port"] =
            i < (int) slots.size() ? std::to_string(slots[i].second) : "3030";
    }
    values["Engine.Showerrormessage"] = showErrors ? "true" : "false";
    return values;
}

/** Agent settings as the VMS sends them, with a few values of the model. */
inline std::map<std::string, std::string> agentSettings(
    const std::string& selectedServer = "Auto", std::map<std::string, std::string> more = {})
{
    std::map<std::string, std::string> values = {
        {"va.server.selected", selectedServer},
        {"va.objshow.height", "true"},
        {"va.objshow.area", "true"},
        {"va.objshow.color", "false"},
        {"va.display.unit", "Metric"},
        {"va.tracking.engine", "DL Object Tracker"},
    };
    for (auto& [key, value]: more)
        values[key] = value;
    return values;
}

inline int liveAgents(Engine* engine)
{
    const std::lock_guard<std::mutex> lock(engine->m_engine_mutex);
    return engine->m_numbar_da;
}

inline std::set<int> failedServers(Engine* engine)
{
    const std::lock_guard<std::mutex> lock(engine->m_engine_mutex);
    return engine->m_failed_servers;
}

/** Obtains an agent through the engine's interface, as the VMS does; the caller owns it. */
inline DeviceAgent* obtainAgent(
    nx::sdk::analytics::IEngine* engine, const std::string& id, const std::string& name = "Cam A")
{
    const auto info = nx::sdk::makePtr<FakeDeviceInfo>(id, name);
    const auto result = engine->obtainDeviceAgent(info.get());
    if (!result.isOk() || !result.value())
        return nullptr;
    return static_cast<DeviceAgent*>(result.value());
}

inline void setAgentSettings(
    nx::sdk::analytics::IDeviceAgent* agent, const std::map<std::string, std::string>& values)
{
    const auto map = nx::sdk::makePtr<nx::sdk::StringMap>(values);
    const auto result = agent->setSettings(map.get());
    if (result.isOk() && result.value())
        result.value()->releaseRef();
}

inline bool pushFrame(nx::sdk::analytics::IConsumingDeviceAgent* agent, int64_t timestampUs,
    std::string data = std::string(100, 'x'), std::string codec = "H264")
{
    const auto packet = nx::sdk::makePtr<FakeVideoPacket>(timestampUs, std::move(data), std::move(codec));
    return agent->pushDataPacket(packet.get()).isOk();
}

inline std::string frameBytes(int32_t type, const std::string& body, uint64_t magic = kFrameMagic,
    int32_t length = -1)
{
    FrameHeader header;
    header.magic = magic;
    header.type = type;
    header.length = length >= 0 ? length : (int32_t) body.size();
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    return bytes + body;
}

/** A raw header with any length, for the invalid shapes. */
inline std::string headerBytes(int32_t type, int32_t length, uint64_t magic = kFrameMagic)
{
    FrameHeader header;
    header.magic = magic;
    header.type = type;
    header.length = length;
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

inline std::string openAnswer(int channel, int webPort)
{
    return R"({"command":"zylopen2","result":true,"zylch":)" + std::to_string(channel)
        + R"(,"web_port":)" + std::to_string(webPort) + "}";
}

/** One accepted connection of the fake server. */
class FakeConnection
{
public:
    FakeConnection(int fd, const std::atomic<bool>& stop): m_fd(fd), m_stop(stop) {}

    /** Reads exactly size bytes; false on the peer's end, an error, the time-out or the stop. */
    bool readExact(void* buffer, size_t size, int timeoutMs = 5000)
    {
        auto* out = static_cast<char*>(buffer);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0)
        {
            if (m_stop || std::chrono::steady_clock::now() >= deadline)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;
            const ssize_t n = ::recv(m_fd, out, size, 0);
            if (n <= 0)
                return false;
            out += n;
            size -= (size_t) n;
        }
        return true;
    }

    /** Reads one frame; false when none comes whole in time. */
    bool readFrame(FrameHeader& header, std::string& body, int timeoutMs = 5000)
    {
        if (!readExact(&header, sizeof(header), timeoutMs))
            return false;
        if (header.length < 0 || header.length > 64 * 1024 * 1024)
            return false;
        body.assign((size_t) header.length, '\0');
        return header.length == 0 || readExact(body.data(), body.size(), timeoutMs);
    }

    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size())
        {
            if (m_stop)
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0)
                return false;
            if (ready == 0)
                continue;
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t) n;
        }
        return true;
    }

    bool sendFrame(int32_t type, const std::string& text) { return send(frameBytes(type, text)); }

    /** Waits until the peer ends the connection (or the time is up); true when it did. */
    bool waitForPeerEnd(int timeoutMs = 5000)
    {
        char buffer[4096];
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_stop && std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready < 0)
                return true;
            if (ready == 0)
                continue;
            if (::recv(m_fd, buffer, sizeof(buffer), 0) <= 0)
                return true;
        }
        return false;
    }

    /** Sleeps in small steps while the server runs. */
    void idle(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool stopping() const { return m_stop; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    const std::atomic<bool>& m_stop;
};

inline int closedPort();

/** A loopback port on which nothing listens, for the REST port of an answer. */
inline int closedWebPort()
{
    static const int port = closedPort();
    return port;
}

/**
 * A stream-protocol peer on 127.0.0.1: each accepted connection runs the handler on a thread of
 * its own. It records the open commands and counts the video frames that handlers read through
 * its helpers.
 */
class FakeAiServer
{
public:
    using Handler = std::function<void(FakeAiServer&, FakeConnection&, int connectionIndex)>;

    /** Listens at once; accepts at once unless `accepting` is false (then from start()). */
    explicit FakeAiServer(int backlog = 16, bool accepting = true)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listen, backlog);
        socklen_t length = sizeof(address);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_handler = acceptChannel(1, 8080);
        if (accepting)
            start();
    }

    ~FakeAiServer() { stop(); }

    /** Starts accepting; a handler set later applies to later connections. */
    void start()
    {
        if (m_acceptThread.joinable())
            return;
        m_acceptThread = std::thread([this]() { acceptLoop(); });
    }

    void setHandler(Handler handler)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_handler = std::move(handler);
    }

    /** Ends every connection and the accepting; the port refuses connections from then on. */
    void stop()
    {
        m_stop = true;
        if (m_acceptThread.joinable())
            m_acceptThread.join();
        std::vector<std::thread> threads;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& thread: threads)
            thread.join();
        if (m_listen >= 0)
        {
            ::close(m_listen);
            m_listen = -1;
        }
    }

    int port() const { return m_port; }
    int connections() const { return m_connections; }
    int videoFrames() const { return m_videoFrames; }

    std::vector<std::string> openCommands() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_openCommands;
    }

    std::vector<std::string> videoBodies() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_videoBodies;
    }

    /** Reads the first frame, which must be the open command, and records its text. */
    bool readOpenCommand(FakeConnection& connection)
    {
        FrameHeader header;
        std::string body;
        if (!connection.readFrame(header, body))
            return false;
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_openCommands.push_back(header.type == kCommandFrame ? body : "<type "
            + std::to_string(header.type) + ">");
        return header.type == kCommandFrame;
    }

    /** Reads frames until the peer ends, counting (and keeping up to keep) video frames. */
    void drain(FakeConnection& connection, size_t keep = 64)
    {
        FrameHeader header;
        std::string body;
        while (connection.readFrame(header, body, 60000))
        {
            if (header.type != kVideoFrame)
                continue;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (m_videoBodies.size() < keep)
                    m_videoBodies.push_back(body);
            }
            ++m_videoFrames;
        }
    }

    /**
     * Opens the channel and takes whatever comes. Without a web port the answer names one on
     * which nothing listens, so that the configuration runs it starts fail at once.
     */
    static Handler acceptChannel(int channel, int webPort = closedWebPort())
    {
        return [channel, webPort](FakeAiServer& server, FakeConnection& connection, int)
        {
            if (!server.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(channel, webPort));
            server.drain(connection);
        };
    }

    /** Answers the open command with the given text and then takes whatever comes. */
    static Handler answerWith(std::string reply)
    {
        return [reply](FakeAiServer& server, FakeConnection& connection, int)
        {
            if (!server.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, reply);
            server.drain(connection);
        };
    }

private:
    void acceptLoop()
    {
        while (!m_stop)
        {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            const int index = m_connections++;
            Handler handler;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                handler = m_handler;
            }
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_threads.emplace_back(
                [this, fd, index, handler]()
                {
                    FakeConnection connection(fd, m_stop);
                    if (handler)
                        handler(*this, connection, index);
                    ::close(fd);
                });
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_videoFrames{0};
    mutable std::mutex m_mutex;
    Handler m_handler;
    std::vector<std::string> m_openCommands;
    std::vector<std::string> m_videoBodies;
    std::thread m_acceptThread;
    std::vector<std::thread> m_threads;
};

/**
 * A listener whose accept queue is kept full and never served: a further connection to it stays
 * in the connecting state (its handshake is not answered) until it is given up.
 */
class UnansweredListener
{
public:
    UnansweredListener()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listen, 0);
        socklen_t length = sizeof(address);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
        // The first filler's handshake completes and takes the queue's one place; the others' are
        // left unanswered, as is every later one.
        pollfd connected{m_fillers.front(), POLLOUT, 0};
        ::poll(&connected, 1, 10000);
    }

    ~UnansweredListener()
    {
        for (const int fd: m_fillers)
            ::close(fd);
        ::close(m_listen);
    }

    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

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

} // namespace agent_test
