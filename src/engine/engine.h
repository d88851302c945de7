#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nx/sdk/analytics/helpers.h>

#include "common/peer_budget.h"

namespace nx::vms_server_plugins::analytics::stub {

/**
 * One engine per VMS request: the pool of up to four AI servers, the count of live device
 * agents, the diagnostics gates and the monitor thread. The pool members are used directly by
 * the device agents' threads, always under m_engine_mutex.
 */
class Engine: public nx::sdk::analytics::Engine
{
public:
    explicit Engine(nx::sdk::analytics::Plugin* plugin);
    ~Engine() override;

    /**
     * Counts down under m_ref_mutex, so that the monitor never takes a reference to an engine
     * whose count has reached zero; at zero the engine is deleted on this thread, whichever it is
     * (the monitor's own included).
     */
    int releaseRef() const override;

    bool isCompatible(const nx::sdk::IDeviceInfo* deviceInfo) const override;

    /** Waits up to 2 s for a usable server slot; false when the engine is going away. */
    bool GetServerAddressInfo(
        std::vector<std::tuple<std::string, std::string>>& servers,
        std::set<int>& usable,
        bool& timedOut);

    /** Picks the least used candidate (lowest index on a tie) and charges it. */
    int CheckoutLowUsageServer(std::set<int>& candidates);

    /** Charges (acquire) or releases one assignment of a slot. */
    void CheckoutServerUsage(int index, bool acquire);

    /**
     * Records that no connection could be made to the slot's server at address and port, the
     * texts the attempt used; nothing when the slot holds other ones by now.
     */
    void MarkServerFailed(int index, const std::string& address, const std::string& port);

    /**
     * Records that a connection was made to the slot's server at address and port, the texts the
     * attempt used: the slot is no longer unreachable. Nothing when the slot holds other ones by
     * now: a failure recorded since is the new server's.
     */
    void ClearServerFailed(int index, const std::string& address, const std::string& port);

    /** The plain gate: passes the event on while "Engine.Showerrormessage" is on. */
    void pushPluginDiagnosticEvent1(
        nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description);

    /** The de-duplicating gate: each caption and description once per engine lifetime. */
    void pushPluginDiagnosticEventOnce(
        nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description);

    /**
     * The budget of what the server of a slot (0 to 3) makes the plug-in hold: its REST answers
     * and documents, its stream frames, its cameras' receive buffers and queued frames. Null for
     * an index outside the slots.
     */
    std::shared_ptr<PeerBudget> peerBudget(int index) const
    {
        return index >= 0 && index < (int) m_peer_budgets.size() ? m_peer_budgets[(size_t) index]
                                                                 : nullptr;
    }

    /** "user:password" for the AI servers' REST interface; empty when none is configured. */
    const std::string& restCredentials() const { return m_rest_credentials; }

    /** The monitor's cycle; 5 s unless a test shortens it before creating engines. */
    static void setMonitorCycleForTests(std::chrono::milliseconds cycle);

    static bool isUsableAddress(const std::string& address);

    void Init2() {}
    void Close2();

protected:
    std::string manifestString() const override;
    nx::sdk::Result<const nx::sdk::ISettingsResponse*> settingsReceived() override;
    void getPluginSideSettings(
        nx::sdk::Result<const nx::sdk::ISettingsResponse*>* outResult) const override;
    void doObtainDeviceAgent(nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*>* outResult,
        const nx::sdk::IDeviceInfo* deviceInfo) override;

public:
    std::string manifestString1() const;

    // Diagnostics gate.
    std::mutex m_diag_mutex;
    std::set<std::string> m_sent_diagnostics;

    nx::sdk::analytics::Plugin* const m_plugin;

    // Monitor thread.
    std::mutex m_monitor_mutex;
    std::condition_variable m_monitor_cv;
    std::unique_ptr<std::thread> m_monitor_thread;
    bool m_monitor_stop = false;
    /** Cycles the monitor has watched since the settings arrived; lets tests count cycles. */
    std::atomic<int> m_monitor_watch_cycles{0};

    // Written during construction only.
    std::string m_plugin_home_dir;
    std::string m_capabilities;
    bool m_need_uncompressed_frames = false;
    std::string m_rest_credentials;

    // The server pool, guarded by m_engine_mutex.
    std::array<std::string, 4> m_server_addr;
    std::array<std::string, 4> m_server_port;
    int m_web_port[4] = {8080, 8080, 8080, 8080};
    int m_server_usage[4] = {0, 0, 0, 0};
    std::mutex m_engine_mutex;
    std::condition_variable m_server_cv;
    bool m_has_server = false;
    bool m_settings_received = false;
    int m_numbar_da = 0;
    std::set<int> m_failed_servers;
    std::set<std::tuple<std::string, std::string>> m_configured_servers;
    std::atomic<bool> m_show_error_message{true};
    /** One budget per slot, whoever its server is: fixed for the engine's life. */
    const std::array<std::shared_ptr<PeerBudget>, 4> m_peer_budgets{std::make_shared<PeerBudget>(),
        std::make_shared<PeerBudget>(), std::make_shared<PeerBudget>(),
        std::make_shared<PeerBudget>()};
    bool m_stop_waiting = false;

private:
    void initCapabilities();
    void obtainPluginHomeDir();
    /** The monitor's body; true when the engine was destroyed on this thread as it ended. */
    bool messageThread();
    /**
     * Pushes one of the monitor's events while holding a reference to the engine, so that a
     * handler that drops the VMS's last reference (to the engine, or to an agent that holds it)
     * leaves the engine alive until the push has returned. False when the engine was destroyed
     * by the release of that reference: the monitor must touch nothing of it any more.
     */
    bool pushFromMonitor(nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption,
        std::string description);

    /** Guards the count's last step against the monitor's taking of a reference. */
    mutable std::mutex m_ref_mutex;
    /** The count has reached zero: the engine is being destroyed; guarded by m_ref_mutex. */
    mutable bool m_ending = false;
};

} // namespace nx::vms_server_plugins::analytics::stub
