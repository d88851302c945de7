#pragma once

// Ready-made plug-in, engine and consuming device agent: a plug-in derives from these and fills
// in the hooks; the plumbing of the interfaces (settings storage, manifest delivery, handlers,
// one packet at a time per agent, no exception out of an interface call) lives here.

#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include <nx/sdk/analytics/interfaces.h>
#include <nx/sdk/analytics/metadata.h>
#include <nx/sdk/values.h>

namespace nx::sdk::analytics {

/** Settings as the VMS last set them, readable from any thread. */
class SettingsStore
{
public:
    void set(const IStringMap* settings);
    /** The stored text; empty for an absent key. */
    std::string value(const std::string& name) const;
    std::map<std::string, std::string> all() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

class Plugin: public RefCountable<IPlugin>
{
public:
    void setUtilityProvider(IUtilityProvider* utilityProvider) override;
    Result<const IString*> manifest() const override;
    Result<IEngine*> createEngine() override;

    /** The provider that the VMS gave, or null. */
    Ptr<IUtilityProvider> utilityProvider() const;

    /** Numbers the plug-in objects of the process, for debug output. */
    int instanceId() const { return m_instanceId; }

protected:
    Plugin();

    virtual std::string manifestString() const = 0;
    virtual Result<IEngine*> doObtainEngine() = 0;
    virtual void doCreateEngine(Result<IEngine*>* outResult);

private:
    mutable std::mutex m_mutex;
    Ptr<IUtilityProvider> m_utilityProvider;
    const int m_instanceId;
};

class Engine: public RefCountable<IEngine>
{
public:
    void setHandler(IEngineHandler* handler) override;
    Result<const ISettingsResponse*> setSettings(const IStringMap* settings) override;
    Result<const ISettingsResponse*> pluginSideSettings() const override;
    Result<const IString*> manifest() const override;
    bool isCompatible(const IDeviceInfo* deviceInfo) const override;
    Result<IDeviceAgent*> obtainDeviceAgent(const IDeviceInfo* deviceInfo) override;

    /** Hands a diagnostic event to the VMS; without a handler the event is dropped. */
    void pushPluginDiagnosticEvent(
        IPluginDiagnosticEvent::Level level, std::string caption, std::string description) const;

protected:
    Engine(bool enableOutput, std::string printPrefix = "");

    virtual std::string manifestString() const = 0;
    virtual Result<const ISettingsResponse*> settingsReceived() { return {}; }
    virtual void getPluginSideSettings(Result<const ISettingsResponse*>* outResult) const;
    virtual void doObtainDeviceAgent(
        Result<IDeviceAgent*>* outResult, const IDeviceInfo* deviceInfo);
    virtual void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings);

    std::string settingValue(const std::string& name) const { return m_settings.value(name); }
    std::map<std::string, std::string> currentSettings() const { return m_settings.all(); }

    bool enableOutput() const { return m_enableOutput; }
    const std::string& printPrefix() const { return m_printPrefix; }

    /** The debug stream, after the print prefix. */
    std::ostream& debugOut() const;

private:
    const bool m_enableOutput;
    const std::string m_printPrefix;
    SettingsStore m_settings;
    mutable std::mutex m_handlerMutex;
    Ptr<IEngineHandler> m_handler;
};

class ConsumingDeviceAgent: public RefCountable<IConsumingDeviceAgent>
{
public:
    void setHandler(IDeviceAgentHandler* handler) override;
    Result<const ISettingsResponse*> setSettings(const IStringMap* settings) override;
    Result<const ISettingsResponse*> pluginSideSettings() const override;
    Result<const IString*> manifest() const override;
    Result<void> setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes) override;
    Result<void> pushDataPacket(IDataPacket* dataPacket) override;

protected:
    ConsumingDeviceAgent(const IDeviceInfo* deviceInfo, bool enableOutput, std::string printPrefix = "");

    virtual std::string manifestString() const = 0;
    virtual Result<const ISettingsResponse*> settingsReceived() { return {}; }
    virtual bool pushCompressedVideoFrame(const ICompressedVideoPacket* videoPacket);
    virtual bool pushUncompressedVideoFrame(const IUncompressedVideoFrame* videoFrame);
    virtual void doSetNeededMetadataTypes(
        Result<void>* outResult, const IMetadataTypes* neededMetadataTypes);
    virtual void doPushDataPacket(Result<void>* outResult, IDataPacket* dataPacket);
    virtual void getPluginSideSettings(Result<const ISettingsResponse*>* outResult) const;
    virtual void doSetSettings(
        Result<const ISettingsResponse*>* outResult, const IStringMap* settings);

    /** Hands a packet to the VMS and gives up the caller's reference to it. */
    void pushMetadataPacket(IMetadataPacket* metadataPacket);

    /** Hands a diagnostic event to the VMS; without a handler the event is dropped. */
    void pushPluginDiagnosticEvent(
        IPluginDiagnosticEvent::Level level, std::string caption, std::string description);

    std::string settingValue(const std::string& name) const { return m_settings.value(name); }
    std::map<std::string, std::string> currentSettings() const { return m_settings.all(); }

    bool enableOutput() const { return m_enableOutput; }
    const std::string& printPrefix() const { return m_printPrefix; }
    std::ostream& debugOut() const;

private:
    const bool m_enableOutput;
    const std::string m_printPrefix;
    SettingsStore m_settings;
    std::mutex m_pushMutex;
    mutable std::mutex m_handlerMutex;
    Ptr<IDeviceAgentHandler> m_handler;
};

} // namespace nx::sdk::analytics
