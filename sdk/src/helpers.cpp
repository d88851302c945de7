/*
 * Implements the calls the VMS makes into a plug-in and the calls the plug-in makes back. Incoming
 * calls that return a Result run inside guarded(); apart from the manifest ones, they hand a
 * default Result, which means success with a null value if it has one, to a hook that may
 * overwrite it. Metadata packets and diagnostic events go out through the handler, which must be
 * set first, or they are dropped with a debug line. Settings, incoming packets and the handler
 * have separate mutexes, so a frame hook can read settings and push metadata.
 */
#include <nx/sdk/analytics/helpers.h>

#include <atomic>
#include <exception>

#include <nx/kit/debug.h>

namespace nx::sdk::analytics {

namespace {

// No exception may cross an interface call into the VMS: each entry turns one into an error.
template<class Value, class Func>
Result<Value> guarded(const char* operation, Func func)
{
    try
    {
        return func();
    }
    catch (const std::exception& e)
    {
        nx::kit::debug::stream() << operation << "(): exception: " << e.what() << std::endl;
        // The caller gets the operation in front of the text: "bad value" thrown inside
        // setSettings() comes back as internalError with "setSettings: bad value".
        return error(ErrorCode::internalError, std::string(operation) + ": " + e.what());
    }
    catch (...)
    {
        nx::kit::debug::stream() << operation << "(): unknown exception" << std::endl;
        return error(ErrorCode::internalError, std::string(operation) + ": unknown exception");
    }
}

// Numbers the plug-ins of this library 0, 1, 2 and so on. It is not lowered when one is destroyed,
// so ids are not reused, and being atomic it gives plug-ins created at the same time different
// ids.
std::atomic<int> pluginInstances{0};

} // namespace

void SettingsStore::set(const IStringMap* settings)
{
    // The map is read before the lock is taken, so readers wait only for the move, and the old
    // values stay if copying throws. The new map replaces the old one whole: a setting it does not
    // name is gone afterwards.
    auto values = toStdMap(settings);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_values = std::move(values);
}

std::string SettingsStore::value(const std::string& name) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_values.find(name);
    // An absent setting and one set to an empty text both give an empty string. The text is copied
    // under the lock because set() may replace the map right after.
    return it == m_values.end() ? std::string() : it->second;
}

std::map<std::string, std::string> SettingsStore::all() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_values;
}

//-------------------------------------------------------------------------------------------------
// Plugin

Plugin::Plugin(): m_instanceId(pluginInstances++)
{
}

void Plugin::setUtilityProvider(IUtilityProvider* utilityProvider)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_utilityProvider = shareToPtr(utilityProvider);
}

Ptr<IUtilityProvider> Plugin::utilityProvider() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The copy adds a reference before the lock is released, so the caller's provider stays alive
    // even if another thread replaces it.
    return m_utilityProvider;
}

Result<const IString*> Plugin::manifest() const
{
    return guarded<const IString*>("getManifest",
        [this]() -> Result<const IString*> { return new String(manifestString()); });
}

Result<IEngine*> Plugin::createEngine()
{
    return guarded<IEngine*>("createEngine",
        [this]()
        {
            Result<IEngine*> result;
            doCreateEngine(&result);
            return result;
        });
}

void Plugin::doCreateEngine(Result<IEngine*>* outResult)
{
    *outResult = doObtainEngine();
}

//-------------------------------------------------------------------------------------------------
// Engine

Engine::Engine(bool enableOutput, std::string printPrefix):
    m_enableOutput(enableOutput), m_printPrefix(std::move(printPrefix))
{
}

std::ostream& Engine::debugOut() const
{
    return nx::kit::debug::stream() << m_printPrefix;
}

void Engine::setHandler(IEngineHandler* handler)
{
    // pushPluginDiagnosticEvent() holds this mutex while it calls the handler, so once this method
    // returns, the previous handler gets no more events from it.
    const std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = shareToPtr(handler);
}

Result<const ISettingsResponse*> Engine::setSettings(const IStringMap* settings)
{
    return guarded<const ISettingsResponse*>("setSettings",
        [&]()
        {
            Result<const ISettingsResponse*> result;
            doSetSettings(&result, settings);
            return result;
        });
}

void Engine::doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    // Stored first so that settingsReceived() can read the new values. They stay stored even if it
    // throws and the VMS gets an error.
    m_settings.set(settings);
    *outResult = settingsReceived();
}

Result<const ISettingsResponse*> Engine::pluginSideSettings() const
{
    return guarded<const ISettingsResponse*>("getPluginSideSettings",
        [&]()
        {
            Result<const ISettingsResponse*> result;
            getPluginSideSettings(&result);
            return result;
        });
}

void Engine::getPluginSideSettings(Result<const ISettingsResponse*>* /*outResult*/) const
{
}

Result<const IString*> Engine::manifest() const
{
    return guarded<const IString*>("getManifest",
        [this]() -> Result<const IString*> { return new String(manifestString()); });
}

bool Engine::isCompatible(const IDeviceInfo* /*deviceInfo*/) const
{
    return true;
}

Result<IDeviceAgent*> Engine::obtainDeviceAgent(const IDeviceInfo* deviceInfo)
{
    return guarded<IDeviceAgent*>("obtainDeviceAgent",
        [&]()
        {
            Result<IDeviceAgent*> result;
            doObtainDeviceAgent(&result, deviceInfo);
            return result;
        });
}

// Sets an error because an untouched Result would pass for success with a null agent.
void Engine::doObtainDeviceAgent(Result<IDeviceAgent*>* outResult, const IDeviceInfo*)
{
    *outResult = error(ErrorCode::notImplemented, "This engine creates no device agents");
}

void Engine::pushPluginDiagnosticEvent(
    IPluginDiagnosticEvent::Level level, std::string caption, std::string description) const
{
    const auto event = makePtr<PluginDiagnosticEvent>(
        level, std::move(caption), std::move(description));
    const std::lock_guard<std::mutex> lock(m_handlerMutex);
    if (!m_handler)
    {
        debugOut() << "INTERNAL ERROR: pushPluginDiagnosticEvent(): no handler is set; event ["
            << event->caption() << "] dropped" << std::endl;
        return;
    }
    // Called with the mutex held, and that mutex is not recursive: a handler that calls
    // setHandler() or pushes another event on this engine from the same thread would block itself.
    // The event is only lent; the handler must add a reference to keep it past the call.
    m_handler->handlePluginDiagnosticEvent(event.get());
}

//-------------------------------------------------------------------------------------------------
// ConsumingDeviceAgent

ConsumingDeviceAgent::ConsumingDeviceAgent(
    const IDeviceInfo* /*deviceInfo*/, bool enableOutput, std::string printPrefix)
    :
    m_enableOutput(enableOutput), m_printPrefix(std::move(printPrefix))
{
}

std::ostream& ConsumingDeviceAgent::debugOut() const
{
    return nx::kit::debug::stream() << m_printPrefix;
}

void ConsumingDeviceAgent::setHandler(IDeviceAgentHandler* handler)
{
    const std::lock_guard<std::mutex> lock(m_handlerMutex);
    m_handler = shareToPtr(handler);
}

Result<const ISettingsResponse*> ConsumingDeviceAgent::setSettings(const IStringMap* settings)
{
    return guarded<const ISettingsResponse*>("setSettings",
        [&]()
        {
            Result<const ISettingsResponse*> result;
            doSetSettings(&result, settings);
            return result;
        });
}

void ConsumingDeviceAgent::doSetSettings(
    Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    m_settings.set(settings);
    *outResult = settingsReceived();
}

Result<const ISettingsResponse*> ConsumingDeviceAgent::pluginSideSettings() const
{
    return guarded<const ISettingsResponse*>("getPluginSideSettings",
        [&]()
        {
            Result<const ISettingsResponse*> result;
            getPluginSideSettings(&result);
            return result;
        });
}

void ConsumingDeviceAgent::getPluginSideSettings(Result<const ISettingsResponse*>*) const
{
}

Result<const IString*> ConsumingDeviceAgent::manifest() const
{
    return guarded<const IString*>("getManifest",
        [this]() -> Result<const IString*> { return new String(manifestString()); });
}

Result<void> ConsumingDeviceAgent::setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes)
{
    return guarded<void>("setNeededMetadataTypes",
        [&]()
        {
            Result<void> result;
            doSetNeededMetadataTypes(&result, neededMetadataTypes);
            return result;
        });
}

void ConsumingDeviceAgent::doSetNeededMetadataTypes(Result<void>*, const IMetadataTypes*)
{
}

Result<void> ConsumingDeviceAgent::pushDataPacket(IDataPacket* dataPacket)
{
    return guarded<void>("pushDataPacket",
        [&]()
        {
            // One packet at a time per agent, as the VMS delivers them.
            const std::lock_guard<std::mutex> lock(m_pushMutex);
            // The lock covers the whole hook, so a frame hook must not call pushDataPacket() on
            // the same agent. setSettings() does not take this lock, so settings can change while
            // a frame is being processed.
            Result<void> result;
            doPushDataPacket(&result, dataPacket);
            return result;
        });
}

void ConsumingDeviceAgent::doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket)
{
    if (!dataPacket)
    {
        *outResult = error(ErrorCode::invalidParams, "null data packet");
        return;
    }
    // Compressed video is tried first, so an object with both interfaces is handled as compressed
    // only. A positive answer adds a reference, which the smart pointer releases on the way out.
    if (const auto video = queryInterfacePtr<ICompressedVideoPacket>(dataPacket))
    {
        if (!pushCompressedVideoFrame(video.get()))
            *outResult = error(ErrorCode::otherError, "compressed video frame not accepted");
        return;
    }
    if (const auto frame = queryInterfacePtr<IUncompressedVideoFrame>(dataPacket))
    {
        if (!pushUncompressedVideoFrame(frame.get()))
            *outResult = error(ErrorCode::otherError, "uncompressed video frame not accepted");
        return;
    }
    *outResult = error(ErrorCode::invalidParams, "unsupported data packet");
}

// Accepts and ignores the frame, so an agent that keeps this default reports success for such
// packets.
bool ConsumingDeviceAgent::pushCompressedVideoFrame(const ICompressedVideoPacket*)
{
    return true;
}

bool ConsumingDeviceAgent::pushUncompressedVideoFrame(const IUncompressedVideoFrame*)
{
    return true;
}

void ConsumingDeviceAgent::pushMetadataPacket(IMetadataPacket* metadataPacket)
{
    // For a new packet the count goes from 1 to 0 at the end unless the handler added a reference,
    // so the caller must not use it after this call. The pointer is declared before the lock, so
    // the packet is released after the mutex is unlocked.
    Ptr<IMetadataPacket> packet(metadataPacket); //< Takes over the caller's reference.
    if (!packet)
        return;
    const std::lock_guard<std::mutex> lock(m_handlerMutex);
    if (!m_handler)
    {
        debugOut() << "INTERNAL ERROR: pushMetadataPacket(): no handler is set; packet dropped"
            << std::endl;
        return;
    }
    m_handler->handleMetadata(packet.get());
}

void ConsumingDeviceAgent::pushPluginDiagnosticEvent(
    IPluginDiagnosticEvent::Level level, std::string caption, std::string description)
{
    const auto event = makePtr<PluginDiagnosticEvent>(
        level, std::move(caption), std::move(description));
    const std::lock_guard<std::mutex> lock(m_handlerMutex);
    if (!m_handler)
    {
        debugOut() << "INTERNAL ERROR: pushPluginDiagnosticEvent(): no handler is set; event ["
            << event->caption() << "] dropped" << std::endl;
        return;
    }
    m_handler->handlePluginDiagnosticEvent(event.get());
}

} // namespace nx::sdk::analytics
