// Reading the REST credentials file.

#include "common/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fifo.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

/** A fresh directory that is removed with everything in it. */
class TempDir
{
public:
    TempDir()
    {
        // mkdtemp overwrites the X's in the buffer it gets, so the pattern is a local array and
        // not a pointer to a literal. On failure the test is marked failed but goes on, with
        // m_path left empty.
        char pattern[] = "/tmp/videoa_credentials_XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            ADD_FAILURE() << "mkdtemp failed";
        else
            m_path = made;
    }
    ~TempDir()
    {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (!m_path.empty())
            (void) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }
    std::string file() const { return m_path + "/" + kRestCredentialsFileName; }

private:
    std::string m_path;
};

/** Writes the file with exactly the given mode, whatever the umask. */
void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    // The umask cuts the mode given to open(), so 0600 is only a start and fchmod() sets the
    // wanted bits. Setting them last also lets a file be filled whose final mode, such as 0400,
    // would refuse a writer. A failed ASSERT returns from this function alone; the calling test
    // goes on.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t) content.size());
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

size_t lineCount(const std::string& text)
{
    size_t n = 0;
    for (const char c: text)
        n += c == '\n';
    return n;
}

struct Result
{
    std::string credentials;
    std::string output;
};

// The capture spans the read alone, so the output holds just what readRestCredentials printed.
// GetCapturedStdout also ends the capture; gtest allows one at a time, so do not call this inside
// another.
Result readCapturing(const std::string& dir)
{
    testing::internal::CaptureStdout();
    Result r;
    r.credentials = readRestCredentials(dir);
    r.output = testing::internal::GetCapturedStdout();
    return r;
}

TEST(RestCredentials, pathIsBesideTheIniFile)
{
    // An empty directory adds no slash, which would point at the root directory, and a slash
    // already there is not doubled.
    EXPECT_EQ(restCredentialsPath(""), "video_analytics_plugin.credentials");
    EXPECT_EQ(restCredentialsPath("/etc/vms/"), "/etc/vms/video_analytics_plugin.credentials");
    EXPECT_EQ(restCredentialsPath("/etc/vms"), "/etc/vms/video_analytics_plugin.credentials");
}

TEST(RestCredentials, absentFileMeansNoAuthenticationAndNoMessage)
{
    TempDir dir;
    const Result r = readCapturing(dir.path());
    EXPECT_EQ(r.credentials, "");
    EXPECT_EQ(r.output, "");
}

TEST(RestCredentials, privateFileIsRead)
{
    struct Case
    {
        std::string content;
        mode_t mode;
        std::string expected;
    };
    const Case cases[] = {
        {"admin:secret", 0600, "admin:secret"},
        {"admin:secret\n", 0600, "admin:secret"},
        {"admin:secret\r\n", 0600, "admin:secret"},
        {"admin:secret\nsecond line\n", 0600, "admin:secret"},
        // The password may contain colons; only the user name ends at the first one.
        {"admin:se:cr:et\n", 0400, "admin:se:cr:et"},
        {"admin:\n", 0600, "admin:"},
        // Write bits of group and others do not expose the password.
        {"admin:secret\n", 0622, "admin:secret"},
        {"admin:secret\n", 0700, "admin:secret"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.content);
        // Each case needs its own directory: after the 0400 case a shared file could not be opened
        // for writing again, except by root.
        TempDir dir;
        writeFile(dir.file(), c.content, c.mode);
        const Result r = readCapturing(dir.path());
        EXPECT_EQ(r.credentials, c.expected);
        EXPECT_EQ(r.output, "");
    }
}

TEST(RestCredentials, exposedOrMalformedFileIsRefusedWithOneWarning)
{
    struct Case
    {
        std::string content;
        mode_t mode;
        std::string reason; //< Part of the warning.
    };
    // Puts the colon of the last case behind 7 + 71680 bytes: the line has the user:password form
    // and is still refused.
    const std::string big(70 * 1024, 'x');
    // The first four modes leave a read bit to group or others; the other cases are 0600, so just
    // the content can be the cause. The length 15 keeps the bytes behind the NUL, which a plain
    // literal would lose.
    const Case cases[] = {
        {"admin:hunter2\n", 0644, "is readable by group or others"},
        {"admin:hunter2\n", 0640, "is readable by group or others"},
        {"admin:hunter2\n", 0604, "is readable by group or others"},
        {"admin:hunter2\n", 0444, "is readable by group or others"},
        {"adminhunter2\n", 0600, "has no user:password line"},
        {"\nadmin:hunter2\n", 0600, "has no user:password line"},
        {"", 0600, "has no user:password line"},
        {std::string("admin\0:hunter2\n", 15), 0600, "has no user:password line"},
        {"hunter2" + big + ":x", 0600, "has no user:password line"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.reason);
        TempDir dir;
        writeFile(dir.file(), c.content, c.mode);
        const Result r = readCapturing(dir.path());
        EXPECT_EQ(r.credentials, "");
        // One line that names the file and the reason, and nothing of its content.
        EXPECT_EQ(r.output, "credentials file " + dir.file() + " " + c.reason + "; ignored\n");
    }
}

TEST(RestCredentials, fifoInPlaceOfTheFileIsRefusedWithoutWaiting)
{
    // Nobody writes into the FIFO: a blocking open would not return until the rescue.
    TempDir dir;
    // Mode 0600 rules out the permission check, so the refusal must come from the file type.
    ASSERT_EQ(mkfifo(dir.file().c_str(), 0600), 0);
    test_support::FifoRescue rescue(dir.file());
    const Result r = readCapturing(dir.path());
    EXPECT_FALSE(rescue.finish()) << "the reading blocked on the FIFO";
    EXPECT_EQ(r.credentials, "");
    EXPECT_EQ(r.output, "credentials file " + dir.file() + " is not a regular file; ignored\n");
}

TEST(RestCredentials, emptyDirectoryMeansTheCurrentDirectory)
{
    TempDir dir;
    writeFile(dir.file(), "admin:secret\n", 0600);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const Result r = readCapturing("");
    // The working directory belongs to the whole process, so it is put back before the results are
    // checked and before TempDir removes the directory.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(r.credentials, "admin:secret");
    EXPECT_EQ(r.output, "");
}

TEST(RestCredentials, unreadableFileIsRefusedWithOneWarning)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    TempDir dir;
    // Mode 0200 gives group and others no read bit, so the exposure warning does not apply; the
    // owner cannot read either. The wording of the reason is left open: one line with the path is
    // enough.
    writeFile(dir.file(), "admin:hunter2\n", 0200);
    const Result r = readCapturing(dir.path());
    EXPECT_EQ(r.credentials, "");
    EXPECT_EQ(lineCount(r.output), 1u) << r.output;
    EXPECT_NE(r.output.find(dir.file()), std::string::npos) << r.output;
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
