#include "device_agent/device_agent.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include <nx/kit/debug.h>

#include "common/debug_print.h"
#include "common/plugin_threads.h"
#include "common/rest_client.h"
#include "engine/engine.h"
#include "engine/ini.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

/** Every agent and every channel opening gets its own instance number. */
std::atomic<int> dainstance{0};

int32_t sessionStampNow()
{
    // Seconds since 2017-07-14 02:40:00 UTC: small enough for the first word of a track id.
    return (int32_t) (time(nullptr) - 1500000000);
}

const char* text(const char* value)
{
    return value ? value : "";
}

/** A settings handler's reference: given back when the handler has run or is discarded. */
class InternalRef
{
public:
    explicit InternalRef(const DeviceAgent* agent): m_agent(agent) { m_agent->addInternalRef(); }
    InternalRef(InternalRef&& other) noexcept: m_agent(std::exchange(other.m_agent, nullptr)) {}
    InternalRef(const InternalRef&) = delete;
    InternalRef& operator=(const InternalRef&) = delete;
    InternalRef& operator=(InternalRef&&) = delete;
    ~InternalRef() { release(); }

    void release()
    {
        if (const DeviceAgent* agent = std::exchange(m_agent, nullptr))
            agent->releaseInternalRef();
    }

private:
    const DeviceAgent* m_agent;
};

} // namespace

DeviceAgent::DeviceAgent(Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo):
    ConsumingDeviceAgent(deviceInfo, ini().enableOutput, "")
{
    m_session_stamp = sessionStampNow();
    m_instance_no = dainstance++;
    Init2(engine, deviceInfo);
}

void DeviceAgent::Init2(Engine* engine, const nx::sdk::IDeviceInfo* deviceInfo)
{
    m_engine = engine;
    m_engine_ref = nx::sdk::shareToPtr(engine);
    if (deviceInfo)
    {
        // The device's login and password are neither printed nor kept; its URL is printed
        // without any user information it may carry.
        dprintf("Init2 model:%s id:%s url:%s\n", text(deviceInfo->model()),
            text(deviceInfo->id()), urlForLog(deviceInfo->url()).c_str());
        dprintf("Init2 vendor:%s, firmware:%s, name:%s\n",
            text(deviceInfo->vendor()), text(deviceInfo->firmware()), text(deviceInfo->name()));
        m_url = text(deviceInfo->url());
        m_device_id = text(deviceInfo->id());
        m_device_name = text(deviceInfo->name());
    }
    if (m_engine)
    {
        const std::lock_guard<std::mutex> lock(m_engine->m_engine_mutex);
        ++m_engine->m_numbar_da;
    }
}

DeviceAgent::~DeviceAgent()
{
    dprintf("DeviceAgent::~DeviceAgent()\n");
    Close2();
    // The client goes before the event loop that its socket and closures belong to; closures
    // still queued on the loop are then destroyed unrun (and free their items).
    m_client.reset();
}

void DeviceAgent::Close2()
{
    dprintf("Close2()\n");
    m_stopping = true;
    if (m_client)
        m_client->close();
    {
        const std::lock_guard<std::mutex> lock(m_channel_mutex);
        m_stopping = true;
        m_channel_cv.notify_all();
    }
    if (m_engine)
    {
        const std::lock_guard<std::mutex> lock(m_engine->m_engine_mutex);
        --m_engine->m_numbar_da;
    }
    dprintf("Close2() end\n");
}

//-------------------------------------------------------------------------------------------------
// References and the stop rule

void DeviceAgent::addInternalRef() const
{
    const std::lock_guard<std::mutex> lock(m_ref_mutex);
    addRef();
    ++m_internal_refs;
}

int DeviceAgent::releaseInternalRef() const
{
    return release(/*internal*/ true);
}

int DeviceAgent::releaseRef() const
{
    return release(/*internal*/ false);
}

int DeviceAgent::internalRefCount() const
{
    const std::lock_guard<std::mutex> lock(m_ref_mutex);
    return m_internal_refs;
}

int DeviceAgent::release(bool internal) const
{
    std::unique_lock<std::mutex> lock(m_ref_mutex);
    if (internal)
        --m_internal_refs;

    // Every release is decided and counted down under the lock, so that two releases cannot
    // both see references that the other is about to give up. The stop itself runs unlocked;
    // this caller's own reference keeps the agent alive meanwhile.
    while (m_comm_thread_started && !m_stopping && refCount() - 1 <= m_internal_refs)
    {
        const int count = refCount();
        lock.unlock();
        const_cast<DeviceAgent*>(this)->stop(count);
        lock.lock();
    }

    if (refCount() > 1)
        return ConsumingDeviceAgent::releaseRef(); //< cannot reach zero: others hold references
    // The last reference: nobody else can release concurrently, and the agent dies here.
    lock.unlock();
    return ConsumingDeviceAgent::releaseRef();
}

void DeviceAgent::stop(int count)
{
    dprintf("DeviceAgent::releaseRef() %d\n", count);
    m_stopping = true;
    {
        const std::lock_guard<std::mutex> lock(m_client_mutex);
        if (m_client)
            m_client->close();
    }
    {
        const std::lock_guard<std::mutex> lock(m_channel_mutex);
        m_stopping = true;
    }
    m_channel_cv.notify_all();
}

//-------------------------------------------------------------------------------------------------
// Settings

nx::sdk::Result<const nx::sdk::ISettingsResponse*> DeviceAgent::settingsReceived()
{
    dprintf("DeviceAgent::settingsReceived() %s\n", urlForLog(m_url.c_str()).c_str());
    {
        const std::lock_guard<std::mutex> lock(m_settings_mutex);
        m_settings = currentSettings();
        m_show_height = toBool(settingValue("va.objshow.height"));
        m_show_area = toBool(settingValue("va.objshow.area"));
        m_show_color = toBool(settingValue("va.objshow.color"));
        const std::string unit = settingValue("va.display.unit");
        m_metric_units = unit == "Metric" || unit == "\"Metric\"";
        m_selected_server = settingValue("va.server.selected");
    }

    if (m_comm_thread)
    {
        notifySettings();
        return nullptr;
    }

    // The thread holds the agent, and the agent its engine.
    addInternalRef();
    m_comm_thread_started = true;
    try
    {
        // Not joined by the agent, which its own thread may destroy: the library's record of
        // threads keeps it until it has ended, so the library is not unloaded under it.
        startTrackedThread([this]() { CommThread(); });
        m_comm_thread = std::make_unique<std::thread>();
    }
    catch (const std::exception& e)
    {
        // No thread: give its reference back; the next settings try again.
        dprintf("DeviceAgent::settingsReceived() cannot start the communication thread: %s\n",
            e.what());
        m_comm_thread.reset();
        m_comm_thread_started = false;
        releaseInternalRef(); //< the VMS still holds its reference, so the agent lives on
    }
    return nullptr;
}

void DeviceAgent::notifySettings()
{
    const std::lock_guard<std::mutex> lock(m_post_mutex);
    if (m_comm_ended)
        return; //< nobody would run the handler; a configuration run needs an open channel anyway
    InternalRef ref(this);
    asio::post(m_io_context,
        [this, ref = std::move(ref)]() mutable
        {
            try
            {
                if (m_channel_open)
                    StartSettings();
            }
            catch (const std::exception& e)
            {
                dprintf("DeviceAgent settings handler: %s\n", e.what());
            }
            ref.release();
        });
}

//-------------------------------------------------------------------------------------------------
// Track ids

void DeviceAgent::UpdateID()
{
    m_session_stamp = sessionStampNow();
    m_instance_no = dainstance++;
}

void DeviceAgent::maketrackid(unsigned char* uuid, int kind, int id)
{
    const int32_t words[4] = {m_session_stamp, m_instance_no, (int32_t) (kind | 0x100), (int32_t) id};
    static_assert(sizeof(words) == 16);
    std::memcpy(uuid, words, sizeof(words)); //< little-endian words, as the hosts we run on
}

//-------------------------------------------------------------------------------------------------
// Diagnostics

void DeviceAgent::pushPluginDiagnosticEvent2(
    nx::sdk::IPluginDiagnosticEvent::Level level, std::string caption, std::string description)
{
    if (m_engine)
        m_engine->pushPluginDiagnosticEventOnce(level, std::move(caption), std::move(description));
}

//-------------------------------------------------------------------------------------------------
// Metadata types and other SDK hooks

void DeviceAgent::doSetNeededMetadataTypes(
    nx::sdk::Result<void>* outResult, const nx::sdk::analytics::IMetadataTypes* neededMetadataTypes)
{
    if (!neededMetadataTypes || neededMetadataTypes->isEmpty())
        stopFetchingMetadata();
    startFetchingMetadata(neededMetadataTypes);
    *outResult = {};
}

void DeviceAgent::startFetchingMetadata(const nx::sdk::analytics::IMetadataTypes* /*metadataTypes*/)
{
    if (!enableOutput())
        return;
    debugOut() << "startFetchingMetadata() BEGIN" << std::endl;
    debugOut() << "startFetchingMetadata() END -> noError" << std::endl;
}

void DeviceAgent::stopFetchingMetadata()
{
    if (!enableOutput())
        return;
    debugOut() << "stopFetchingMetadata() BEGIN" << std::endl;
    debugOut() << "stopFetchingMetadata() END -> noError" << std::endl;
}

bool DeviceAgent::pushUncompressedVideoFrame(const nx::sdk::analytics::IUncompressedVideoFrame*)
{
    return false;
}

int64_t DeviceAgent::usSinceEpoch() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

void DeviceAgent::setObjectCount(int count)
{
    const std::lock_guard<std::mutex> lock(m_object_mutex);
    if (count < 1)
    {
        if (enableOutput())
            debugOut() << "Invalid value for objectCount: " << count << ", assuming 1" << std::endl;
        count = 1;
    }
    m_object_contexts.resize((size_t) count);
}

void DeviceAgent::processVideoFrame(const nx::sdk::analytics::IDataPacket* packet, const char* caller)
{
    if (!packet)
        return;
    if (enableOutput())
    {
        debugOut() << text(caller) << "(): timestamp " << packet->timestampUs() << " us;"
            << " frame #" << m_processed_frames << std::endl;
    }
    if (m_processed_frames < INT32_MAX)
        ++m_processed_frames;
    m_last_frame_timestamp_us = packet->timestampUs();
}

} // namespace nx::vms_server_plugins::analytics::stub
