// Test helper: standard output into a file while a test runs, readable before the capture ends,
// so that a test can wait for a line that the plug-in prints (gtest's own capture shows nothing
// until it ends).
//
//     test_support::StdoutCapture out;
//     ... start what prints ...
//     ASSERT_TRUE(waitUntil([&] { return out.text().find("line\n") != std::string::npos; }));
//     const std::string all = out.finish(); //< standard output is back
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace test_support {

class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_file = std::tmpfile();
        m_saved = ::dup(STDOUT_FILENO);
        if (m_file && m_saved >= 0)
            ::dup2(::fileno(m_file), STDOUT_FILENO);
    }

    ~StdoutCapture() { finish(); }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    /** What was printed so far. */
    std::string text() const
    {
        std::fflush(stdout);
        std::string result;
        if (!m_file)
            return result;
        struct stat st{};
        if (::fstat(::fileno(m_file), &st) != 0)
            return result;
        result.resize((size_t) st.st_size);
        const ssize_t n = ::pread(::fileno(m_file), result.data(), result.size(), 0);
        result.resize(n > 0 ? (size_t) n : 0);
        return result;
    }

    /** Ends the capture (standard output is back) and returns everything printed. */
    std::string finish()
    {
        if (m_done)
            return m_text;
        m_text = text();
        if (m_saved >= 0)
        {
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
        }
        if (m_file)
            std::fclose(m_file);
        m_done = true;
        return m_text;
    }

private:
    std::FILE* m_file = nullptr;
    int m_saved = -1;
    bool m_done = false;
    std::string m_text;
};

} // namespace test_support
