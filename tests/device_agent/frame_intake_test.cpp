// The frame intake: the frame-rate window and its warning, and what becomes of each frame.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_agent/agent_fixture.h"
#include "device_agent/frame_rate.h"

using namespace agent_test;
using nx::vms_server_plugins::analytics::stub::frameRateWindowIsGood;

namespace {

struct SpanCase
{
    int64_t spanUs;
    bool good;
};

class FrameRateSpans: public ::testing::TestWithParam<SpanCase> {};

/** Frame time as a camera gives it: microseconds since the epoch. */
constexpr int64_t kT0 = 1700000000000000LL;

/** Frames at a steady rate, from a start time. */
std::vector<int64_t> steady(int count, double fps, int64_t startUs = kT0)
{
    std::vector<int64_t> stamps;
    for (int i = 0; i < count; ++i)
        stamps.push_back(startUs + (int64_t) (i * 1000000.0 / fps));
    return stamps;
}

class FrameIntake: public AgentTest
{
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        m_agent = newAgent("Cam \"Low\"", "intake");
    }

    /** Pushes the frames; returns the number of warnings that came with them. */
    size_t push(const std::vector<int64_t>& stamps)
    {
        const size_t before = warnings();
        for (const int64_t ts: stamps)
            EXPECT_TRUE(pushFrame(m_agent, ts));
        return warnings() - before;
    }

    size_t warnings()
    {
        size_t n = 0;
        for (const auto& event: fixture().handler().events())
            n += event.caption == "Orvo Ai FPS is too low." ? 1 : 0;
        return n;
    }

    DeviceAgent* m_agent = nullptr;
};

} // namespace

TEST_P(FrameRateSpans, TenTimesTheRateMustBeAtLeast95)
{
    EXPECT_EQ(frameRateWindowIsGood(GetParam().spanUs), GetParam().good) << GetParam().spanUs;
}

INSTANTIATE_TEST_SUITE_P(Table, FrameRateSpans, ::testing::Values(
    SpanCase{1240000, true}, //< 25 fps: q = 250
    SpanCase{3263157, true}, //< q = 95
    SpanCase{3263158, false}, //< q = 94
    SpanCase{3444444, false}, //< 9 fps: q = 90
    SpanCase{310000000, false}, //< q = 1
    SpanCase{310000001, false}, //< q = 0
    SpanCase{1, true},
    SpanCase{0, true}, //< one time stamp for all 32 frames: not divided by, counted as good
    SpanCase{-1, false},
    SpanCase{-5000000, false},
    SpanCase{INT64_MIN, false},
    SpanCase{INT64_MAX, false}));

TEST_F(FrameIntake, At25FpsTheFirst32FramesAreLowAndNoWarningComes)
{
    const auto stamps = steady(200, 25);
    EXPECT_EQ(push({stamps.begin(), stamps.begin() + 32}), 0u);
    EXPECT_EQ(m_agent->m_low_fps_count, 32);
    EXPECT_EQ(push({stamps.begin() + 32, stamps.begin() + 33}), 0u);
    EXPECT_EQ(m_agent->m_low_fps_count, 0);
    EXPECT_EQ(push({stamps.begin() + 33, stamps.end()}), 0u);
    EXPECT_EQ(m_agent->m_frame_count, 200);
}

TEST_F(FrameIntake, At9FpsTheWarningComesWithThe51stFrame)
{
    const auto stamps = steady(400, 9);
    EXPECT_EQ(push({stamps.begin(), stamps.begin() + 50}), 0u);
    EXPECT_EQ(push({stamps.begin() + 50, stamps.begin() + 51}), 1u);
    EXPECT_EQ(push({stamps.begin() + 51, stamps.end()}), 0u); //< once per episode

    const auto events = fixture().handler().events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, 1);
    EXPECT_EQ(events.back().description, "Low FPS for Orvo Ai of the device Cam \"Low\" "
        + m_agent->m_device_id + ". Increase FPS at camera settings.");
}

TEST_F(FrameIntake, AnHourLongEpisodeWarnsOnce)
{
    EXPECT_EQ(push(steady(3600 * 5, 5)), 1u);
}

TEST_F(FrameIntake, ANewEpisodeWarnsOnlyOnce300SecondsHavePassed)
{
    const int64_t t0 = kT0;
    EXPECT_EQ(push(steady(60, 5, t0)), 1u); //< the first episode warns at once
    const int64_t reportedAt = m_agent->m_last_low_fps_report_us;
    EXPECT_EQ(m_agent->m_low_fps_reported, true);

    // A good window ends the episode.
    const int64_t t1 = t0 + 20000000;
    push(steady(40, 25, t1));
    EXPECT_FALSE(m_agent->m_low_fps_reported);

    // The next episode, 100 s after the warning, stays quiet until 300 s have passed.
    const int64_t t2 = t1 + 80000000;
    const int secondsUntil300 = (int) ((reportedAt + 300000000 - t2) / 1000000);
    EXPECT_EQ(push(steady(secondsUntil300 * 2, 2, t2)), 0u);
    EXPECT_EQ(push(steady(20, 2, t2 + (int64_t) secondsUntil300 * 1000000 + 2000000)), 1u);
}

TEST_F(FrameIntake, ARefusedWarningStillEndsTheEpisode)
{
    // Diagnostics off: no event, but the episode counts as reported.
    serveOn({}, /*showErrors*/ false);
    EXPECT_EQ(push(steady(60, 5)), 0u);
    EXPECT_TRUE(m_agent->m_low_fps_reported);
    serveOn({}, /*showErrors*/ true);
    EXPECT_EQ(push(steady(600, 5, kT0 + 60000000)), 0u);
}

TEST_F(FrameIntake, TimeStampsAtTheEndsOfTheRangeNeitherOverflowNorWarnWrongly)
{
    std::vector<int64_t> stamps;
    for (int i = 0; i < 40; ++i)
        stamps.push_back(i % 2 ? INT64_MIN : INT64_MAX);
    push(stamps);
    EXPECT_GT(m_agent->m_low_fps_count, 32);
    const auto same = std::vector<int64_t>(40, 5);
    push(same);
    EXPECT_EQ(m_agent->m_low_fps_count, 0); //< a zero span counts as good
}

TEST_F(FrameIntake, FramesWithoutAChannelAreDroppedAndStillAccepted)
{
    // No settings, so no connection: every frame is freed at once and the call succeeds.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(pushFrame(m_agent, i * 40000, std::string(10000, 'f')));
    EXPECT_TRUE(pushFrame(m_agent, 400000, "", std::string(40, 'c'))); //< a name too long
    EXPECT_EQ(m_agent->m_frame_count, 11);
}

TEST_F(FrameIntake, CompressedFramesAreRefusedWhenUncompressedOnesWereAskedFor)
{
    engine()->m_need_uncompressed_frames = true;
    EXPECT_FALSE(pushFrame(m_agent, 1000));
    EXPECT_EQ(m_agent->m_frame_count, 0);
    engine()->m_need_uncompressed_frames = false;
    EXPECT_TRUE(pushFrame(m_agent, 1000));
    EXPECT_EQ(m_agent->m_frame_count, 1);
}

TEST_F(FrameIntake, FramesGoOutWhileTheChannelIsOpen)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    setAgentSettings(m_agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return m_agent->m_channel_open.load(); }));

    const std::string name31(31, 'k');
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char) (i % 251);
    const auto packet = nx::sdk::makePtr<FakeVideoPacket>(777, data, "H265", 640, 360, 1);
    EXPECT_TRUE(m_agent->pushDataPacket(packet.get()).isOk());
    EXPECT_TRUE(pushFrame(m_agent, 778, "abc", name31));
    EXPECT_TRUE(pushFrame(m_agent, 779, "lost", std::string(32, 'k'))); //< cannot be described
    EXPECT_TRUE(pushFrame(m_agent, 780, "", "MJPEG"));
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == 3; }));

    const auto bodies = server.videoBodies();
    ASSERT_EQ(bodies.size(), 3u);
    VideoFrameHeader video;
    std::memcpy(&video, bodies[0].data(), sizeof(video));
    EXPECT_STREQ(video.codec, "H265");
    for (size_t i = 4; i < sizeof(video.codec); ++i)
        EXPECT_EQ(video.codec[i], '\0');
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.height, 360);
    EXPECT_EQ(video.flags, 1u);
    EXPECT_EQ(video.timestampUs, 777);
    EXPECT_EQ(video.dataSize, 3000);
    EXPECT_EQ(bodies[0].substr(56), data);

    std::memcpy(&video, bodies[1].data(), sizeof(video));
    EXPECT_EQ(std::string(video.codec, 31), name31);
    EXPECT_EQ(video.codec[31], '\0');
    EXPECT_EQ(bodies[1].substr(56), "abc");

    std::memcpy(&video, bodies[2].data(), sizeof(video));
    EXPECT_EQ(video.timestampUs, 780); //< the frame with the long name was not sent
    EXPECT_EQ(bodies[2].size(), 56u);
    EXPECT_EQ(m_agent->m_frame_count, 4); //< but it counted in the window
}
