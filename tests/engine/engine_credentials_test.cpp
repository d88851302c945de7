// The engine takes its REST credentials from the file beside the ini file.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"

using test_support::EngineFixture;

namespace {

class CredentialsDir: public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/videoa_cred_XXXXXX";
        dir = mkdtemp(pattern);
        setenv("VIDEO_ANALYTICS_INI_DIR", dir.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("VIDEO_ANALYTICS_INI_DIR");
        std::filesystem::remove_all(dir);
    }

    void writeFile(const std::string& content, mode_t mode)
    {
        const std::string path = dir + "/video_analytics_plugin.credentials";
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
    }

    std::string dir;
};

} // namespace

TEST_F(CredentialsDir, PrivateFileIsUsed)
{
    writeFile("admin:pa:ss\n", 0600);
    testing::internal::CaptureStdout();
    EngineFixture f;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.engine()->restCredentials(), "admin:pa:ss");
    EXPECT_EQ(out.find("pa:ss"), std::string::npos);
}

TEST_F(CredentialsDir, FileReadableByOthersIsRefusedWithoutShowingIt)
{
    writeFile("admin:topsecret\n", 0644);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EngineFixture f;
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.engine()->restCredentials(), "");
    EXPECT_NE(out.find(dir + "/video_analytics_plugin.credentials"), std::string::npos) << out;
    EXPECT_EQ(out.find("topsecret"), std::string::npos);
}

TEST_F(CredentialsDir, NoFileMeansNoAuthentication)
{
    EngineFixture f;
    EXPECT_EQ(f.engine()->restCredentials(), "");
}
