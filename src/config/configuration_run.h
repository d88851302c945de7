#pragma once

// A configuration run: one pass on a configuration thread that brings the AI server's
// configuration of a camera's analytics channel in line with the camera's settings.
//
// An agent has at most one configuration thread. It works on one run and, when it ends, takes
// the run that waits behind it; further requests while a run waits join that run. A run reads the
// agent's settings when it starts, so the waiting run applies the settings delivered last and the
// server always ends with them. However often the server answers "opened" or the VMS changes the
// settings, an agent costs one thread and at most two runs, and its runs start at least
// kMinConfigurationRunSpacing apart.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/peer_budget.h"

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;
class Engine;

/**
 * Runs that may wait behind the working one. One suffices: a waiting run reads the settings only
 * when it starts, so a second waiting run would apply the very same settings again.
 */
constexpr int kMaxWaitingConfigurationRuns = 1;

/**
 * The least time between the starts of two runs of one camera. A server that answers "opened"
 * again and again, or fails every request, would otherwise have the camera start a run the
 * moment the previous one ends, each one warning and sending its requests anew; requests that
 * come sooner join the waiting run, so the server still gets the settings delivered last within
 * this time of their delivery (once the working run has ended).
 */
constexpr std::chrono::milliseconds kMinConfigurationRunSpacing{1000};

/** The spacing that runs keep now; tests lengthen it, and give the default back when they end. */
void setConfigurationRunSpacingForTests(std::chrono::milliseconds spacing);
std::chrono::milliseconds configurationRunSpacing();

/** Where the run talks to: the channel that the server opened, as the stream client saw it. */
struct ChannelTarget
{
    int channel = 0;
    /** REST port from the open reply, as received. */
    int restPort = 8080;
    /** Address of the endpoint that the stream connection reached. */
    std::string peerAddress;
    /**
     * The stream connection on which the channel was opened (DeviceAgent::m_channel_connection):
     * a new connection may be given the same channel number, and then the channel is another.
     */
    uint64_t connection = 0;
    /** The budget of the server slot of that connection: the run's answers are counted in it. */
    std::shared_ptr<PeerBudget> budget;
};

/** The settings that one run applies, read from the agent when the run starts. */
struct RunSnapshot
{
    std::map<std::string, std::string> settings;
    std::string deviceId;
    std::string deviceName;
};

/**
 * The body of a configuration thread: runs until no run waits. Owns one agent reference
 * (internal), taken by DeviceAgent::StartSettings, and gives it back when it ends, after
 * unlocking the agent's run mutex; the agent holds its engine for its whole life, so the engine
 * outlives the thread's every use of it. A run of an agent that is being released sends nothing
 * more, so the thread ends with the request in flight. Never throws.
 */
void ApplySettings(Engine* engine, DeviceAgent* agent);

} // namespace nx::vms_server_plugins::analytics::stub
