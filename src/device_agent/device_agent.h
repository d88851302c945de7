#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <nx/sdk/analytics/helpers.h>

#include "config/config_types.h"
#include "stream/object_packet_rate.h"
#include "stream/zyl_client.h"

namespace nx::vms_server_plugins::analytics::stub {

class Engine;
struct ChannelTarget;
struct RunSnapshot;

/**
 * The re-creation guard: a communication thread for a device id that started or ended less than
 * this long ago waits this long before its first pass. The VMS tends to create, drop and
 * re-create the agent of one camera within moments; 15 s outlasts such a burst, so only the
 * agent that stays connects.
 */
inline constexpr std::chrono::milliseconds kRecreationGuard{15000};

/**
 * The pause between two connection attempts of one agent: long enough that a camera whose
 * servers all fail does not hammer them, short enough that it is back soon after they return.
 */
inline constexpr std::chrono::milliseconds kRetryPause{5000};

/** Records now as the last start or end of a communication thread for the device id. */
void setDaInstanceTime(const char* deviceId);

/** The last start or end recorded for the device id; the zero time point when there is none. */
std::chrono::steady_clock::time_point getDaInstanceTime(const char* deviceId);

/** The device ids that the re-creation guard remembers: those recorded within the guard. */
size_t daInstanceCount();

/**
 * The plug-in's object for one camera. The VMS holds references to it, and so do its internal
 * holders: the communication thread, each configuration thread and each queued settings handler.
 * When a release leaves only internal holders, the agent stops; whichever holder releases last
 * destroys it, on its own thread.
 *
 * Lock order: m_settings_run_mutex may be held while m_channel_mutex or m_counts_mutex is taken;
 * otherwise no agent lock is held while another is taken, and the engine's locks are taken while
 * no agent lock is held. m_ref_mutex (the reference bookkeeping) is held only around the count
 * checks, never while stopping.
 */
class DeviceAgent: public nx::sdk::analytics::ConsumingDeviceAgent
{
    /**
     * The agent's own reference to its engine: taken when the agent is made, given back last in
     * its destruction (declared first, so it outlives every other member and the destructor's
     * body). The VMS may release an engine before its agents; each agent's frames, settings and
     * release still find the engine alive.
     */
    nx::sdk::Ptr<Engine> m_engine_ref;

public:
    struct ObjectContext
    {
        int64_t lastTimestampUs = 0;
    };

    DeviceAgent(Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo);
    ~DeviceAgent() override;

    /** Applies the stop rule before the release; at zero the agent is deleted on this thread. */
    int releaseRef() const override;

    /** An internal holder takes its reference (counted apart, so that the stop rule sees it). */
    void addInternalRef() const;
    /** An internal holder gives its reference back; it no longer counts as one. */
    int releaseInternalRef() const;
    /** References currently held by internal holders. */
    int internalRefCount() const;

    void Init2(Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo);
    void Close2();

    /** Posts a settings handler to the event loop: it starts a configuration run while the
     * channel is open. */
    void notifySettings();

    /**
     * Asks for a configuration run. Without a configuration thread it starts one (holding the
     * agent, which holds its engine); otherwise the run waits behind the working one, or joins the run
     * that already waits (kMaxWaitingConfigurationRuns).
     */
    void StartSettings();

    /**
     * The configuration thread takes the next waiting run with the settings as they are now;
     * false when none waits, and then the thread ends (a later request starts a new one). A run
     * starts no sooner than kMinConfigurationRunSpacing after the previous one started: the wait
     * ends at once when the agent stops (the run then ends before any request).
     */
    bool takeConfigurationRun(RunSnapshot& run);

    /**
     * The channel of the target is still this agent's: open, on the same stream connection,
     * under the same number and REST port. A run that outlived its connection must not write to
     * a channel that the server may have given to another camera.
     */
    bool holdsChannel(const ChannelTarget& target);

    /** A new track-id namespace, after every channel opening. */
    void UpdateID();

    /** The 16-byte track id of (kind, id) in the current namespace. */
    void maketrackid(unsigned char* uuid, int kind, int id);

    /** De-duplicated diagnostic: each caption and description once per engine lifetime. */
    void pushPluginDiagnosticEvent2(
        nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description);

    /** The communication thread's body. */
    void CommThread();

    bool pushCompressedVideoFrame2(const nx::sdk::analytics::ICompressedVideoPacket* packet);

    /**
     * Updates the frame-rate window with one frame time stamp; true when the frame-rate warning
     * is due now.
     */
    bool updateFrameRateWindow(int64_t timestampUs);

    std::string manifestString1() const;

    void startFetchingMetadata(const nx::sdk::analytics::IMetadataTypes* metadataTypes);
    void stopFetchingMetadata();

    // Uncalled members of the class; they carry no state of the running plug-in.
    int64_t usSinceEpoch() const;
    void setObjectCount(int count);
    void processVideoFrame(const nx::sdk::analytics::IDataPacket* packet, const char* caller);

    /**
     * Deletes the zones of a clearing order (GetClearZonesOrder) on the server and forgets the
     * remembered zones; the deletions stop once the guard has stopped the run.
     */
    void ClearZones(const std::string& baseUrl, const std::string& credentials,
        const std::vector<int>& order, const RunGuard& guard = RunGuard());
    /**
     * Deletes the observables of a clearing order (GetClearObservablesOrder, readers first) and
     * forgets the remembered ones; the deletions stop once the guard has stopped the run.
     */
    void ClearObservables(const std::string& baseUrl, const std::string& credentials,
        const std::vector<int>& order, const RunGuard& guard = RunGuard());

    /** The metadata conversion hands its packets to the VMS through this. */
    using nx::sdk::analytics::ConsumingDeviceAgent::pushMetadataPacket;
    /**
     * Object packets this camera may still hand the VMS: earned by the video frames sent to the
     * server and by time, taken by the metadata conversion's object packets.
     */
    ObjectPacketRate m_object_packet_rate;

    /**
     * The re-creation guard (kRecreationGuard) and the pause between attempts (kRetryPause);
     * tests shorten them, and give the defaults back when they end. Both are waited in steps of
     * 100 ms (or less, for shorter times) that watch for the stop.
     */
    static void setTimingForTests(
        std::chrono::milliseconds recreationGuard, std::chrono::milliseconds retryPause);
    /** The re-creation guard that communication threads apply now. */
    static std::chrono::milliseconds recreationGuard();
    /** The pause between attempts that communication threads make now. */
    static std::chrono::milliseconds retryPause();

protected:
    std::string manifestString() const override;
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> settingsReceived() override;
    bool pushCompressedVideoFrame(
        const nx::sdk::analytics::ICompressedVideoPacket* videoPacket) override;
    bool pushUncompressedVideoFrame(
        const nx::sdk::analytics::IUncompressedVideoFrame* videoFrame) override;
    void doSetNeededMetadataTypes(nx::sdk::Result<void>* outResult,
        const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes) override;

public:
    // Display flags, written under m_settings_mutex, read by the metadata conversion without it.
    std::atomic<bool> m_show_height{true};
    std::atomic<bool> m_show_area{true};
    std::atomic<bool> m_show_color{false};
    std::atomic<bool> m_metric_units{true};
    /** "Auto" or a pinned "Server 1" to "Server 4"; guarded by m_settings_mutex. */
    std::string m_selected_server = "Auto";

    /** The agent's engine, alive for the agent's whole life (m_engine_ref). */
    Engine* m_engine = nullptr;
    std::string m_url;
    std::string m_device_id;
    std::string m_device_name;

    /** First and second words of every track id; the communication thread's after construction. */
    int32_t m_session_stamp = 0;
    int32_t m_instance_no = 0;

    // Frame-rate window, used by the VMS frame thread only.
    int64_t m_frame_ts[32] = {};
    int32_t m_frame_count = 0;
    int32_t m_low_fps_count = 0;
    bool m_low_fps_reported = false;
    int64_t m_last_low_fps_report_us = 0;

    // What the last configuration run left on the server.
    std::map<int, int> m_zone_ids;
    std::map<int, ObservableRecord> m_observable_ids;
    std::map<int, int> m_index_of_id; //< guarded by m_counts_mutex
    std::map<int, int> m_counter_values; //< guarded by m_counts_mutex
    std::mutex m_counts_mutex;
    std::string m_last_tracking_engine;
    std::string m_last_dlfilter_type;
    std::map<int, bool> m_counter_visible; //< guarded by m_counts_mutex

    // The channel, guarded by m_channel_mutex.
    int32_t m_channel = 0;
    int32_t m_rest_port = 8080;
    std::atomic<bool> m_channel_open{false};
    std::mutex m_channel_mutex;
    std::mutex m_client_mutex;
    std::condition_variable m_channel_cv;
    /**
     * The stream connection on which the channel is open: raised by an opening on a connection
     * whose channel was not open yet; guarded by m_channel_mutex.
     */
    uint64_t m_channel_connection = 0;
    /**
     * The budget of the slot whose server opened the channel, for its configuration runs;
     * guarded by m_channel_mutex.
     */
    std::shared_ptr<PeerBudget> m_peer_budget;

    /**
     * Present once the first settings arrived; holds no thread: the communication thread belongs
     * to the library's record of threads (startTrackedThread) from its start.
     */
    std::unique_ptr<std::thread> m_comm_thread;
    /** Client of the current attempt; created and deleted by the communication thread. */
    std::unique_ptr<zyl_client> m_client; //< guarded by m_client_mutex
    std::string m_peer_address;
    int32_t m_server_index = -1;
    std::atomic<bool> m_stopping{false};
    /** The agent's event loop, run only by the communication thread. */
    asio::io_context m_io_context;

    std::map<std::string, std::string> m_settings; //< guarded by m_settings_mutex
    std::mutex m_settings_mutex;
    std::mutex m_settings_run_mutex;

    /**
     * Configuration runs asked for (StartSettings calls), including those that joined a waiting
     * run; lets tests follow the runs.
     */
    std::atomic<int> m_configuration_runs{0};
    // The configuration thread and the runs waiting behind its run; guarded by m_settings_mutex.
    bool m_config_thread_running = false;
    int m_config_runs_waiting = 0;
    /** When the agent's last configuration run started (kMinConfigurationRunSpacing). */
    std::chrono::steady_clock::time_point m_last_run_start{};

private:
    int release(bool internal) const;
    /** The stop: the communication thread, its pauses and any configuration wait end. */
    void stop(int count);

    /** One pass's connection attempt to the chosen server. */
    void attemptConnection(const std::string& address, const std::string& port,
        const std::string& selection, std::set<int>& exclusion);
    /** Runs the event loop until it has no work left; no exception gets out. */
    void runEventLoop();
    /** Waits up to the duration in stop-watching steps; false when the agent stopped. */
    bool pauseUnlessStopping(std::chrono::milliseconds duration);
    void communicate();

    /** Guards the pair (reference count, internal count) for the stop rule. */
    mutable std::mutex m_ref_mutex;
    mutable int m_internal_refs = 0;
    /** m_comm_thread is set; readable from any releasing thread. */
    std::atomic<bool> m_comm_thread_started{false};

    /** Settings handlers are posted only while the communication thread can still run them. */
    std::mutex m_post_mutex;
    bool m_comm_ended = false;

    std::atomic<bool> m_codec_complaint_logged{false};

    // Fields of the uncalled operations.
    std::mutex m_object_mutex;
    std::vector<ObjectContext> m_object_contexts{1};
    int32_t m_processed_frames = 0;
    int64_t m_last_frame_timestamp_us = 0;
};

} // namespace nx::vms_server_plugins::analytics::stub
