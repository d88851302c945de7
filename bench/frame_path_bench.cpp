// What the plug-in itself costs on the frame path, against the least that sending the same bytes
// costs. vms_host loads the built plug-in and feeds N cameras with compressed frames at a steady
// rate; the plug-in streams them over loopback to ai_server_sim. Beside it, in the same run, the
// floor: N plain writers send the same framed bytes at the same rate to an ai_server_sim of the
// same kind.
//
//     frame_path_bench [--host PATH] [--sim PATH] [--plugin PATH] [--cameras 1,16,64]
//                      [--runs 5] [--seconds 10] [--fps 25] [--size 50000]
//                      [--settle-ms 3000] [--drain-ms 1000] [--keep]
//
// Programs not named are looked up beside this binary (the build folder). Each run makes, for
// each camera count in turn, one plug-in run and a run of each floor (the plug-in first in odd
// runs and last in even ones, so that a drift of the machine's load weighs on all alike).
//
// What is counted, in CPU time (user + system), never wall time:
//   - plug-in: from the VMS's call into the plug-in until the bytes are in the socket. The CPU
//     of the host's feeder threads inside pushDataPacket (taken by the host around each call,
//     VMS_HOST_PUSH_CPU=1, the clock's own reading cost taken off), plus the CPU of the plug-in's
//     communication threads ("va-comm", which write the sockets) from the first packet until
//     the queues have drained, read from /proc/<pid>/task/<tid>/schedstat. The making and
//     releasing of the packets is the host's work and is left out.
//   - floor: per camera one thread that sleeps until the frame's time and writes the frame's
//     24 + 56 + size bytes to a blocking loopback socket; its thread CPU, less the making of the
//     bytes (measured around it and taken off). A sender cannot do less: one wake-up and one
//     write per frame.
//   - hand-off floor: per camera a feeder thread that hands each frame (in memory of its own,
//     as the VMS's packet is) to a writer thread with an asio event loop, which writes it and
//     lets the memory go; the feeder's CPU inside the hand-off plus the writer's CPU. This is
//     the least the plug-in's shape costs: the VMS calls from a thread per camera, and one
//     communication thread per camera writes the socket, so each frame wakes a second thread.
// All divide by the frames that ai_server_sim received (each floor has one of its own).
//
// Reported per camera count: the median over the runs and the spread (least .. most) of the
// plug-in's and the floors' CPU per frame and of the plug-in's ratio to each; the frames lost
// (pushed but not received, summed over the runs); the peak RSS per agent: (peak RSS of the host
// in the plug-in run - that of a host run without agents) / N, read from VmHWM while the host
// runs; it includes the host's own pusher threads and packets in flight.
//
// Targets (reported, never enforced; the exit status is 0 whenever the runs could be made):
// ratio to the floor at most 1.3 at each camera count, no frame lost, peak RSS per agent at most
// 1 MiB.
//
// Every socket is on 127.0.0.1; every wait is bounded.

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <fstream>
#include <iostream>
#include <map>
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
    int runs = 5;
    int seconds = 10;
    int fps = 25;
    int size = 50000;
    int settleMs = 3000;
    int drainMs = 1000;
    bool keep = false;
};

/** How often the plug-in's threads and the host's output are looked at during a run. */
constexpr std::chrono::milliseconds kPollPeriod{20};
/**
 * After the last packet, how long until the communication threads' CPU is read for the end of
 * the window: far longer than a queue of a few frames takes to drain on loopback, far shorter
 * than the drain time, so that the threads are still there and their teardown is not counted.
 */
constexpr std::chrono::milliseconds kDrainSampleDelay{400};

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
    /** extraEnv: NAME=VALUE entries added to our own environment for the child. */
    Child(const std::vector<std::string>& argv, const std::string& outPath,
        const std::string& errPath, const std::string& workDir, bool withStdinPipe,
        const std::vector<std::string>& extraEnv = {})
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
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        for (const auto& e: extraEnv)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const int rc =
            posix_spawn(&m_pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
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
// CPU time of threads

int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (int64_t) t.tv_sec * 1000000000 + t.tv_nsec;
}

/** What one reading of the thread's CPU clock adds to a window measured with it (the least). */
int64_t emptyCpuWindowNs()
{
    int64_t least = INT64_MAX;
    for (int i = 0; i < 64; ++i)
    {
        const int64_t before = threadCpuNs();
        least = std::min(least, threadCpuNs() - before);
    }
    return least;
}

struct ThreadCpu
{
    std::string name;
    uint64_t ns = 0;
};

/**
 * CPU time of every thread of a process, by thread id: from schedstat (nanoseconds), else from
 * stat (user + system in clock ticks). A thread that ends while it is read is left out.
 */
std::map<pid_t, ThreadCpu> sampleThreads(pid_t pid)
{
    std::map<pid_t, ThreadCpu> threads;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (!dir)
        return threads;
    static const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    while (const dirent* entry = readdir(dir))
    {
        const pid_t tid = (pid_t) std::atol(entry->d_name);
        if (tid <= 0)
            continue;
        const std::string base = taskDir + "/" + entry->d_name;
        ThreadCpu cpu;
        cpu.name = readFile(base + "/comm");
        while (!cpu.name.empty() && (cpu.name.back() == '\n' || cpu.name.back() == '\r'))
            cpu.name.pop_back();
        if (cpu.name.empty())
            continue;
        unsigned long long runNs = 0;
        const std::string schedstat = readFile(base + "/schedstat");
        if (!schedstat.empty() && sscanf(schedstat.c_str(), "%llu", &runNs) == 1 && runNs > 0)
        {
            cpu.ns = runNs;
        }
        else
        {
            // Fields 14 and 15 after the name, which is in parentheses and may hold anything.
            const std::string stat = readFile(base + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string field;
            unsigned long long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && fields >> field; ++i)
            {
                if (i == 14)
                    utime = std::strtoull(field.c_str(), nullptr, 10);
                if (i == 15)
                    stime = std::strtoull(field.c_str(), nullptr, 10);
            }
            cpu.ns = (utime + stime) * 1000000000ULL / (unsigned long long) ticksPerSecond;
        }
        threads[tid] = std::move(cpu);
    }
    closedir(dir);
    return threads;
}

/**
 * The peak resident memory of a running process (VmHWM), in KiB; 0 when it cannot be read. Not
 * wait4's ru_maxrss: a child started with posix_spawn shares our memory until it executes the
 * program, and its ru_maxrss then starts from our own peak.
 */
long peakRssKb(pid_t pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

/** The plug-in's communication threads write the sockets; the name is the plug-in's own. */
bool isCommThread(const ThreadCpu& t) { return t.name == "va-comm"; }
bool isOtherPluginThread(const ThreadCpu& t) { return t.name.rfind("va-", 0) == 0 && !isCommThread(t); }

/** CPU of the threads that pass the test, between two samples; threads new since are whole. */
template<typename Test>
uint64_t cpuBetween(const std::map<pid_t, ThreadCpu>& before,
    const std::map<pid_t, ThreadCpu>& after, Test test)
{
    uint64_t sum = 0;
    for (const auto& [tid, cpu]: after)
    {
        if (!test(cpu))
            continue;
        const auto it = before.find(tid);
        const uint64_t start = it != before.end() && it->second.name == cpu.name ? it->second.ns : 0;
        sum += cpu.ns >= start ? cpu.ns - start : 0;
    }
    return sum;
}

//-------------------------------------------------------------------------------------------------
// Plug-in runs

std::string deviceId(int i)
{
    char text[32];
    snprintf(text, sizeof(text), "bench-cam-%02d", i + 1);
    return text;
}

enum class Phase
{
    noAgents, //< engine only: the memory baseline
    frames, //< agents with open channels, fed with frames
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
        steps.push_back({{"op", "sleep"}, {"ms", 1000}}); //< long enough to read its peak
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
    steps.push_back({{"op", "frames"}, {"deviceIds", ids}, {"count", o.fps * o.seconds},
        {"fps", o.fps}, {"size", o.size}, {"realtime", true}});
    // What is still queued goes out, and the threads' CPU is read, before the agents go.
    steps.push_back({{"op", "sleep"}, {"ms", o.drainMs}});
    return json{{"steps", steps}}.dump(1);
}

struct HostRun
{
    std::string error; //< why there is no figure
    Exit exit;
    StreamCounts received;
    uint64_t packets = 0; //< pushed, from the pushCpu lines
    uint64_t refused = 0;
    double callCpuNs = 0; //< feeders inside the plug-in's calls, clock cost taken off
    double commCpuNs = 0; //< communication threads over the window
    double otherPluginCpuNs = 0; //< the plug-in's other threads over the window
    long peakRssKb = 0; //< the host's, read while it ran
    int openWhenFramesBegan = -1; //< channels open when the first packet went (-1: unknown)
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

/** Reads the complete lines that were added to a file since the last call. */
class LineTail
{
public:
    explicit LineTail(std::string path): m_path(std::move(path)) {}

    std::vector<json> next()
    {
        std::vector<json> lines;
        std::ifstream file(m_path, std::ios::binary);
        if (!file)
            return lines;
        file.seekg((std::streamoff) m_offset);
        std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t start = 0;
        for (size_t eol = chunk.find('\n'); eol != std::string::npos; eol = chunk.find('\n', start))
        {
            const json line = json::parse(chunk.substr(start, eol - start), nullptr, false);
            if (line.is_object())
                lines.push_back(line);
            start = eol + 1;
        }
        m_offset += start;
        return lines;
    }

private:
    std::string m_path;
    size_t m_offset = 0;
};

HostRun runHost(const Options& o, const ScratchDir& dir, int cameras, Phase phase,
    const std::string& tag)
{
    HostRun run;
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
        dir.file("host_" + tag + ".stdout"), errPath, dir.path(), /*withStdinPipe*/ false,
        {"VMS_HOST_PUSH_CPU=1"});
    if (!host.started())
    {
        run.error = host.error();
        return run;
    }

    // Window of the communication threads: from the last sample before the first packet (the
    // threads only wait then) to a sample taken once every feeder is done and the queues have
    // drained. While the frames flow nothing is sampled, so the bench does not weigh on them.
    LineTail lines(outPath);
    std::map<pid_t, ThreadCpu> previous, windowStart, windowEnd;
    bool begun = false;
    bool ended = false;
    int feedersDone = 0;
    Clock::time_point lastFeederDone;
    int polls = 0;
    const int limitMs = o.settleMs + o.seconds * 1000 + o.drainMs + 60000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (host.running() && Clock::now() < deadline)
    {
        if (!begun)
            previous = sampleThreads(host.pid());
        if (begun && !ended && feedersDone == cameras
            && Clock::now() >= lastFeederDone + kDrainSampleDelay)
        {
            windowEnd = sampleThreads(host.pid());
            ended = true;
        }
        for (const json& line: lines.next())
        {
            const std::string kind = line.value("kind", "");
            if (kind == "pushBegin" && !begun)
            {
                begun = true;
                windowStart = previous;
            }
            else if (kind == "pushCpu")
            {
                const uint64_t packets = line.value("packets", (uint64_t) 0);
                run.packets += packets;
                run.refused += line.value("refused", (uint64_t) 0);
                run.callCpuNs += (double) line.value("callCpuNs", (int64_t) 0)
                    - (double) packets * (double) line.value("emptyWindowNs", (int64_t) 0);
                if (++feedersDone == cameras)
                    lastFeederDone = Clock::now();
            }
        }
        // VmHWM only grows: read often while the frames do not flow, now and then while they do.
        if (!(begun && !ended) || polls % 5 == 0)
            run.peakRssKb = std::max(run.peakRssKb, peakRssKb(host.pid()));
        if (polls++ % 25 == 0 && !(begun && !ended))
        {
            const StreamCounts now = streamCounts(sim.webPort());
            if (now.ok)
            {
                run.maxOpen = std::max(run.maxOpen, now.openChannels);
                if (begun && run.openWhenFramesBegan < 0)
                    run.openWhenFramesBegan = now.openChannels;
            }
        }
        std::this_thread::sleep_for(kPollPeriod);
    }
    run.exit = host.wait(std::max<int64_t>(0,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    // Whatever was sent has arrived by now or is lost: the host has closed its sockets.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.received = streamCounts(sim.webPort());
    sim.stop();

    const std::string err = readFile(errPath);
    run.stderrTail = tail(err, 5);
    std::istringstream errLines(err);
    for (std::string line; std::getline(errLines, line);)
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
    else if (phase == Phase::frames && (!begun || !ended))
        run.error = "the frame window was not seen whole (raise --drain-ms)";
    if (phase == Phase::frames && ended)
    {
        run.commCpuNs = (double) cpuBetween(windowStart, windowEnd, isCommThread);
        run.otherPluginCpuNs = (double) cpuBetween(windowStart, windowEnd, isOtherPluginThread);
    }
    return run;
}

//-------------------------------------------------------------------------------------------------
// The floor: plain blocking writers over loopback

struct FloorRun
{
    std::string error;
    uint64_t written = 0;
    double cpuNs = 0; //< the writers' CPU, the making of the bytes and the clock cost taken off
    StreamCounts received;
};

/** A blocking loopback connection whose sends and receives give up after a while. */
int connectLoopback(int port, std::string* error)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t) port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        *error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= (size_t) n;
    }
    return true;
}

bool recvAll(int fd, void* data, size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0)
    {
        const ssize_t n = recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= (size_t) n;
    }
    return true;
}

/** Opens the camera's channel as the plug-in does, so that the sim reads both alike. */
bool openChannel(int fd, int camera, std::string* error)
{
    const std::unique_ptr<CTransferItem, TransferItemDeleter> open(makeOpenCommand(
        "floor-cam-" + std::to_string(camera + 1), "Floor camera " + std::to_string(camera + 1)));
    if (!open || !sendAll(fd, open.get(), open->wireSize()))
    {
        *error = "the open command could not be sent";
        return false;
    }
    FrameHeader header;
    if (!recvAll(fd, &header, sizeof(header)) || !isValidFrameHeader(header)
        || header.type != kResultFrame || header.length > 65536)
    {
        *error = "no answer to the open command";
        return false;
    }
    std::string body((size_t) header.length, '\0');
    if (!recvAll(fd, body.data(), body.size()))
    {
        *error = "the answer to the open command was cut short";
        return false;
    }
    return true;
}

/** The frame's bytes as the host's packet and the plug-in's headers give them on the wire. */
void makeFrameBytes(const Options& o, int i, int64_t startUs, unsigned char* bytes)
{
    FrameHeader header;
    header.type = kVideoFrame;
    header.length = (int32_t) (sizeof(VideoFrameHeader) + (size_t) o.size);
    VideoFrameHeader video;
    std::memcpy(video.codec, "H264", 4);
    video.width = 1920;
    video.height = 1080;
    video.dataSize = o.size;
    video.flags = i == 0 ? 1u : 0u;
    video.timestampUs = startUs + (int64_t) i * 1000000 / o.fps;
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), &video, sizeof(video));
    unsigned char* data = bytes + sizeof(header) + sizeof(video);
    for (int j = 0; j < o.size; ++j)
        data[j] = (unsigned char) ((i + j) & 0xFF);
}

enum class FloorKind
{
    /** The writer wakes for each frame and writes it: what no sender can do with less. */
    plain,
    /**
     * A feeder thread per camera hands each frame to a writer thread of its own (an asio event
     * loop), which writes it and lets the frame's memory go: the least that the plug-in's shape
     * (the VMS's thread per camera handing frames to a communication thread per camera) costs.
     */
    handOff,
};

/** One camera of the plain floor; returns its CPU for the frames, the making taken off. */
double plainWriter(const Options& o, int fd, Clock::time_point begin, int64_t startUs,
    uint64_t* written)
{
    const int frames = o.fps * o.seconds;
    const auto period = std::chrono::microseconds(1000000 / o.fps);
    const int64_t emptyNs = emptyCpuWindowNs();
    std::vector<unsigned char> bytes(sizeof(FrameHeader) + sizeof(VideoFrameHeader) + (size_t) o.size);
    int64_t makingNs = 0;
    const int64_t cpuBefore = threadCpuNs();
    for (int i = 0; i < frames; ++i)
    {
        std::this_thread::sleep_until(begin + i * period);
        const int64_t makeBefore = threadCpuNs();
        makeFrameBytes(o, i, startUs, bytes.data());
        makingNs += threadCpuNs() - makeBefore;
        if (!sendAll(fd, bytes.data(), bytes.size()))
            break;
        ++*written;
    }
    // Two clock readings per frame; the window around the making holds one.
    return (double) (threadCpuNs() - cpuBefore - makingNs) - (double) *written * (double) emptyNs;
}

/** One camera of the hand-off floor; returns the CPU of the hand-off and of the writer. */
double handOffWriter(const Options& o, int fd, Clock::time_point begin, int64_t startUs,
    uint64_t* written)
{
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<int64_t> writerNs{0};
    std::thread writer(
        [&]()
        {
            const int64_t before = threadCpuNs();
            io.run();
            writerNs = threadCpuNs() - before;
        });

    const int frames = o.fps * o.seconds;
    const auto period = std::chrono::microseconds(1000000 / o.fps);
    const int64_t emptyNs = emptyCpuWindowNs();
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> failed{false};
    int64_t handOffNs = 0;
    for (int i = 0; i < frames && !failed; ++i)
    {
        std::this_thread::sleep_until(begin + i * period);
        // The frame in memory of its own, as the VMS's packet is: the making is the feeder's.
        std::vector<unsigned char> bytes(
            sizeof(FrameHeader) + sizeof(VideoFrameHeader) + (size_t) o.size);
        makeFrameBytes(o, i, startUs, bytes.data());
        const int64_t before = threadCpuNs();
        asio::post(io,
            [&, bytes = std::move(bytes)]()
            {
                if (failed || !sendAll(fd, bytes.data(), bytes.size()))
                    failed = true;
                else
                    ++sent;
            });
        handOffNs += threadCpuNs() - before;
    }
    work.reset();
    writer.join();
    *written = sent;
    return (double) (handOffNs + writerNs) - (double) frames * (double) emptyNs;
}

FloorRun runFloor(const Options& o, const ScratchDir& dir, int cameras, FloorKind kind,
    const std::string& tag)
{
    FloorRun result;
    Sim sim(o.sim, dir, tag);
    if (!sim.ok())
    {
        result.error = sim.error();
        return result;
    }

    std::vector<int> sockets;
    for (int i = 0; i < cameras && result.error.empty(); ++i)
    {
        const int fd = connectLoopback(sim.streamPort(), &result.error);
        if (fd < 0)
            break;
        sockets.push_back(fd);
        if (!openChannel(fd, i, &result.error))
            break;
    }

    if (result.error.empty())
    {
        const auto begin = Clock::now() + std::chrono::milliseconds(100);
        const int64_t startUs = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count();
        std::vector<double> cpu((size_t) cameras, 0);
        std::vector<uint64_t> written((size_t) cameras, 0);
        std::vector<std::thread> writers;
        for (int c = 0; c < cameras; ++c)
        {
            writers.emplace_back(
                [&, c]()
                {
                    const int fd = sockets[(size_t) c];
                    cpu[(size_t) c] = kind == FloorKind::plain
                        ? plainWriter(o, fd, begin, startUs, &written[(size_t) c])
                        : handOffWriter(o, fd, begin, startUs, &written[(size_t) c]);
                });
        }
        for (auto& w: writers)
            w.join();
        for (int c = 0; c < cameras; ++c)
        {
            result.written += written[(size_t) c];
            result.cpuNs += cpu[(size_t) c];
        }
    }
    for (const int fd: sockets)
    {
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    // Bounded: the sim has read every frame written, or we give up.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        result.received = streamCounts(sim.webPort());
    }
    while (result.received.videoFrames < result.written && Clock::now() < deadline);
    sim.stop();
    return result;
}

//-------------------------------------------------------------------------------------------------
// Command line and report

const char* kUsage =
    "usage: frame_path_bench [--host PATH] [--sim PATH] [--plugin PATH] [--cameras 1,16,64]\n"
    "                        [--runs 5] [--seconds 10] [--fps 25] [--size 50000]\n"
    "                        [--settle-ms 3000] [--drain-ms 1000] [--keep]\n"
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
        else if (a == "--runs")
            ok = parseInt(v, 1, 100, &o->runs);
        else if (a == "--seconds")
            ok = parseInt(v, 1, 3600, &o->seconds);
        else if (a == "--fps")
            ok = parseInt(v, 1, 1000, &o->fps);
        else if (a == "--size")
            ok = parseInt(v, 0, 4 * 1024 * 1024 - 56, &o->size);
        else if (a == "--settle-ms")
            ok = parseInt(v, 0, 600000, &o->settleMs);
        else if (a == "--drain-ms")
            ok = parseInt(v, 500, 600000, &o->drainMs);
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

/** One plug-in run and one floor run of a camera count. */
struct Sample
{
    bool ok = false;
    double pluginUs = 0; //< per frame received
    double callUs = 0; //< of which inside the VMS's call
    double commUs = 0; //< of which on the communication threads
    double otherUs = 0; //< the plug-in's other threads in the window (for the record)
    double floorUs = 0;
    double ratio = 0;
    double handOffUs = 0; //< the hand-off floor
    double handOffRatio = 0; //< plug-in against the hand-off floor
    uint64_t pushed = 0;
    uint64_t lost = 0;
    uint64_t floorLost = 0;
    double rssPerAgentMiB = 0;
    std::string problem;
};

struct Row
{
    int cameras = 0;
    std::vector<Sample> samples;
};

Sample makeSample(const Options& o, int cameras, const HostRun& h, const FloorRun& f,
    const FloorRun& handOff, long baselineRssKb)
{
    Sample s;
    s.pushed = (uint64_t) cameras * (uint64_t) (o.fps * o.seconds);
    const uint64_t delivered = h.received.videoFrames;
    s.lost = s.pushed > delivered ? s.pushed - delivered : 0;
    s.floorLost = f.written > f.received.videoFrames ? f.written - f.received.videoFrames : 0;
    s.floorLost += handOff.written > handOff.received.videoFrames
        ? handOff.written - handOff.received.videoFrames : 0;
    if (!h.error.empty())
        s.problem = "plug-in run: " + h.error;
    else if (!f.error.empty())
        s.problem = "floor run: " + f.error;
    else if (!handOff.error.empty())
        s.problem = "hand-off floor run: " + handOff.error;
    else if (delivered == 0 || f.written == 0 || handOff.written == 0)
        s.problem = delivered == 0 ? "no frame reached the sim from the plug-in"
                                   : "a floor wrote no frame";
    if (h.peakRssKb > 0 && baselineRssKb > 0)
        s.rssPerAgentMiB = (double) (h.peakRssKb - baselineRssKb) / 1024.0 / cameras;
    if (!s.problem.empty())
        return s;
    s.callUs = h.callCpuNs / 1000.0 / (double) delivered;
    s.commUs = h.commCpuNs / 1000.0 / (double) delivered;
    s.otherUs = h.otherPluginCpuNs / 1000.0 / (double) delivered;
    s.pluginUs = s.callUs + s.commUs;
    s.floorUs = f.cpuNs / 1000.0 / (double) f.written;
    s.ratio = s.floorUs > 0 ? s.pluginUs / s.floorUs : 0;
    s.handOffUs = handOff.cpuNs / 1000.0 / (double) handOff.written;
    s.handOffRatio = s.handOffUs > 0 ? s.pluginUs / s.handOffUs : 0;
    s.ok = s.floorUs > 0 && s.handOffUs > 0;
    return s;
}

struct Spread
{
    double median = 0;
    double least = 0;
    double most = 0;
};

Spread spreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.least = v.front();
    s.most = v.back();
    return s;
}

std::string fixed(double v, int decimals)
{
    char text[64];
    snprintf(text, sizeof(text), "%.*f", decimals, v);
    return text;
}

std::string spreadText(const Spread& s, int decimals)
{
    return fixed(s.median, decimals) + " [" + fixed(s.least, decimals) + " .. "
        + fixed(s.most, decimals) + "]";
}

void printReport(const Options& o, const std::vector<Row>& rows)
{
    printf("\nframe path: %d fps, %d-byte frames, %d s of frames per run, %d run(s) per camera"
        " count\nCPU per frame received in microseconds; median [least .. most] over the runs\n\n",
        o.fps, o.size, o.seconds, o.runs);
    printf("%7s %22s %22s %19s %22s %19s %6s %10s\n", "cameras", "plug-in us/frame",
        "floor us/frame", "ratio", "hand-off us/frame", "ratio to hand-off", "lost", "RSS/agent");
    for (const Row& r: rows)
    {
        std::vector<double> plugin, floor, ratio, handOff, handOffRatio, rss;
        uint64_t lost = 0;
        for (const Sample& s: r.samples)
        {
            lost += s.lost;
            if (s.rssPerAgentMiB > 0)
                rss.push_back(s.rssPerAgentMiB);
            if (!s.ok)
                continue;
            plugin.push_back(s.pluginUs);
            floor.push_back(s.floorUs);
            ratio.push_back(s.ratio);
            handOff.push_back(s.handOffUs);
            handOffRatio.push_back(s.handOffRatio);
        }
        if (ratio.empty())
        {
            printf("%7d %22s %22s %19s %22s %19s %6llu %10s\n", r.cameras, "n/a", "n/a", "n/a",
                "n/a", "n/a", (unsigned long long) lost, "n/a");
            continue;
        }
        printf("%7d %22s %22s %19s %22s %19s %6llu %6s MiB\n", r.cameras,
            spreadText(spreadOf(plugin), 1).c_str(), spreadText(spreadOf(floor), 1).c_str(),
            spreadText(spreadOf(ratio), 2).c_str(), spreadText(spreadOf(handOff), 1).c_str(),
            spreadText(spreadOf(handOffRatio), 2).c_str(), (unsigned long long) lost,
            rss.empty() ? "n/a" : fixed(spreadOf(rss).median, 2).c_str());
    }

    printf("\nruns (plug-in = in the call + on va-comm; other va-* threads in the window are not"
        " counted)\n");
    for (const Row& r: rows)
    {
        for (size_t i = 0; i < r.samples.size(); ++i)
        {
            const Sample& s = r.samples[i];
            if (!s.ok)
            {
                printf("  %3d camera(s) run %zu: %s\n", r.cameras, i + 1, s.problem.c_str());
                continue;
            }
            printf("  %3d camera(s) run %zu: plug-in %.1f = call %.1f + va-comm %.1f (other va-*"
                " %.1f); floor %.1f, ratio %.2f; hand-off %.1f, ratio %.2f; lost %llu of %llu,"
                " floors lost %llu; RSS/agent %.2f MiB\n",
                r.cameras, i + 1, s.pluginUs, s.callUs, s.commUs, s.otherUs, s.floorUs, s.ratio,
                s.handOffUs, s.handOffRatio, (unsigned long long) s.lost,
                (unsigned long long) s.pushed, (unsigned long long) s.floorLost,
                s.rssPerAgentMiB);
        }
    }
    printf("\ntargets (reported, not enforced): ratio <= 1.3 at each count; no frame lost;"
        " RSS/agent <= 1 MiB\n");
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

    const HostRun none = runHost(o, dir, 0, Phase::noAgents, "none");
    if (!none.error.empty())
        fprintf(stderr, "frame_path_bench: host without agents: %s\n", none.error.c_str());
    const long baselineRssKb = none.peakRssKb;

    std::vector<Row> rows;
    for (const int cameras: o.cameras)
        rows.push_back(Row{cameras, {}});
    for (int run = 0; run < o.runs; ++run)
    {
        for (Row& row: rows)
        {
            const std::string tag = std::to_string(row.cameras) + "_run" + std::to_string(run + 1);
            fprintf(stderr, "frame_path_bench: run %d of %d, %d camera(s)\n", run + 1, o.runs,
                row.cameras);
            HostRun host;
            FloorRun floor;
            FloorRun handOff;
            const auto floors = [&]()
            {
                floor = runFloor(o, dir, row.cameras, FloorKind::plain, tag + "_floor");
                handOff = runFloor(o, dir, row.cameras, FloorKind::handOff, tag + "_handoff");
            };
            if (run % 2 == 0)
            {
                host = runHost(o, dir, row.cameras, Phase::frames, tag);
                floors();
            }
            else
            {
                floors();
                host = runHost(o, dir, row.cameras, Phase::frames, tag);
            }
            row.samples.push_back(
                makeSample(o, row.cameras, host, floor, handOff, baselineRssKb));
            for (const auto& line: host.refusedLines)
                fprintf(stderr, "frame_path_bench: host: %s\n", line.c_str());
            if (!host.error.empty() && !host.stderrTail.empty())
                fprintf(stderr, "frame_path_bench: host's last lines:\n%s\n", host.stderrTail.c_str());
        }
    }
    printReport(o, rows);
    curl_global_cleanup();
    return 0;
}
