#pragma once

// Interfaces between the VMS and a plug-in that are not specific to analytics.

#include <nx/sdk/ref_countable.h>

namespace nx::sdk {

class IString: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IString, IRefCountable)
    virtual const char* str() const = 0;
};

class IStringList: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IStringList, IRefCountable)
    virtual int count() const = 0;
    /** Null when the index is out of range. */
    virtual const char* at(int index) const = 0;
};

class IStringMap: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IStringMap, IRefCountable)
    virtual int count() const = 0;
    /** Null when the index is out of range. */
    virtual const char* key(int index) const = 0;
    virtual const char* value(int index) const = 0;
    /** Null when the key is absent. */
    virtual const char* value(const char* key) const = 0;
};

class IDeviceInfo: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IDeviceInfo, IRefCountable)
    virtual const char* id() const = 0;
    virtual const char* vendor() const = 0;
    virtual const char* model() const = 0;
    virtual const char* firmware() const = 0;
    virtual const char* name() const = 0;
    virtual const char* url() const = 0;
    virtual const char* login() const = 0;
    virtual const char* password() const = 0;
};

/** Services that the VMS offers the plug-in. */
class IUtilityProvider: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IUtilityProvider, IRefCountable)
    /** The plug-in's home directory; an empty text when it has none. The caller owns the result. */
    virtual IString* homeDir() const = 0;
    /** The VMS's SDK version. The caller owns the result. */
    virtual IString* serverSdkVersion() const = 0;
};

/** Values (and errors) that a plug-in reports for its settings. */
class ISettingsResponse: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::ISettingsResponse, IRefCountable)
    /** The caller owns the result. */
    virtual IStringMap* values() const = 0;
    /** The caller owns the result. */
    virtual IStringMap* errors() const = 0;
};

class IAttribute: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IAttribute, IRefCountable)

    enum class Type: int
    {
        undefined = 0,
        number = 1,
        boolean = 2,
        string = 3,
    };

    virtual Type type() const = 0;
    virtual const char* name() const = 0;
    virtual const char* value() const = 0;
    virtual float confidence() const = 0;
};

class IPluginDiagnosticEvent: public IRefCountable
{
public:
    NX_SDK_INTERFACE(nx::sdk::IPluginDiagnosticEvent, IRefCountable)

    enum class Level: int
    {
        info = 0,
        warning = 1,
        error = 2,
    };

    virtual Level level() const = 0;
    virtual const char* caption() const = 0;
    virtual const char* description() const = 0;
};

} // namespace nx::sdk
