/*
 * Keeps the pool of up to four AI servers that the camera agents share, and watches it from one
 * monitor thread. Settings fill the slots; agents read them through GetServerAddressInfo, take a
 * slot by usage count and report failed or recovered connections, all under m_engine_mutex. The
 * monitor wakes once per cycle, compares that state with its last snapshots and raises an event
 * when no address is set or servers cannot be reached. Raising an event can drop the last
 * reference to the engine, so m_ref_mutex and m_ending decide whether the monitor may still take a
 * reference, and the destructor can run on the monitor itself.
 */
#include "engine/engine.h"

#include <limits>

#include <curl/curl.h>

#include <nx/kit/debug.h>
#include <nx/kit/utils.h>

#include "common/credentials.h"
#include "common/debug_print.h"
#include "common/plugin_threads.h"
#include "common/rest_client.h"
#include "common/thread_name.h"
#include "engine/engine_manifest.h"
#include "engine/ini.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

// Shared by every engine in the process and read afresh at the start of each wait, so a new value
// applies from the next cycle, not to a wait already under way.
std::atomic<long long> monitorCycleMs{5000};

} // namespace

// The monitor thread starts last, once the capabilities, the credentials and libcurl's global
// state are in place.
Engine::Engine(nx::sdk::analytics::Plugin* plugin):
    nx::sdk::analytics::Engine(ini().enableOutput, ""),
    m_plugin(plugin)
{
    obtainPluginHomeDir();
    initCapabilities();
    // One user and password for all AI servers, kept beside the ini file; never printed.
    m_rest_credentials = readRestCredentials(nx::kit::IniConfig::iniFilesDir());
    dprintf("Engine::Engine started\n");
    // Paired with curl_global_cleanup in the destructor, which runs after the monitor has been
    // joined or handed over.
    curl_global_init(CURL_GLOBAL_ALL);
    m_monitor_thread = std::make_unique<std::thread>(
        [this]()
        {
            // An engine destroyed on its monitor has handed the thread over to the library's
            // record of threads, which waits for this step before the library may go.
            if (messageThread())
                trackedThreadEnded();
        });
}

Engine::~Engine()
{
    {
        // The flag is set under the mutex the monitor waits with; otherwise the notification could
        // fall between its check and its sleep, and the join below would last until the cycle ran
        // out.
        const std::lock_guard<std::mutex> lock(m_monitor_mutex);
        m_monitor_stop = true;
        m_monitor_cv.notify_all();
    }
    if (m_monitor_thread && m_monitor_thread->joinable())
    {
        // The last reference may go on the monitor itself (a handler of its events drops it):
        // a thread cannot join itself, and the monitor touches nothing of the engine after the
        // release that destroys it.
        if (m_monitor_thread->get_id() == std::this_thread::get_id())
            adoptCurrentThread(std::move(*m_monitor_thread));
        else
            m_monitor_thread->join();
    }
    // Wakes callers still waiting in GetServerAddressInfo, which then return false.
    Close2();
    curl_global_cleanup();
}

// Separates the last release from the others, so that the monitor cannot revive an engine that is
// about to be destroyed.
int Engine::releaseRef() const
{
    // The count check and the decrement must be one step: at a count of 2, two threads releasing
    // at once could both see 2, both take the first path, and reach zero without m_ending being
    // set.
    std::unique_lock<std::mutex> lock(m_ref_mutex);
    if (refCount() > 1)
        return nx::sdk::analytics::Engine::releaseRef(); //< others hold references: not zero
    // The last reference: nobody holds another, and the monitor takes none from here on.
    m_ending = true;
    // Must be unlocked before the final release: that release destroys the mutex with the engine,
    // and the destructor joins the monitor, which may itself be waiting for this mutex in
    // pushFromMonitor.
    lock.unlock();
    return nx::sdk::analytics::Engine::releaseRef();
}

// Raises an event while holding a reference of its own, so the engine outlives the call even if
// the event's handler drops the others. Returns false when the engine has been destroyed here, and
// the caller must then leave without touching any member.
bool Engine::pushFromMonitor(
    nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description)
{
    {
        const std::lock_guard<std::mutex> lock(m_ref_mutex);
        if (m_ending)
            return true; //< destroyed on another thread, which stops and joins the monitor
        addRef();
    }
    pushPluginDiagnosticEvent(level, std::move(caption), std::move(description));
    // Zero means this release was the last and has already run the destructor on the monitor
    // thread, so only the returned number may be used after it.
    return releaseRef() > 0;
}

void Engine::Close2()
{
    const std::lock_guard<std::mutex> lock(m_engine_mutex);
    m_stop_waiting = true;
    m_server_cv.notify_all();
}

void Engine::setMonitorCycleForTests(std::chrono::milliseconds cycle)
{
    monitorCycleMs = cycle.count();
}

bool Engine::isUsableAddress(const std::string& address)
{
    return !address.empty() && address != "0.0.0.0";
}

void Engine::obtainPluginHomeDir()
{
    const auto utilityProvider = m_plugin ? m_plugin->utilityProvider() : nullptr;
    if (!NX_KIT_ASSERT(utilityProvider, "utilityProvider"))
        return; //< The home directory is only printed; go on without it.

    const nx::sdk::Ptr<nx::sdk::IString> homeDir(utilityProvider->homeDir());
    if (homeDir && homeDir->str())
        m_plugin_home_dir = homeDir->str();

    if (m_plugin_home_dir.empty())
        debugOut() << "Plugin home dir: absent" << std::endl;
    else
        debugOut() << "Plugin home dir: " << nx::kit::utils::toString(m_plugin_home_dir) << std::endl;
}

// Each capability is appended with a leading bar and the first bar is cut at the end:
// deviceDependent together with the pixel format yuv420 gives
// "deviceDependent|needUncompressedVideoFrames_yuv420". An invalid format is only logged, and the
// engine stays with compressed frames.
void Engine::initCapabilities()
{
    m_capabilities.clear();
    if (ini().deviceDependent)
        m_capabilities += "|deviceDependent";

    const std::string pixelFormat = ini().needUncompressedVideoFrames;
    if (!pixelFormat.empty())
    {
        if (nx::sdk::analytics::pixelFormatFromStdString(pixelFormat))
        {
            // From here on, agents refuse compressed frames
            // (DeviceAgent::pushCompressedVideoFrame), so the flag and the capability text have to
            // change together.
            m_need_uncompressed_frames = true;
            m_capabilities += "|needUncompressedVideoFrames_" + pixelFormat;
        }
        else
        {
            debugOut() << "ERROR: Invalid value of needUncompressedVideoFrames in "
                << ini().iniFile() << ": [" << textForLog(pixelFormat) << "]." << std::endl;
        }
    }

    if (!m_capabilities.empty() && m_capabilities[0] == '|')
        m_capabilities.erase(0, 1);

    dprintf("m_capabilities:%s\n", m_capabilities.c_str());
}

bool Engine::isCompatible(const nx::sdk::IDeviceInfo* /*deviceInfo*/) const
{
    return true;
}

std::string Engine::manifestString1() const
{
    return buildEngineManifestText(m_capabilities);
}

std::string Engine::manifestString() const
{
    return checkedManifest(manifestString1(), "engine_manifest.json");
}

nx::sdk::Result<const nx::sdk::ISettingsResponse*> Engine::settingsReceived()
{
    std::string firstAddress;
    {
        const std::lock_guard<std::mutex> lock(m_engine_mutex);
        // Set even when every address is empty: it lets the monitor begin watching, and so report
        // that no address is set.
        m_settings_received = true;
        m_configured_servers.clear();

        for (int n = 1; n <= 4; ++n)
        {
            const int i = n - 1;
            std::string address = settingValue(str_fmt("Server%d.Address", n));
            std::string port = settingValue(str_fmt("Server%d.Port", n));
            if (address != m_server_addr[i] || port != m_server_port[i])
            {
                // A server that moved is asked for its web port again; until then the default.
                m_web_port[i] = 8080;
                // What failed was the old address: the unreachable-server report names only
                // addresses that are configured now.
                m_failed_servers.erase(i);
            }
            m_server_addr[i] = std::move(address);
            m_server_port[i] = std::move(port);
        }

        // Worked out anew each time, so that clearing the last address makes GetServerAddressInfo
        // wait again instead of returning slots without a server.
        m_has_server = false;
        for (int i = 0; i < 4; ++i)
        {
            if (!isUsableAddress(m_server_addr[i]))
            {
                m_failed_servers.erase(i); //< A slot without a server cannot be unreachable.
                continue;
            }
            m_has_server = true;
            // A set, so two slots with the same address and port make one entry; the monitor uses
            // it only to see whether it is empty or has changed.
            m_configured_servers.insert({m_server_addr[i], m_server_port[i]});
            dprintf("engine:: server address set:%s %d\n",
                urlForLog(m_server_addr[i].c_str()).c_str(), i);
        }

        if (m_has_server)
            m_server_cv.notify_one();

        m_show_error_message = toBool(settingValue("Engine.Showerrormessage"));
        firstAddress = m_server_addr[0];
    }
    dprintf("Engine::settingsReceived thread:%x %s\n", 0, urlForLog(firstAddress.c_str()).c_str());
    return nullptr;
}

// Returns false only when the engine is stopping. True with timedOut set means two seconds passed
// without a server, and nothing was filled in. When a server is already known the call returns at
// once and leaves timedOut as the caller set it.
bool Engine::GetServerAddressInfo(
    std::vector<std::tuple<std::string, std::string>>& servers,
    std::set<int>& usable,
    bool& timedOut)
{
    std::unique_lock<std::mutex> lock(m_engine_mutex);

    const auto fill =
        [&]()
        {
            // All four slots are appended, usable or not, so that with a vector that came in empty
            // the position equals the slot index: with slots 0 and 2 configured, servers has four
            // entries and usable is {0, 2}.
            for (int i = 0; i < 4; ++i)
            {
                servers.emplace_back(m_server_addr[i], m_server_port[i]);
                if (isUsableAddress(m_server_addr[i]))
                    usable.insert(i);
            }
        };

    if (m_has_server)
    {
        fill();
        return true;
    }

    const bool woken = m_server_cv.wait_until(lock,
        std::chrono::steady_clock::now() + std::chrono::seconds(2),
        [this]() { return m_has_server || m_stop_waiting; });
    if (!woken)
    {
        timedOut = true;
        return true;
    }

    timedOut = false;
    if (m_stop_waiting)
        return false;
    fill();
    return true;
}

// Picks the candidate with the fewest users and counts the new user under the same lock, so agents
// that connect together see each other's choice. The set is ordered and the comparison strict, so
// the lowest index wins a tie: with usage 2, 1, 1, 0 and candidates {0, 1, 2}, slot 1 is chosen
// and its usage becomes 2. Without a valid candidate the result is slot 0, counted as well.
int Engine::CheckoutLowUsageServer(std::set<int>& candidates)
{
    const std::lock_guard<std::mutex> lock(m_engine_mutex);
    int chosen = 0;
    int lowest = std::numeric_limits<int>::max();
    for (const int index: candidates)
    {
        if (index < 0 || index > 3)
            continue; //< Not a slot: never index the pool with it.
        if (m_server_usage[index] < lowest)
        {
            lowest = m_server_usage[index];
            chosen = index;
        }
    }
    ++m_server_usage[chosen];
    return chosen;
}

// Adds or takes back one user of a slot. CheckoutLowUsageServer already counts its own pick, so
// acquiring that slot again would count the user twice.
void Engine::CheckoutServerUsage(int index, bool acquire)
{
    if (index < 0 || index > 3)
        return;
    const std::lock_guard<std::mutex> lock(m_engine_mutex);
    m_server_usage[index] += acquire ? 1 : -1;
}

void Engine::MarkServerFailed(int index, const std::string& address, const std::string& port)
{
    if (index < 0 || index > 3)
        return;
    const std::lock_guard<std::mutex> lock(m_engine_mutex);
    // A connection attempt can outlast a change of the slot (a dead address takes minutes to
    // give up): its failure is the old server's, and the report names only servers configured
    // now.
    if (m_server_addr[index] != address || m_server_port[index] != port)
        return;
    m_failed_servers.insert(index);
}

void Engine::ClearServerFailed(int index, const std::string& address, const std::string& port)
{
    if (index < 0 || index > 3)
        return;
    const std::lock_guard<std::mutex> lock(m_engine_mutex);
    // An attempt that began before the slot changed reached the old server: it says nothing of
    // the server configured now.
    if (m_server_addr[index] != address || m_server_port[index] != port)
        return;
    m_failed_servers.erase(index);
}

//-------------------------------------------------------------------------------------------------
// Diagnostics

void Engine::pushPluginDiagnosticEvent1(
    nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description)
{
    if (m_show_error_message)
        pushPluginDiagnosticEvent(level, std::move(caption), std::move(description));
}

void Engine::pushPluginDiagnosticEventOnce(
    nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description)
{
    // Not recorded while diagnostics are off, so that it can still be shown once they are on.
    if (!m_show_error_message)
        return;
    // Lookup and insertion are one step under the lock, so two agents reporting the same text at
    // once raise a single event.
    const std::lock_guard<std::mutex> lock(m_diag_mutex);
    if (!m_sent_diagnostics.insert(caption + description).second)
        return;
    pushPluginDiagnosticEvent(level, std::move(caption), std::move(description));
}

// The monitor's body. Returns true when an event's release destroyed the engine on this thread,
// after which only locals and statics may be used, and false after an ordinary stop.
bool Engine::messageThread()
{
    using Level = nx::sdk::IPluginDiagnosticEvent::Level;

    setCurrentThreadName(kMonitorThreadName);
    dprintf("start Engine::messageThread()\n");

    int last_da = 0;
    std::set<std::tuple<std::string, std::string>> configured_snapshot;
    std::set<int> failed_snapshot;
    int no_address_cycles = 0;
    int failed_cycles = 0;

    while (true)
    {
        {
            std::unique_lock<std::mutex> lock(m_monitor_mutex);
            if (m_monitor_stop)
                break;
            const auto deadline = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(monitorCycleMs.load());
            // The wait comes before any check, so the first look at the servers is one full cycle
            // after the start.
            m_monitor_cv.wait_until(lock, deadline, [this]() { return m_monitor_stop; });
            if (m_monitor_stop)
                break;
        }

        std::unique_lock<std::mutex> lock(m_engine_mutex);
        if (!m_settings_received)
            continue; //< Idle until the engine settings first arrive.
        ++m_monitor_watch_cycles;

        const int da = m_numbar_da;
        const bool no_address = m_configured_servers.empty() && da > 0;
        // A different number of agents or a different set of servers restarts the reporting: a
        // missing address is then reported in this cycle instead of after the quiet period.
        const bool changed = da != last_da || m_configured_servers != configured_snapshot;
        if (changed)
        {
            configured_snapshot = m_configured_servers;
            last_da = da;
        }

        if (no_address)
        {
            // Released before the event goes out: its handler may drop the last reference, and the
            // destructor, then running on this thread, takes the same mutex in Close2.
            lock.unlock();
            dprintf("no address set:%d last_da:%d m_numbar_da:%d\n", 1, last_da, da);
            // A report sets the counter to 1, so 24 unchanged cycles pass in silence and the 25th
            // reports again: every 125 s with the default cycle of 5000 ms.
            if (no_address_cycles <= 24 && !changed)
            {
                ++no_address_cycles;
                continue;
            }
            static const std::string kNoAddress =
                "Set Orvo Ai server address in System Administration/Plugins/Orvo Ai Server plugin";
            dprintf("%s\n", kNoAddress.c_str());
            no_address_cycles = 1;
            if (m_show_error_message
                && !pushFromMonitor(Level::error, "No Orvo Ai server address is set", kNoAddress))
            {
                dprintf("leaving Engine::messageThread()\n");
                return true;
            }
            continue;
        }

        const bool failed_changed = m_failed_servers != failed_snapshot;
        if (failed_changed)
            failed_snapshot = m_failed_servers;
        // Addresses are copied while the lock is held, because settingsReceived may replace them
        // as soon as it is released.
        std::vector<std::pair<std::string, std::string>> failed;
        for (const int index: failed_snapshot)
        {
            if (index >= 0 && index < 4)
                failed.emplace_back(m_server_addr[index], m_server_port[index]);
        }
        lock.unlock();

        // When the last failed server recovers, the snapshot has just become empty, so nothing is
        // reported; a later failure counts as a change and is reported at once.
        if (failed_snapshot.empty())
            continue;
        dprintf("failed_servers\n");
        // The same rhythm as for the missing address: at once on any change of a non-empty failed
        // set, otherwise on every 25th cycle.
        if (failed_cycles > 24 || failed_changed)
        {
            std::string description =
                "Following server address are cannot be connected, check the address or server status. ";
            for (const auto& [address, port]: failed)
                description += urlForLog(address.c_str()) + ":" + port + ",";
            failed_cycles = 1;
            if (m_show_error_message
                && !pushFromMonitor(Level::error, "One or more server cannot be connected", description))
            {
                dprintf("%s\n", description.c_str());
                dprintf("leaving Engine::messageThread()\n");
                return true;
            }
            dprintf("%s\n", description.c_str());
        }
        else
        {
            ++failed_cycles;
        }
    }

    dprintf("leaving Engine::messageThread()\n");
    return false;
}

} // namespace nx::vms_server_plugins::analytics::stub
