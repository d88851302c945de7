#pragma once

// The objects that the VMS side implements for a plug-in: the utility provider, device info,
// compressed video packets, the needed metadata types, and the handlers through which the plug-in
// hands back metadata packets and diagnostic events, which the host writes as output lines.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>
#include <nx/sdk/interfaces.h>

#include "output.h"
#include "scenario.h"

namespace vms_host {

class UtilityProvider: public nx::sdk::RefCountable<nx::sdk::IUtilityProvider>
{
public:
    explicit UtilityProvider(std::string homeDir);

    nx::sdk::IString* homeDir() const override;
    nx::sdk::IString* serverSdkVersion() const override;

private:
    const std::string m_homeDir;
};

class DeviceInfo: public nx::sdk::RefCountable<nx::sdk::IDeviceInfo>
{
public:
    explicit DeviceInfo(DeviceDescription device): m_device(std::move(device)) {}

    const char* id() const override { return m_device.id.c_str(); }
    const char* vendor() const override { return m_device.vendor.c_str(); }
    const char* model() const override { return m_device.model.c_str(); }
    const char* firmware() const override { return m_device.firmware.c_str(); }
    const char* name() const override { return m_device.name.c_str(); }
    const char* url() const override { return m_device.url.c_str(); }
    const char* login() const override { return m_device.login.c_str(); }
    const char* password() const override { return m_device.password.c_str(); }

private:
    const DeviceDescription m_device;
};

/** Frame i of a stream: byte j of its data is (i + j) mod 256; frame 0 is the key frame. */
class CompressedVideoPacket:
    public nx::sdk::RefCountable<nx::sdk::analytics::ICompressedVideoPacket>
{
public:
    CompressedVideoPacket(int64_t frameIndex, int64_t timestampUs, const FramesRequest& request);

    int64_t timestampUs() const override { return m_timestampUs; }
    const char* codec() const override { return m_codec.c_str(); }
    const char* data() const override { return m_data.data(); }
    int dataSize() const override { return (int) m_data.size(); }
    int flags() const override { return m_flags; }
    int width() const override { return m_width; }
    int height() const override { return m_height; }

private:
    const int64_t m_timestampUs;
    const std::string m_codec;
    std::vector<char> m_data;
    const int m_flags;
    const int m_width;
    const int m_height;
};

class MetadataTypes: public nx::sdk::RefCountable<nx::sdk::analytics::IMetadataTypes>
{
public:
    MetadataTypes(std::vector<std::string> eventTypeIds, std::vector<std::string> objectTypeIds);

    const nx::sdk::IStringList* eventTypeIds() const override;
    const nx::sdk::IStringList* objectTypeIds() const override;
    bool isEmpty() const override;

private:
    const std::vector<std::string> m_eventTypeIds;
    const std::vector<std::string> m_objectTypeIds;
};

/**
 * References that the host has given to a handler, which drops them inside its next call, on the
 * plug-in's thread that makes it: the VMS may let go of an object in any of its handlers.
 */
class HandlerReleases
{
public:
    /** released names the object for the line: {"agent": ID} or {"engine": N}. */
    void add(nx::sdk::Ptr<nx::sdk::IRefCountable> object, Line released);

    /**
     * In a call of the handler, after its own line: drops each reference and then writes
     * {"kind":"releasedInHandler","handler":..,"engine":N,"deviceId":ID or null,"released":..,
     * "thread":NAME}, NAME being the calling thread's name.
     */
    void dropInCall(Output& output, const char* handler, int engine, const std::string* deviceId);

    /** At the end: drops what no call has dropped; writes nothing. */
    void dropAll();

private:
    std::mutex m_mutex;
    std::vector<std::pair<nx::sdk::Ptr<nx::sdk::IRefCountable>, Line>> m_pending;
};

/** Writes the engine's diagnostic events as "diagnostic" lines with "deviceId": null. */
class EngineHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IEngineHandler>
{
public:
    EngineHandler(Output& output, int engine): m_output(output), m_engine(engine) {}

    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent* event) override;

    HandlerReleases& diagnosticReleases() { return m_diagnosticReleases; }

private:
    Output& m_output;
    const int m_engine;
    HandlerReleases m_diagnosticReleases;
};

/** Writes an agent's metadata packets and diagnostic events as lines for its device. */
class DeviceAgentHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IDeviceAgentHandler>
{
public:
    DeviceAgentHandler(Output& output, int engine, std::string deviceId):
        m_output(output), m_engine(engine), m_deviceId(std::move(deviceId))
    {
    }

    void handleMetadata(const nx::sdk::analytics::IMetadataPacket* packet) override;
    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent* event) override;

    HandlerReleases& metadataReleases() { return m_metadataReleases; }
    HandlerReleases& diagnosticReleases() { return m_diagnosticReleases; }

private:
    Output& m_output;
    const int m_engine;
    const std::string m_deviceId;
    HandlerReleases m_metadataReleases;
    HandlerReleases m_diagnosticReleases;
};

// The output lines for what the plug-in hands over. A null text from the plug-in is written as an
// empty one.

Line objectPacketLine(
    const nx::sdk::analytics::IObjectMetadataPacket& packet, const std::string& deviceId);

Line eventPacketLine(
    const nx::sdk::analytics::IEventMetadataPacket& packet, const std::string& deviceId);

/** deviceId null: an engine's event. */
Line diagnosticLine(
    const nx::sdk::IPluginDiagnosticEvent& event, int engine, const std::string* deviceId);

const char* attributeTypeName(nx::sdk::IAttribute::Type type);

const char* diagnosticLevelName(nx::sdk::IPluginDiagnosticEvent::Level level);

} // namespace vms_host
