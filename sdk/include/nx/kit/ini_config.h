#pragma once

#include <memory>
#include <string>

namespace nx::kit {

/**
 * Developer switches read from a small "name=value" file. The file is looked up in the
 * directory that the environment variable VIDEO_ANALYTICS_INI_DIR names, else in the current
 * working directory. Blank lines and lines starting with '#' are ignored, and so are names that
 * no parameter registers; a parameter that the file does not set keeps its default. Only a
 * regular file of at most 64 KiB is read: anything else in its place (a FIFO, a device, a
 * directory) is refused with one line on the debug stream, without waiting on it.
 */
class IniConfig
{
public:
    explicit IniConfig(const char* iniFile);
    virtual ~IniConfig();

    IniConfig(const IniConfig&) = delete;
    IniConfig& operator=(const IniConfig&) = delete;

    /** The directory in which ini and companion files are looked up, ending in '/' when set. */
    static std::string iniFilesDir();

    /** The full path of the ini file. */
    const char* iniFile() const;

    /** Reads the file and sets every registered parameter from it or to its default. */
    void reload();

    // The description is kept as a pointer: it must outlive this object.
    void regBoolParam(bool* value, bool defaultValue, const char* name, const char* description);
    void regIntParam(int* value, int defaultValue, const char* name, const char* description);
    void regStringParam(
        const char** value, const char* defaultValue, const char* name, const char* description);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace nx::kit
