#pragma once

// The analytics interfaces through which the VMS drives a plug-in and receives its metadata.

#include <cstdint>
#include <string>

#include <nx/sdk/interfaces.h>
#include <nx/sdk/uuid.h>

namespace nx::sdk::analytics {

/** A box in fractions (0 to 1) of the frame. */
struct Rect
{
    Rect() = default;
    Rect(float x, float y, float width, float height): x(x), y(y), width(width), height(height) {}

    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

enum class PixelFormat: int
{
    yuv420,
    argb,
    abgr,
    rgba,
    bgra,
    rgb,
    bgr,
};

/** True when the name is a pixel format; the format is stored where asked. */
bool pixelFormatFromStdString(const std::string& name, PixelFormat* outFormat = nullptr);

std::string pixelFormatToStdString(PixelFormat format);

/** Every pixel-format name, joined with the separator. */
std::string allPixelFormatsToStdString(const std::string& separator);

class IDataPacket: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IDataPacket, IRefCountable)
    virtual int64_t timestampUs() const = 0;
};

class ICompressedMediaPacket: public IDataPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::ICompressedMediaPacket, IDataPacket)

    enum Flags: int
    {
        none = 0,
        keyFrame = 1,
    };

    virtual const char* codec() const = 0;
    virtual const char* data() const = 0;
    virtual int dataSize() const = 0;
    virtual int flags() const = 0;
};

class ICompressedVideoPacket: public ICompressedMediaPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::ICompressedVideoPacket, ICompressedMediaPacket)
    virtual int width() const = 0;
    virtual int height() const = 0;
};

class IUncompressedVideoFrame: public IDataPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IUncompressedVideoFrame, IDataPacket)
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
};

/** The metadata types that the VMS needs from a device agent. */
class IMetadataTypes: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IMetadataTypes, IRefCountable)
    /** The caller owns the results. */
    virtual const IStringList* eventTypeIds() const = 0;
    virtual const IStringList* objectTypeIds() const = 0;
    virtual bool isEmpty() const = 0;
};

class IMetadata: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IMetadata, IRefCountable)
    virtual const char* typeId() const = 0;
    virtual float confidence() const = 0;
    virtual Uuid trackId() const = 0;
    virtual int attributeCount() const = 0;
    /** The caller owns the result; null when out of range. */
    virtual const IAttribute* attribute(int index) const = 0;
};

class IObjectMetadata: public IMetadata
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IObjectMetadata, IMetadata)
    virtual Rect boundingBox() const = 0;
};

class IEventMetadata: public IMetadata
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IEventMetadata, IMetadata)
    virtual const char* caption() const = 0;
    virtual const char* description() const = 0;
    virtual bool isActive() const = 0;
};

class IMetadataPacket: public IDataPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IMetadataPacket, IDataPacket)
    virtual int64_t durationUs() const = 0;
    virtual int count() const = 0;
};

class IObjectMetadataPacket: public IMetadataPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IObjectMetadataPacket, IMetadataPacket)
    /** The caller owns the result; null when out of range. */
    virtual const IObjectMetadata* at(int index) const = 0;
};

class IEventMetadataPacket: public IMetadataPacket
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IEventMetadataPacket, IMetadataPacket)
    /** The caller owns the result; null when out of range. */
    virtual const IEventMetadata* at(int index) const = 0;
};

/** Implemented by the VMS: receives what an engine reports. */
class IEngineHandler: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IEngineHandler, IRefCountable)
    virtual void handlePluginDiagnosticEvent(const IPluginDiagnosticEvent* event) = 0;
};

/** Implemented by the VMS: receives what a device agent produces. */
class IDeviceAgentHandler: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IDeviceAgentHandler, IRefCountable)
    virtual void handleMetadata(const IMetadataPacket* packet) = 0;
    virtual void handlePluginDiagnosticEvent(const IPluginDiagnosticEvent* event) = 0;
};

class IDeviceAgent: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IDeviceAgent, IRefCountable)
    /** The agent keeps a reference to the handler. */
    virtual void setHandler(IDeviceAgentHandler* handler) = 0;
    /** The value of a successful result, when not null, is owned by the caller. */
    virtual Result<const ISettingsResponse*> setSettings(const IStringMap* settings) = 0;
    virtual Result<const ISettingsResponse*> pluginSideSettings() const = 0;
    virtual Result<const IString*> manifest() const = 0;
    virtual Result<void> setNeededMetadataTypes(const IMetadataTypes* neededMetadataTypes) = 0;
};

class IConsumingDeviceAgent: public IDeviceAgent
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IConsumingDeviceAgent, IDeviceAgent)
    virtual Result<void> pushDataPacket(IDataPacket* dataPacket) = 0;
};

class IEngine: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IEngine, IRefCountable)
    /** The engine keeps a reference to the handler. */
    virtual void setHandler(IEngineHandler* handler) = 0;
    virtual Result<const ISettingsResponse*> setSettings(const IStringMap* settings) = 0;
    virtual Result<const ISettingsResponse*> pluginSideSettings() const = 0;
    virtual Result<const IString*> manifest() const = 0;
    virtual bool isCompatible(const IDeviceInfo* deviceInfo) const = 0;
    /** The caller owns the agent of a successful result. */
    virtual Result<IDeviceAgent*> obtainDeviceAgent(const IDeviceInfo* deviceInfo) = 0;
};

class IPlugin: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::analytics::IPlugin, IRefCountable)
    /** The plug-in keeps a reference to the provider. */
    virtual void setUtilityProvider(IUtilityProvider* utilityProvider) = 0;
    virtual Result<const IString*> manifest() const = 0;
    /** The caller owns the engine of a successful result. */
    virtual Result<IEngine*> createEngine() = 0;
};

} // namespace nx::sdk::analytics

extern "C" {

/** The one entry point that a plug-in library exports for the VMS. */
typedef nx::sdk::analytics::IPlugin* (*NxCreatePluginFunc)();

}
