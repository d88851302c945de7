#pragma once

// Runs the project's programs (vms_host, ai_server_sim, system tools) from end-to-end tests.
//
//     RunResult r = runProcess({VMS_HOST_PATH, "--plugin", ...}, 30000);
//     EXPECT_EQ(r.exitCode, 0) << r.stderrText;
//
//     ChildProcess sim({AI_SERVER_SIM_PATH, ...});       // runs beside the test
//     ... sim.stdoutPath() can be read while it runs ...
//     RunResult s = sim.stop();                         // SIGTERM, then SIGKILL after a grace time
//
//     TempDir dir;                                      // removed with everything in it
//     std::string path = dir.write("scenario.json", text);
//
// Standard output and standard error of a child go to files of their own (never to pipes, so a
// chatty child cannot block), standard input is /dev/null. Every wait is bounded: a child still
// running at its time limit is killed with SIGKILL. argv[0] is a path, or a name looked up in PATH
// when it has no slash; with a working directory, give an absolute path.
//
// Header-only, POSIX. Functions throw std::runtime_error only when the test machine itself fails
// (no temporary directory); a program that cannot be started is reported in RunResult::error.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

/** How a child ended and what it wrote. */
struct RunResult
{
    /** The exit status when the child exited by itself, else -1. */
    int exitCode = -1;
    /** The signal that ended the child, or 0. */
    int termSignal = 0;
    /** True when the child was killed because it outlived its time limit (or stop()'s grace). */
    bool timedOut = false;
    std::string stdoutText;
    std::string stderrText;
    /** Why the child could not be started; empty when it ran. */
    std::string error;
};

/** The last n bytes of a text (all of it when shorter). */
inline std::string tail(const std::string& text, size_t n)
{
    return text.size() > n ? text.substr(text.size() - n) : text;
}

/** What a child's end is judged by, for the failure messages: its status and its output's tail. */
inline std::string contextOf(const RunResult& result)
{
    return "exit " + std::to_string(result.exitCode) + ", signal "
        + std::to_string(result.termSignal) + "\n--- stderr:\n" + tail(result.stderrText, 4000)
        + "\n--- stdout:\n" + tail(result.stdoutText, 2000);
}

/** The whole content of a file; empty when it cannot be read. */
inline std::string readTextFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

/** Creates or truncates the file with the text; throws when it cannot. */
inline void writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

/** A fresh directory under $TMPDIR (or /tmp), removed with its content at destruction. */
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/videoa_test.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data()))
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        m_path = buffer.data();
    }

    ~TempDir() { removeTree(m_path); }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

    /** The path of a file in the directory. */
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    /** Writes a file in the directory and returns its path. */
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string path = file(name);
        writeTextFile(path, text);
        return path;
    }

private:
    static void removeTree(const std::string& path)
    {
        if (DIR* dir = opendir(path.c_str()))
        {
            while (const dirent* entry = readdir(dir))
            {
                const std::string name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string child = path + "/" + name;
                struct stat info{};
                if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                    removeTree(child);
                else
                    unlink(child.c_str());
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }

    std::string m_path;
};

/**
 * A child process that runs beside the test until it ends or is stopped. The destructor stops it,
 * so that no test leaves a process behind.
 */
class ChildProcess
{
public:
    /** Starts the program; env entries are added to (or replace in) the test's environment. */
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& workDir = "",
        const std::map<std::string, std::string>& env = {})
    {
        m_stdoutPath = m_dir.file("stdout");
        m_stderrPath = m_dir.file("stderr");
        start(argv, workDir, env);
    }

    ~ChildProcess()
    {
        if (m_pid > 0)
            stop(0);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /** Whether the child was started; see error() when not. */
    bool started() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_pid; }

    /** Files that the child writes while it runs. */
    const std::string& stdoutPath() const { return m_stdoutPath; }
    const std::string& stderrPath() const { return m_stderrPath; }

    /** True while the child has not ended (reaps it when it has). */
    bool running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == 0)
            return true;
        finished(done == m_pid ? status : 0, done == m_pid);
        return false;
    }

    /**
     * Waits until the child's standard output holds the text, the child ends, or the time is up;
     * returns whether the text came.
     */
    bool waitForOutput(const std::string& text, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (readTextFile(m_stdoutPath).find(text) != std::string::npos)
                return true;
            if (!running() || std::chrono::steady_clock::now() >= deadline)
                return readTextFile(m_stdoutPath).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    /** Waits for the child to end by itself; at the time limit it is killed. */
    RunResult wait(int timeoutMs)
    {
        waitBounded(timeoutMs);
        return result();
    }

    /**
     * Asks the child to end with SIGTERM and waits up to graceMs; then kills it with SIGKILL.
     * With graceMs 0 it is killed at once.
     */
    RunResult stop(int graceMs = 2000)
    {
        if (m_pid > 0)
        {
            if (graceMs > 0)
            {
                kill(m_pid, SIGTERM);
                waitBounded(graceMs);
            }
            else
            {
                kill(m_pid, SIGKILL);
                reap();
            }
        }
        return result();
    }

private:
    void start(const std::vector<std::string>& argv, const std::string& workDir,
        const std::map<std::string, std::string>& env)
    {
        if (argv.empty())
        {
            m_error = "no program given";
            return;
        }

        std::vector<std::string> envStrings;
        for (char** entry = environ; entry && *entry; ++entry)
        {
            const std::string text = *entry;
            const auto eq = text.find('=');
            if (env.count(text.substr(0, eq)) == 0)
                envStrings.push_back(text);
        }
        for (const auto& [name, value]: env)
            envStrings.push_back(name + "=" + value);

        std::vector<char*> args;
        for (const auto& arg: argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry: envStrings)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, 1, m_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(
            &actions, 2, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!workDir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        sigaddset(&signals, SIGPIPE);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const bool searchPath = argv[0].find('/') == std::string::npos;
        pid_t pid = 0;
        const int rc = searchPath
            ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data())
            : posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            m_error = "cannot start " + argv[0] + ": " + std::strerror(rc);
            return;
        }
        m_pid = pid;
    }

    void finished(int status, bool haveStatus)
    {
        m_pid = 0;
        if (!haveStatus)
            return;
        if (WIFEXITED(status))
            m_result.exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            m_result.termSignal = WTERMSIG(status);
    }

    void reap()
    {
        int status = 0;
        pid_t done;
        do
            done = waitpid(m_pid, &status, 0);
        while (done < 0 && errno == EINTR);
        finished(status, done == m_pid);
    }

    /** Waits up to timeoutMs; a child still running then is killed. */
    void waitBounded(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now()
            + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        while (running())
        {
            if (std::chrono::steady_clock::now() >= deadline)
            {
                m_result.timedOut = true;
                kill(m_pid, SIGKILL);
                reap();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    RunResult result() const
    {
        RunResult result = m_result;
        result.error = m_error;
        result.stdoutText = readTextFile(m_stdoutPath);
        result.stderrText = readTextFile(m_stderrPath);
        return result;
    }

    TempDir m_dir;
    std::string m_stdoutPath;
    std::string m_stderrPath;
    std::string m_error;
    pid_t m_pid = 0;
    RunResult m_result;
};

/**
 * Runs a program to its end and returns how it ended and what it wrote. At timeoutMs it is killed
 * (RunResult::timedOut). env entries are added to (or replace in) the test's environment.
 */
inline RunResult runProcess(const std::vector<std::string>& argv, int timeoutMs,
    const std::string& workDir = "", const std::map<std::string, std::string>& env = {})
{
    ChildProcess child(argv, workDir, env);
    if (!child.started())
        return child.wait(0);
    return child.wait(timeoutMs);
}

} // namespace test_support
