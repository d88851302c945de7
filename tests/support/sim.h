// Test helper: runs the simulated AI server (ai_server_sim) as a child process on free
// loopback ports and talks to its control API.
//
//     test_support::AiServerSim sim({"--auth", "user:secret"});
//     ... point the plug-in at 127.0.0.1:sim.streamPort() ...
//     sim.addFault({{"path", "/api.json"}, {"status", 500}, {"count", 1}});
//     ASSERT_TRUE(sim.waitFor([&] { return sim.requests().size() >= 2; }));
//
// The constructor starts the process (ports 0 unless the arguments name them), reads the line
// {"streamPort":N,"webPort":M} and throws std::runtime_error when the sim does not come up in
// time or exits. The control calls throw std::runtime_error for a transport failure or an
// answer other than 2xx; call() returns the raw status instead. The destructor stops the
// process (SIGTERM, then SIGKILL after a bounded wait) and reaps it. The sim is started with
// --exit-with-stdin and a pipe on its standard input, so it also ends when the test process
// dies. The control endpoints and their bodies are described at the top of
// tools/ai_server_sim/control.cpp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace test_support {

class AiServerSim
{
public:
    struct Reply
    {
        int status = 0; //< 0: no answer (transport failure)
        std::string text;
        nlohmann::json body; //< the parsed text, or null when it is not JSON
    };

#ifdef AI_SERVER_SIM_PATH
    explicit AiServerSim(std::vector<std::string> args = {}, int startTimeoutMs = 30000):
        AiServerSim(AI_SERVER_SIM_PATH, std::move(args), startTimeoutMs)
    {
    }
#endif

    AiServerSim(const std::string& binary, std::vector<std::string> args, int startTimeoutMs)
    {
        start(binary, std::move(args), startTimeoutMs);
    }

    ~AiServerSim() { stop(); }

    AiServerSim(const AiServerSim&) = delete;
    AiServerSim& operator=(const AiServerSim&) = delete;

    uint16_t streamPort() const { return m_streamPort; }
    uint16_t webPort() const { return m_webPort; }
    pid_t pid() const { return m_pid; }
    /** The loopback address the simulator listens on: 127.0.0.1, or what --listen names. */
    const std::string& host() const { return m_host; }
    std::string baseUrl() const
    {
        const bool v6 = m_host.find(':') != std::string::npos;
        return "http://" + (v6 ? "[" + m_host + "]" : m_host) + ":" + std::to_string(m_webPort);
    }

    // The limits of a call to the web port only end a test whose sim hangs. A busy sim is slow,
    // not hung: in the sanitizer builds on a loaded machine its workers may spend tens of seconds
    // on 16 MiB answers while a control call waits its turn, so they lie far beyond that.
    static constexpr int kCallConnectTimeoutMs = 60000;
    static constexpr int kCallReadTimeoutMs = 120000;

    // A client of the web port with bounded connect and read times.
    std::unique_ptr<httplib::Client> client(int readTimeoutMs = kCallReadTimeoutMs) const
    {
        auto c = std::make_unique<httplib::Client>(m_host, m_webPort);
        c->set_connection_timeout(std::chrono::milliseconds(kCallConnectTimeoutMs));
        c->set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
        c->set_write_timeout(std::chrono::milliseconds(kCallReadTimeoutMs));
        return c;
    }

    // Any request to the web port; a null body sends none.
    Reply call(const std::string& method, const std::string& path,
        const nlohmann::json& body = nullptr, const httplib::Headers& headers = {},
        int readTimeoutMs = kCallReadTimeoutMs) const
    {
        return callText(method, path, body.is_null() ? std::string() : body.dump(), headers,
            readTimeoutMs);
    }

    Reply callText(const std::string& method, const std::string& path, const std::string& text,
        const httplib::Headers& headers = {}, int readTimeoutMs = kCallReadTimeoutMs) const
    {
        auto c = client(readTimeoutMs);
        const char* type = "application/json";
        httplib::Result r = [&]
        {
            if (method == "GET")
                return c->Get(path, headers);
            if (method == "POST")
                return c->Post(path, headers, text, type);
            if (method == "PUT")
                return c->Put(path, headers, text, type);
            if (method == "DELETE")
                return text.empty() ? c->Delete(path, headers) : c->Delete(path, headers, text, type);
            if (method == "PATCH")
                return c->Patch(path, headers, text, type);
            throw std::invalid_argument("unsupported method " + method);
        }();
        Reply reply;
        if (!r)
            return reply;
        reply.status = r->status;
        reply.text = r->body;
        reply.body = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions*/ false);
        if (reply.body.is_discarded())
            reply.body = nullptr;
        return reply;
    }

    // A control call that must succeed; returns the answer's JSON.
    nlohmann::json control(const std::string& method, const std::string& path,
        const nlohmann::json& body = nullptr) const
    {
        const Reply r = call(method, path, body);
        if (r.status < 200 || r.status > 299)
        {
            throw std::runtime_error("ai_server_sim " + method + " " + path + " answered "
                + std::to_string(r.status) + ": " + r.text);
        }
        return r.body;
    }

    // REST record (each element as in GET /_sim/requests).
    nlohmann::json requests(bool clear = false) const
    {
        return control("GET", clear ? "/_sim/requests?clear=1" : "/_sim/requests")["requests"];
    }
    void clearRequests() const { control("DELETE", "/_sim/requests"); }

    int addFault(const nlohmann::json& fault) const
    {
        return control("POST", "/_sim/faults", fault)["id"].get<int>();
    }
    void clearFaults() const { control("DELETE", "/_sim/faults"); }

    nlohmann::json api() const { return control("GET", "/_sim/api"); }
    void setApi(const nlohmann::json& document) const { control("PUT", "/_sim/api", document); }
    nlohmann::json state() const { return control("GET", "/_sim/state"); }

    nlohmann::json frames(uint64_t since = 0, bool withData = false) const
    {
        std::string path = "/_sim/frames?since=" + std::to_string(since);
        if (withData)
            path += "&data=1";
        return control("GET", path)["frames"];
    }
    void clearFrames() const { control("DELETE", "/_sim/frames"); }

    // Live stream connections (each as CONN in GET /_sim/state).
    nlohmann::json connections() const { return state()["stream"]["connections"]; }

    nlohmann::json setOpenReply(const nlohmann::json& reply) const
    {
        return control("POST", "/_sim/open-reply", reply);
    }
    // {TARGET..., "document": ...} or {TARGET..., "text": ...}; returns the answer.
    nlohmann::json sendMetadata(const nlohmann::json& request) const
    {
        return control("POST", "/_sim/metadata", request);
    }
    // A template object, "generated", or null to stop.
    void setPerFrameMetadata(const nlohmann::json& templateOrMode) const
    {
        control("POST", "/_sim/metadata", nlohmann::json{{"perFrame", templateOrMode}});
    }
    nlohmann::json inject(const nlohmann::json& request) const
    {
        return control("POST", "/_sim/inject", request);
    }
    void stall(bool on, nlohmann::json target = nlohmann::json::object()) const
    {
        target["on"] = on;
        control("POST", "/_sim/stall", target);
    }
    void closeConnections(const nlohmann::json& target = nlohmann::json::object()) const
    {
        control("POST", "/_sim/close", target);
    }
    void stopStream() const { control("POST", "/_sim/stream/stop", nlohmann::json::object()); }
    void startStream() const { control("POST", "/_sim/stream/start", nlohmann::json::object()); }

    // Polls until the predicate holds or the time is up; true when it held. Exceptions of the
    // predicate (a control call during a restart, say) count as "not yet".
    bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 30000,
        int stepMs = 20) const
    {
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            try
            {
                if (predicate())
                    return true;
            }
            catch (const std::exception&)
            {
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
    }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
        {
            m_exitStatus = decode(status);
            m_pid = -1;
            return false;
        }
        return r == 0;
    }

    // Stops the sim (SIGTERM; SIGKILL when it has not ended within the time) and returns its
    // exit status: the exit code, 128 + the signal number when a signal ended it, or -1.
    int stop(int timeoutMs = 5000)
    {
        closeStdin();
        if (m_pid <= 0)
            return m_exitStatus;
        kill(m_pid, SIGTERM);
        return waitExit(timeoutMs);
    }

    // Waits for the sim to end by itself (after POST /_sim/shutdown, say); SIGKILL after the
    // time. Returns the exit status as stop() does.
    int waitExit(int timeoutMs = 5000)
    {
        if (m_pid <= 0)
            return m_exitStatus;
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;)
        {
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || (r < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
            {
                kill(m_pid, SIGKILL);
                while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
                {
                }
                m_killed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_exitStatus = decode(status);
        m_pid = -1;
        return m_exitStatus;
    }

    // Ends the sim's standard input, as the death of the test process would: the sim then
    // stops by itself (see waitExit).
    void closeStdin()
    {
        if (m_stdinFd >= 0)
        {
            close(m_stdinFd);
            m_stdinFd = -1;
        }
    }

    // True when the last stop had to kill the process.
    bool wasKilled() const { return m_killed; }

private:
    static int decode(int status)
    {
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        return -1;
    }

    void start(const std::string& binary, std::vector<std::string> args, int startTimeoutMs)
    {
        const auto has = [&](const char* flag)
        {
            for (const auto& a: args)
            {
                if (a == flag)
                    return true;
            }
            return false;
        };
        if (!has("--stream-port"))
            args.insert(args.end(), {"--stream-port", "0"});
        if (!has("--web-port"))
            args.insert(args.end(), {"--web-port", "0"});
        if (!has("--exit-with-stdin"))
            args.push_back("--exit-with-stdin");
        for (size_t i = 0; i + 1 < args.size(); ++i)
        {
            if (args[i] == "--listen")
                m_host = args[i + 1];
        }

        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (pipe2(in, O_CLOEXEC) != 0)
        {
            close(out[0]);
            close(out[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);

        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (auto& a: args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        if (rc != 0)
        {
            close(out[0]);
            close(in[1]);
            throw std::runtime_error("cannot start " + binary + ": " + strerror(rc));
        }
        m_pid = pid;
        m_stdinFd = in[1];

        std::string line;
        const bool gotLine = readLine(out[0], startTimeoutMs, &line);
        close(out[0]);
        if (gotLine)
        {
            const auto ports = nlohmann::json::parse(line, nullptr, false);
            if (ports.is_object() && ports.contains("streamPort") && ports.contains("webPort")
                && ports["streamPort"].is_number_unsigned() && ports["webPort"].is_number_unsigned())
            {
                m_streamPort = ports["streamPort"].get<uint16_t>();
                m_webPort = ports["webPort"].get<uint16_t>();
                return;
            }
        }
        const int status = stop(2000);
        throw std::runtime_error("ai_server_sim did not start (first line \"" + line
            + "\", exit status " + std::to_string(status) + ")");
    }

    static bool readLine(int fd, int timeoutMs, std::string* line)
    {
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            char c = 0;
            const ssize_t got = read(fd, &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            if (c == '\n')
                return true;
            if (line->size() > 4096)
                return false;
            *line += c;
        }
    }

    pid_t m_pid = -1;
    int m_stdinFd = -1;
    int m_exitStatus = -1;
    bool m_killed = false;
    uint16_t m_streamPort = 0;
    uint16_t m_webPort = 0;
    std::string m_host = "127.0.0.1";
};

} // namespace test_support
