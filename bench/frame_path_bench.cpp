// The frame path as whole processes: vms_host loads the built plug-in, feeds N cameras with
// compressed frames at a steady rate, and the plug-in streams them over loopback to ai_server_sim.
// Beside it, in the same run, a plain asio writer sends the same framed bytes at the same rate
// over N loopback connections to a plain reader: the floor, what sending these bytes costs at
// the least.
//
//     frame_path_bench [--host PATH] [--sim PATH] [--plugin PATH] [--cameras 1,16,64]
//                      [--seconds 10] [--fps 25] [--size 50000] [--settle-ms 3000]
//                      [--drain-ms 1000] [--keep]
//
// Programs not named are looked up beside this binary (the build folder). For each camera count:
//
//   1. idle run: the host with N agents whose channels are open, sleeping for as long as the
//      frames would take (its CPU time is the cost of setup, idle agents and teardown);
//   2. frame run: the same scenario, with the frames pushed instead of the sleep;
//   3. the floor: the in-process writer, same frames, same rate, same number of connections.
//
// Reported per camera count:
//   - frames pushed (N x fps x seconds) and frames delivered (video frames the sim received);
//   - MB/s: bytes the sim received over the seconds of pushing;
//   - host CPU s/frame: (CPU of the frame run - CPU of the idle run) / frames delivered, both
//     from wait4 of the host process (user + system);
//   - floor CPU s/frame: CPU of the writer thread / frames written. The writer does per frame
//     what any sender in the VMS's place must do: it makes the frame's data (the host's pattern,
//     so the host's own share of the work is in both figures), copies it into the framed block
//     and writes the block;
//   - ratio of the two;
//   - peak RSS per agent: (ru_maxrss of the frame run - ru_maxrss of a host run without agents)
//     / N. It includes the host's pusher threads and its packets in flight.
//
// Targets (reported, never enforced; the exit status is 0 whenever the runs could be made):
// ratio at most 1.5, no frame lost while the sim keeps up, peak RSS per agent under 5 MiB plus
// what the agent's queue holds.
//
// Every socket is on 127.0.0.1; every wait is bounded.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "stream/frame_format.h"

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options
{
    std::string host;
    std::string sim;
    std::string plugin;
    std::vector<int> cameras = {1, 16, 64};
    int seconds = 10;
    int fps = 25;
    int size = 50000;
    int settleMs = 3000;
    int drainMs = 1000;
    bool keep = false;
};

//-------------------------------------------------------------------------------------------------
// Files and processes

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

bool isExecutable(const std::string& path)
{
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

bool isFile(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string absolutePath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string result = resolved;
    free(resolved);
    return result;
}

std::string selfDir()
{
    std::vector<char> buffer(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer.data(), (size_t) n);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

/** A scratch folder for scenarios, outputs and logs; removed at the end unless kept. */
class ScratchDir
{
public:
    ScratchDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/frame_path_bench.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()))
            m_path = absolutePath(buffer.data());
    }
    ~ScratchDir()
    {
        if (!m_keep && !m_path.empty())
            removeTree(m_path);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    void keep() { m_keep = true; }

private:
    static void removeTree(const std::string& path)
    {
        // Only files of our own, one level deep.
        if (DIR* dir = opendir(path.c_str()))
        {
            while (const dirent* entry = readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    unlink((path + "/" + name).c_str());
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    std::string m_path;
    bool m_keep = false;
};

struct Exit
{
    bool ran = false; //< the process was started and reaped
    bool killed = false; //< it outlived its time and was killed
    int status = -1; //< exit code, or 128 + signal
    double cpuS = 0; //< user + system of the process itself
    long maxRssKb = 0;
};

/** A child process whose standard output and error go to files; reaped with wait4. */
class Child
{
public:
    /** withStdinPipe: the child's standard input is a pipe that ends when we close it or die. */
    Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& errPath, const std::string& workDir, bool withStdinPipe)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1};
        if (withStdinPipe && pipe2(in, O_CLOEXEC) == 0)
        {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        else
        {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(),
            O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!workDir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

        std::vector<char*> args;
        for (const auto& a: argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // We ignore SIGPIPE; the child must start with the dispositions and mask it would have
        // had from a shell, or it would be measured in a state it never runs in.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigaddset(&signals, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int rc =
            posix_spawn(&m_pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0)
            close(in[0]);
        m_stdin = in[1];
        if (rc != 0)
        {
            m_pid = -1;
            m_error = "cannot start " + argv[0] + ": " + std::strerror(rc);
            closeStdin();
        }
    }

    ~Child()
    {
        if (m_pid > 0)
            stop(0);
        closeStdin();
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return m_pid > 0 || m_exit.ran; }
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_pid; }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        reap(WNOHANG);
        return m_pid > 0;
    }

    /** Waits for the child to end; kills it at the time limit. */
    Exit wait(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running())
        {
            if (Clock::now() >= deadline)
            {
                kill(m_pid, SIGKILL);
                m_exit.killed = true;
                reap(0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_exit;
    }

    /** SIGTERM and a bounded wait, then SIGKILL; graceMs 0 kills at once. */
    Exit stop(int graceMs = 3000)
    {
        closeStdin();
        if (m_pid > 0)
        {
            if (graceMs > 0)
            {
                kill(m_pid, SIGTERM);
                return wait(graceMs);
            }
            kill(m_pid, SIGKILL);
            reap(0);
        }
        return m_exit;
    }

private:
    void closeStdin()
    {
        if (m_stdin >= 0)
        {
            close(m_stdin);
            m_stdin = -1;
        }
    }

    void reap(int flags)
    {
        int status = 0;
        struct rusage usage{};
        pid_t r;
        do
            r = wait4(m_pid, &status, flags, &usage);
        while (r < 0 && errno == EINTR);
        if (r == 0)
            return;
        m_pid = -1;
        if (r < 0)
            return;
        m_exit.ran = true;
        m_exit.status = WIFEXITED(status) ? WEXITSTATUS(status)
            : WIFSIGNALED(status)          ? 128 + WTERMSIG(status)
                                           : -1;
        m_exit.cpuS = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6
            + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        m_exit.maxRssKb = usage.ru_maxrss;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_error;
    Exit m_exit;
};

//-------------------------------------------------------------------------------------------------
// The simulated AI server and its control API

size_t appendBody(char* data, size_t size, size_t count, void* target)
{
    auto* body = static_cast<std::string*>(target);
    if (body->size() > 64 * 1024 * 1024)
        return 0; //< far beyond any state document: give up rather than grow without end
    body->append(data, size * count);
    return size * count;
}

std::optional<json> httpGetJson(int port, const std::string& path, int timeoutMs = 5000)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::nullopt;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long) timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || status != 200)
        return std::nullopt;
    json parsed = json::parse(body, nullptr, /*allow_exceptions*/ false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

/** What the sim's stream side received, summed over live and closed connections. */
struct StreamCounts
{
    bool ok = false;
    uint64_t videoFrames = 0;
    uint64_t bytesIn = 0;
    int openChannels = 0; //< live connections whose channel is open
    int connections = 0; //< live and closed
    uint64_t invalidFrames = 0;
};

uint64_t unsignedOf(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

StreamCounts streamCounts(int webPort)
{
    StreamCounts counts;
    const auto state = httpGetJson(webPort, "/_sim/state");
    if (!state || !state->contains("stream") || !(*state)["stream"].is_object())
        return counts;
    const json& stream = (*state)["stream"];
    for (const char* list: {"connections", "closedConnections"})
    {
        const auto it = stream.find(list);
        if (it == stream.end() || !it->is_array())
            continue;
        for (const auto& c: *it)
        {
            if (!c.is_object())
                continue;
            ++counts.connections;
            counts.videoFrames += unsignedOf(c, "videoFrames");
            counts.bytesIn += unsignedOf(c, "bytesIn");
            if (std::strcmp(list, "connections") == 0 && c.value("channelOpen", false) == true)
                ++counts.openChannels;
        }
    }
    if (const auto fc = stream.find("frameCounts"); fc != stream.end() && fc->is_object())
        counts.invalidFrames = unsignedOf(*fc, "invalid");
    counts.ok = true;
    return counts;
}

/** A running sim: its process and the ports of its first output line. */
class Sim
{
public:
    Sim(const std::string& binary, const ScratchDir& dir, const std::string& tag):
        m_outPath(dir.file("sim_" + tag + ".out")),
        m_child({binary, "--stream-port", "0", "--web-port", "0", "--exit-with-stdin"},
            m_outPath, dir.file("sim_" + tag + ".err"), "", /*withStdinPipe*/ true)
    {
        if (!m_child.started())
        {
            m_error = m_child.error();
            return;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && m_child.running())
        {
            const std::string text = readFile(m_outPath);
            const auto eol = text.find('\n');
            if (eol != std::string::npos)
            {
                const json ports = json::parse(text.substr(0, eol), nullptr, false);
                if (ports.is_object() && ports.value("streamPort", 0) > 0
                    && ports.value("webPort", 0) > 0)
                {
                    m_streamPort = ports["streamPort"];
                    m_webPort = ports["webPort"];
                    return;
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_error = "ai_server_sim did not come up (first output: \"" + readFile(m_outPath) + "\")";
        m_child.stop(0);
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    int streamPort() const { return m_streamPort; }
    int webPort() const { return m_webPort; }
    Exit stop() { return m_child.stop(); }

private:
    std::string m_outPath;
    Child m_child;
    std::string m_error;
    int m_streamPort = 0;
    int m_webPort = 0;
};

//-------------------------------------------------------------------------------------------------
// Host runs

std::string deviceId(int i)
{
    char text[32];
    snprintf(text, sizeof(text), "bench-cam-%02d", i + 1);
    return text;
}

enum class Phase
{
    noAgents, //< engine only: the memory baseline
    idle, //< agents with open channels, sleeping for the time the frames would take
    frames, //< agents fed with frames
};

std::string scenario(const Options& o, int cameras, int streamPort, Phase phase)
{
    json steps = json::array();
    steps.push_back({{"op", "engine"}});
    json values = {{"Server1.Address", "127.0.0.1"}, {"Server1.Port", std::to_string(streamPort)}};
    for (int n = 2; n <= 4; ++n)
        values["Server" + std::to_string(n) + ".Address"] = "0.0.0.0"; //< unused slots
    steps.push_back({{"op", "engineSettings"}, {"engine", 0}, {"values", values}});
    if (phase == Phase::noAgents)
    {
        steps.push_back({{"op", "sleep"}, {"ms", 200}});
        return json{{"steps", steps}}.dump(1);
    }

    json ids = json::array();
    for (int i = 0; i < cameras; ++i)
    {
        const std::string id = deviceId(i);
        ids.push_back(id);
        steps.push_back({{"op", "agent"}, {"engine", 0},
            {"device", {{"id", id}, {"name", "Bench camera " + std::to_string(i + 1)},
                {"vendor", "bench"}, {"model", "bench"}, {"firmware", "1.0"},
                {"url", "rtsp://127.0.0.1/" + id}}}});
    }
    for (const auto& id: ids)
        steps.push_back({{"op", "agentSettings"}, {"deviceId", id}});
    // The channels open in the meantime; frames before that would be dropped by design.
    steps.push_back({{"op", "sleep"}, {"ms", o.settleMs}});
    if (phase == Phase::frames)
    {
        steps.push_back({{"op", "frames"}, {"deviceIds", ids}, {"count", o.fps * o.seconds},
            {"fps", o.fps}, {"size", o.size}, {"realtime", true}});
    }
    else
    {
        steps.push_back({{"op", "sleep"}, {"ms", o.seconds * 1000}});
    }
    // Let what is still queued go out before the agents are released.
    steps.push_back({{"op", "sleep"}, {"ms", o.drainMs}});
    return json{{"steps", steps}}.dump(1);
}

struct HostRun
{
    std::string error; //< why there is no figure
    Exit exit;
    StreamCounts received;
    int openWhenFramesBegan = -1; //< channels open at the first frame the sim saw (-1: none seen)
    int maxOpen = 0;
    std::string stderrTail;
    std::vector<std::string> refusedLines; //< the host's "video packets refused" reports
};

std::string tail(const std::string& text, size_t lines)
{
    size_t pos = text.size();
    size_t seen = 0;
    while (pos > 0 && seen <= lines)
    {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos)
        {
            pos = 0;
            break;
        }
        ++seen;
    }
    return text.substr(pos);
}

HostRun runHost(const Options& o, const ScratchDir& dir, int cameras, Phase phase)
{
    HostRun run;
    const std::string tag = std::to_string(cameras)
        + (phase == Phase::frames ? "_frames" : phase == Phase::idle ? "_idle" : "_none");
    Sim sim(o.sim, dir, tag);
    if (!sim.ok())
    {
        run.error = sim.error();
        return run;
    }
    const std::string scenarioPath = dir.file("scenario_" + tag + ".json");
    const std::string outPath = dir.file("host_" + tag + ".jsonl");
    const std::string errPath = dir.file("host_" + tag + ".err");
    if (!writeFile(scenarioPath, scenario(o, cameras, sim.streamPort(), phase)))
    {
        run.error = "cannot write " + scenarioPath;
        return run;
    }

    // The scratch folder is the working directory, so that no ini or credentials file of the
    // caller's folder changes what is measured.
    Child host({o.host, "--plugin", o.plugin, "--scenario", scenarioPath, "--out", outPath},
        dir.file("host_" + tag + ".stdout"), errPath, dir.path(), /*withStdinPipe*/ false);
    if (!host.started())
    {
        run.error = host.error();
        return run;
    }
    const int limitMs = o.settleMs + o.seconds * 1000 + o.drainMs + 60000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (host.running() && Clock::now() < deadline)
    {
        const StreamCounts now = streamCounts(sim.webPort());
        if (now.ok)
        {
            run.maxOpen = std::max(run.maxOpen, now.openChannels);
            if (run.openWhenFramesBegan < 0 && now.videoFrames > 0)
                run.openWhenFramesBegan = now.openChannels;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.exit = host.wait(std::max<int64_t>(0,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    // Whatever was sent has arrived by now or is lost: the host has closed its sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.received = streamCounts(sim.webPort());
    sim.stop();

    const std::string err = readFile(errPath);
    run.stderrTail = tail(err, 5);
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("video packets refused") != std::string::npos)
            run.refusedLines.push_back(line);
    }
    if (!run.exit.ran)
        run.error = "vms_host could not be reaped";
    else if (run.exit.killed)
        run.error = "vms_host outlived its time limit and was killed";
    else if (run.exit.status != 0)
        run.error = "vms_host ended with status " + std::to_string(run.exit.status);
    return run;
}

//-------------------------------------------------------------------------------------------------
// The floor: a plain asio writer over loopback

struct FloorResult
{
    std::string error;
    uint64_t framesWritten = 0;
    uint64_t bytesRead = 0;
    double writerCpuS = 0;
};

double threadCpuS()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

using Item = std::unique_ptr<CTransferItem, TransferItemDeleter>;

/** One camera of the floor: frames made on its timer, written one after the other. */
struct FloorCamera
{
    explicit FloorCamera(asio::io_context& io): socket(io), timer(io) {}

    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::deque<Item> queue;
    bool writing = false;
    bool made = false; //< every frame was made
    int next = 0;
};

class FloorWriter
{
public:
    FloorWriter(asio::io_context& io, const Options& o, int cameras):
        m_o(o), m_period(std::chrono::microseconds(1000000 / o.fps))
    {
        for (int i = 0; i < cameras; ++i)
            m_cameras.push_back(std::make_unique<FloorCamera>(io));
    }

    bool connect(const asio::ip::tcp::endpoint& to, std::string* error)
    {
        for (auto& c: m_cameras)
        {
            asio::error_code ec;
            c->socket.connect(to, ec);
            if (ec)
            {
                *error = "floor connect: " + ec.message();
                return false;
            }
        }
        return true;
    }

    void start()
    {
        m_begin = Clock::now();
        m_startUs = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        for (auto& c: m_cameras)
            schedule(*c);
    }

    uint64_t written() const { return m_written; }

private:
    void schedule(FloorCamera& c)
    {
        c.timer.expires_at(m_begin + c.next * m_period);
        c.timer.async_wait(
            [this, &c](const asio::error_code& ec)
            {
                if (!ec)
                    makeFrame(c);
            });
    }

    void makeFrame(FloorCamera& c)
    {
        // The camera's data as the host makes it, then framed into one block, as a sender must.
        const int i = c.next;
        std::vector<char> data((size_t) m_o.size);
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = (char) ((i + j) & 0xFF);
        Item item(makeVideoFrameItem("H264", 1920, 1080, m_o.size, i == 0 ? 1u : 0u,
            m_startUs + (int64_t) i * 1000000 / m_o.fps, data.data()));
        if (item)
            c.queue.push_back(std::move(item));
        if (!c.writing)
            writeNext(c);
        if (++c.next < m_o.fps * m_o.seconds)
            schedule(c);
        else
            c.made = true;
        finishIfDone(c);
    }

    void writeNext(FloorCamera& c)
    {
        if (c.queue.empty())
            return;
        c.writing = true;
        const CTransferItem* item = c.queue.front().get();
        asio::async_write(c.socket, asio::buffer(item, item->wireSize()),
            [this, &c](const asio::error_code& ec, size_t)
            {
                c.writing = false;
                c.queue.pop_front();
                if (ec)
                {
                    c.queue.clear();
                    c.made = true;
                    finishIfDone(c);
                    return;
                }
                ++m_written;
                writeNext(c);
                finishIfDone(c);
            });
    }

    void finishIfDone(FloorCamera& c)
    {
        if (c.made && !c.writing && c.queue.empty() && c.socket.is_open())
        {
            asio::error_code ec;
            c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            c.socket.close(ec);
        }
    }

    const Options& m_o;
    const std::chrono::microseconds m_period;
    std::vector<std::unique_ptr<FloorCamera>> m_cameras;
    Clock::time_point m_begin;
    int64_t m_startUs = 0;
    uint64_t m_written = 0;
};

/** Accepts the writer's connections and reads everything until each one ends. */
class FloorReader
{
public:
    FloorReader(asio::io_context& io, int connections):
        m_acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        m_left(connections)
    {
        accept();
    }

    asio::ip::tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }
    uint64_t bytes() const { return m_bytes; }
    void close()
    {
        asio::error_code ec;
        m_acceptor.close(ec);
        for (auto& s: m_sessions)
            s->socket.close(ec);
    }

private:
    struct Session
    {
        explicit Session(asio::ip::tcp::socket s): socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        std::vector<char> buffer = std::vector<char>(256 * 1024);
    };

    void accept()
    {
        m_acceptor.async_accept(
            [this](const asio::error_code& ec, asio::ip::tcp::socket socket)
            {
                if (ec)
                    return;
                m_sessions.push_back(std::make_unique<Session>(std::move(socket)));
                read(*m_sessions.back());
                if (--m_left > 0)
                    accept();
                else
                {
                    asio::error_code ignored;
                    m_acceptor.close(ignored);
                }
            });
    }

    void read(Session& s)
    {
        s.socket.async_read_some(asio::buffer(s.buffer),
            [this, &s](const asio::error_code& ec, size_t n)
            {
                m_bytes += n;
                if (!ec)
                    read(s);
            });
    }

    asio::ip::tcp::acceptor m_acceptor;
    int m_left;
    std::vector<std::unique_ptr<Session>> m_sessions;
    uint64_t m_bytes = 0;
};

FloorResult runFloor(const Options& o, int cameras)
{
    FloorResult result;
    try
    {
        asio::io_context readIo;
        FloorReader reader(readIo, cameras);
        auto readWork = asio::make_work_guard(readIo);
        std::thread readThread([&] { readIo.run(); });

        asio::io_context writeIo;
        FloorWriter writer(writeIo, o, cameras);
        std::string error;
        if (!writer.connect(reader.endpoint(), &error))
            result.error = error;

        std::atomic<double> cpu{0};
        if (result.error.empty())
        {
            // The writer's thread does nothing else: its CPU time is the cost of the frames.
            std::thread writeThread(
                [&]
                {
                    const double before = threadCpuS();
                    writer.start();
                    writeIo.run_for(std::chrono::seconds(o.seconds + 60));
                    cpu = threadCpuS() - before;
                });
            writeThread.join();
        }
        result.framesWritten = writer.written();
        result.writerCpuS = cpu;

        // Bounded: the reader sees every connection end, or gives up.
        readWork.reset();
        const size_t wire = sizeof(FrameHeader) + sizeof(VideoFrameHeader) + (size_t) o.size;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (reader.bytes() < result.framesWritten * wire && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asio::post(readIo, [&] { reader.close(); });
        readThread.join();
        result.bytesRead = reader.bytes();
    }
    catch (const std::exception& e)
    {
        result.error = std::string("floor: ") + e.what();
    }
    return result;
}

//-------------------------------------------------------------------------------------------------
// Command line and report

const char* kUsage =
    "usage: frame_path_bench [--host PATH] [--sim PATH] [--plugin PATH] [--cameras 1,16,64]\n"
    "                        [--seconds 10] [--fps 25] [--size 50000] [--settle-ms 3000]\n"
    "                        [--drain-ms 1000] [--keep]\n"
    "Programs not named are looked up beside this binary. --keep leaves the scenarios, outputs\n"
    "and logs in the scratch folder, whose path is printed.\n";

bool parseInt(const std::string& text, int minValue, int maxValue, int* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < minValue || v > maxValue)
        return false;
    *out = (int) v;
    return true;
}

bool parseArgs(int argc, char** argv, Options* o, std::string* error)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--keep")
        {
            o->keep = true;
            continue;
        }
        if (a == "--help" || a == "-h")
        {
            *error = "";
            return false;
        }
        if (i + 1 >= argc)
        {
            *error = a + " needs a value";
            return false;
        }
        const std::string v = argv[++i];
        bool ok = true;
        if (a == "--host")
            o->host = v;
        else if (a == "--sim")
            o->sim = v;
        else if (a == "--plugin")
            o->plugin = v;
        else if (a == "--seconds")
            ok = parseInt(v, 1, 3600, &o->seconds);
        else if (a == "--fps")
            ok = parseInt(v, 1, 1000, &o->fps);
        else if (a == "--size")
            ok = parseInt(v, 0, 4 * 1024 * 1024 - 56, &o->size);
        else if (a == "--settle-ms")
            ok = parseInt(v, 0, 600000, &o->settleMs);
        else if (a == "--drain-ms")
            ok = parseInt(v, 0, 600000, &o->drainMs);
        else if (a == "--cameras")
        {
            o->cameras.clear();
            std::istringstream list(v);
            for (std::string item; std::getline(list, item, ',');)
            {
                int n = 0;
                if (!parseInt(item, 1, 256, &n))
                {
                    ok = false;
                    break;
                }
                o->cameras.push_back(n);
            }
            ok = ok && !o->cameras.empty();
        }
        else
        {
            *error = "unknown option " + a;
            return false;
        }
        if (!ok)
        {
            *error = "bad value for " + a + ": " + v;
            return false;
        }
    }
    const std::string dir = selfDir();
    if (o->host.empty())
        o->host = dir + "/vms_host";
    if (o->sim.empty())
        o->sim = dir + "/ai_server_sim";
    if (o->plugin.empty())
        o->plugin = dir + "/libvideo_analytics_plugin.so";
    // The host runs in a scratch folder of its own: every path it is given must be absolute.
    for (std::string* path: {&o->host, &o->sim, &o->plugin})
        *path = absolutePath(*path);
    if (!isExecutable(o->host))
        *error = "no vms_host at " + o->host;
    else if (!isExecutable(o->sim))
        *error = "no ai_server_sim at " + o->sim;
    else if (!isFile(o->plugin))
        *error = "no plug-in library at " + o->plugin;
    return error->empty();
}

struct Row
{
    int cameras = 0;
    uint64_t pushed = 0;
    HostRun idle;
    HostRun frames;
    FloorResult floor;
    long baselineRssKb = 0;
};

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

std::string sci(double v)
{
    char text[64];
    snprintf(text, sizeof(text), "%.2e", v);
    return text;
}

void printReport(const Options& o, const std::vector<Row>& rows)
{
    const double mib = 1024.0 * 1024.0;
    printf("\nframe path: %d fps, %d-byte frames, %d s per run, settle %d ms\n\n", o.fps, o.size,
        o.seconds, o.settleMs);
    printf("%7s %9s %10s %8s %15s %16s %7s %15s\n", "cameras", "pushed", "delivered", "MB/s",
        "host CPU s/fr", "floor CPU s/fr", "ratio", "peak RSS/agent");
    for (const Row& r: rows)
    {
        const uint64_t delivered = r.frames.received.videoFrames;
        const double mbps = r.frames.received.bytesIn / 1e6 / o.seconds;
        const bool hostOk = r.frames.error.empty() && r.idle.error.empty() && delivered > 0;
        const double hostCpu =
            hostOk ? std::max(0.0, r.frames.exit.cpuS - r.idle.exit.cpuS) / delivered : 0;
        const bool floorOk = r.floor.error.empty() && r.floor.framesWritten > 0;
        const double floorCpu = floorOk ? r.floor.writerCpuS / r.floor.framesWritten : 0;
        const bool rssOk = r.frames.exit.ran && r.baselineRssKb > 0;
        const double rssPerAgent = rssOk
            ? (double) (r.frames.exit.maxRssKb - r.baselineRssKb) * 1024.0 / r.cameras / mib
            : 0;
        printf("%7d %9llu %10llu %8s %15s %16s %7s %15s\n", r.cameras,
            (unsigned long long) r.pushed, (unsigned long long) delivered,
            fixed(mbps, 2).c_str(), hostOk ? sci(hostCpu).c_str() : "n/a",
            floorOk ? sci(floorCpu).c_str() : "n/a",
            hostOk && floorOk && floorCpu > 0 ? fixed(hostCpu / floorCpu, 2).c_str() : "n/a",
            rssOk ? (fixed(rssPerAgent, 2) + " MiB").c_str() : "n/a");
    }

    printf("\ndetails\n");
    for (const Row& r: rows)
    {
        const uint64_t delivered = r.frames.received.videoFrames;
        printf("  %d camera(s):\n", r.cameras);
        printf("    host CPU: frame run %.3f s, idle run %.3f s; peak RSS: frame run %.1f MiB,"
            " idle run %.1f MiB, no agents %.1f MiB\n",
            r.frames.exit.cpuS, r.idle.exit.cpuS, r.frames.exit.maxRssKb / 1024.0,
            r.idle.exit.maxRssKb / 1024.0, r.baselineRssKb / 1024.0);
        printf("    sim: %d connection(s), %d of %d channel(s) open at most, %s when frames"
            " began; %llu video frames, %llu bytes, %llu invalid frames\n",
            r.frames.received.connections, r.frames.maxOpen, r.cameras,
            r.frames.openWhenFramesBegan < 0
                ? "none seen"
                : (std::to_string(r.frames.openWhenFramesBegan) + " open").c_str(),
            (unsigned long long) delivered, (unsigned long long) r.frames.received.bytesIn,
            (unsigned long long) r.frames.received.invalidFrames);
        printf("    floor: %llu frames written, %llu bytes read, writer CPU %.3f s\n",
            (unsigned long long) r.floor.framesWritten, (unsigned long long) r.floor.bytesRead,
            r.floor.writerCpuS);
        for (const auto* run: {&r.idle, &r.frames})
        {
            if (!run->error.empty())
            {
                printf("    %s run: %s; last lines of its standard error:\n%s\n",
                    run == &r.idle ? "idle" : "frame", run->error.c_str(),
                    run->stderrTail.c_str());
            }
        }
        if (!r.floor.error.empty())
            printf("    floor: %s\n", r.floor.error.c_str());
        for (const auto& line: r.frames.refusedLines)
            printf("    host: %s\n", line.c_str());
        if (delivered == 0)
        {
            printf("    NO FRAMES DELIVERED: the plug-in sent no video frame to the sim (%s);"
                " the host CPU per frame cannot be given\n",
                r.frames.maxOpen == 0 ? "no channel was ever open: the agent is not ready, or"
                    " the settle time is too short" : "channels opened, but no frame came");
        }
        else if (delivered < r.pushed)
        {
            printf("    LOST: %llu of %llu frames did not arrive%s\n",
                (unsigned long long) (r.pushed - delivered), (unsigned long long) r.pushed,
                r.frames.openWhenFramesBegan >= 0 && r.frames.openWhenFramesBegan < r.cameras
                    ? " (not every channel was open when frames began: raise --settle-ms)"
                    : "");
        }
    }
    printf("\ntargets (reported, not enforced): ratio <= 1.5; delivered == pushed; peak RSS per"
        " agent < 5 MiB + its queue (%d-byte frames)\n", o.size);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    std::string error;
    if (!parseArgs(argc, argv, &o, &error))
    {
        if (!error.empty())
            fprintf(stderr, "frame_path_bench: %s\n", error.c_str());
        fputs(kUsage, error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
    }
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    ScratchDir dir;
    if (!dir.ok())
    {
        fprintf(stderr, "frame_path_bench: cannot create a scratch folder\n");
        return 1;
    }
    if (o.keep)
    {
        dir.keep();
        printf("scratch folder: %s\n", dir.path().c_str());
    }

    const HostRun none = runHost(o, dir, 0, Phase::noAgents);
    if (!none.error.empty())
        fprintf(stderr, "frame_path_bench: host without agents: %s\n", none.error.c_str());

    std::vector<Row> rows;
    for (const int cameras: o.cameras)
    {
        fprintf(stderr, "frame_path_bench: %d camera(s): idle run, frame run, floor\n", cameras);
        Row row;
        row.cameras = cameras;
        row.pushed = (uint64_t) cameras * o.fps * o.seconds;
        row.baselineRssKb = none.exit.ran ? none.exit.maxRssKb : 0;
        row.idle = runHost(o, dir, cameras, Phase::idle);
        row.frames = runHost(o, dir, cameras, Phase::frames);
        row.floor = runFloor(o, cameras);
        rows.push_back(std::move(row));
    }
    printReport(o, rows);
    curl_global_cleanup();
    return 0;
}
