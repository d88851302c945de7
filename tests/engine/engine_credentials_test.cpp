// The engine takes its REST credentials from the file beside the ini file.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"
#include "support/fifo.h"

using test_support::EngineFixture;

namespace {

// Puts a regular file, a FIFO or nothing at the credentials path and checks what an engine makes
// of it. SetUp points VIDEO_ANALYTICS_INI_DIR at a fresh directory before the test body builds an
// EngineFixture, and TearDown drops both. Each row of the case table then compares
// restCredentials() with the expected text and searches the captured output for the warning, or
// for its absence.
class CredentialsDir: public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/videoa_cred_XXXXXX";
        dir = mkdtemp(pattern);
        setenv("VIDEO_ANALYTICS_INI_DIR", dir.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("VIDEO_ANALYTICS_INI_DIR");
        std::filesystem::remove_all(dir);
    }

    std::string path() const { return dir + "/video_analytics_plugin.credentials"; }

    std::string dir;
};

} // namespace

TEST_F(CredentialsDir, TheEngineUsesOnlyAPrivateRegularFile)
{
    enum class Put { nothing, file, fifo };
    struct Case
    {
        const char* what;
        Put put;
        mode_t mode;
        const char* expected;
        const char* warning; //< the reason in the one warning line, or nullptr for none
    };
    const Case cases[] = {
        {"a private file", Put::file, 0600, "admin:pa:ss", nullptr},
        {"a file others can read", Put::file, 0644, "", "is readable by group or others"},
        {"a FIFO", Put::fifo, 0600, "", "is not a regular file"},
        {"no file", Put::nothing, 0, "", nullptr},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        // The cases share one path, and mkfifo fails if the previous case's file is still there.
        std::filesystem::remove(path());
        if (c.put == Put::file)
        {
            std::ofstream(path()) << "admin:pa:ss\n";
            // Sets the exact mode whatever the umask is; the temporary stream above has already
            // been closed.
            chmod(path().c_str(), c.mode);
        }
        std::optional<test_support::FifoRescue> rescue;
        if (c.put == Put::fifo)
        {
            ASSERT_EQ(mkfifo(path().c_str(), c.mode), 0);
            rescue.emplace(path());
        }

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string credentials;
        {
            // The inner scope destroys the engine before the capture ends, so its teardown output
            // is searched too.
            EngineFixture f;
            credentials = f.engine()->restCredentials();
        }
        const std::string out = testing::internal::GetCapturedStdout()
            + testing::internal::GetCapturedStderr();
        if (rescue)
        {
            EXPECT_FALSE(rescue->finish()) << "the engine blocked on the FIFO";
        }

        EXPECT_EQ(credentials, c.expected);
        EXPECT_EQ(out.find("pa:ss"), std::string::npos) << "the content is never shown";
        const std::string warning = "credentials file " + path() + " ";
        if (c.warning)
        {
            EXPECT_NE(out.find(warning + c.warning + "; ignored\n"), std::string::npos) << out;
        }
        else
        {
            EXPECT_EQ(out.find(warning), std::string::npos) << out;
        }
    }
}
