#include <nx/kit/debug.h>
#include <nx/kit/ini_config.h>
#include <nx/kit/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace nx::kit {

namespace debug {

namespace {

std::mutex& streamMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::ostream*& redirectedStream()
{
    static std::ostream* stream = nullptr;
    return stream;
}

} // namespace

std::ostream& stream()
{
    const std::lock_guard<std::mutex> lock(streamMutex());
    std::ostream* redirected = redirectedStream();
    return redirected ? *redirected : std::cerr;
}

void setStream(std::ostream* newStream)
{
    const std::lock_guard<std::mutex> lock(streamMutex());
    redirectedStream() = newStream;
}

namespace detail {

void assertionFailed(const char* file, int line, const char* condition, const std::string& message)
{
    std::string text = std::string("ASSERTION FAILED: ") + file + ":" + std::to_string(line)
        + " (" + condition + ")";
    if (!message.empty())
        text += " " + message;
    stream() << text << std::endl;
}

} // namespace detail

} // namespace debug

namespace utils {

std::string toString(const std::string& text)
{
    std::string result = "\"";
    for (const char c: text)
    {
        switch (c)
        {
            case '"': result += "\\\""; break;
            case '\\': result += "\\\\"; break;
            case '\n': result += "\\n"; break;
            case '\r': result += "\\r"; break;
            case '\t': result += "\\t"; break;
            default:
                if ((unsigned char) c < 0x20 || c == 0x7F)
                {
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\x%02X", (unsigned char) c);
                    result += escaped;
                }
                else
                {
                    result += c;
                }
        }
    }
    return result + "\"";
}

std::string toString(const char* text)
{
    return text ? toString(std::string(text)) : std::string("null");
}

} // namespace utils

struct IniConfig::Impl
{
    struct Param
    {
        std::string name;
        const char* description;
        std::variant<bool*, int*, const char**> value;
        std::variant<bool, int, std::string> defaultValue;
        std::string text; //< Storage of a string parameter's current value.
    };

    std::string fileName;
    std::string path;
    std::vector<Param> params;
};

IniConfig::IniConfig(const char* iniFile): d(new Impl)
{
    d->fileName = iniFile ? iniFile : "";
    d->path = iniFilesDir() + d->fileName;
}

IniConfig::~IniConfig() = default;

std::string IniConfig::iniFilesDir()
{
    const char* dir = std::getenv("VIDEO_ANALYTICS_INI_DIR");
    if (!dir || !*dir)
        return "";
    std::string result = dir;
    if (result.back() != '/')
        result += '/';
    return result;
}

const char* IniConfig::iniFile() const
{
    return d->path.c_str();
}

void IniConfig::regBoolParam(bool* value, bool defaultValue, const char* name, const char* description)
{
    d->params.push_back({name, description, value, defaultValue, {}});
    *value = defaultValue;
}

void IniConfig::regIntParam(int* value, int defaultValue, const char* name, const char* description)
{
    d->params.push_back({name, description, value, defaultValue, {}});
    *value = defaultValue;
}

void IniConfig::regStringParam(
    const char** value, const char* defaultValue, const char* name, const char* description)
{
    d->params.push_back(
        {name, description, value, std::string(defaultValue ? defaultValue : ""), {}});
    *value = defaultValue ? defaultValue : "";
}

namespace {

/**
 * An ini file holds a handful of "name=value" switches, well under a kilobyte; a file above
 * this size is something else put in its place, and is not read at all.
 */
constexpr size_t kMaxIniFileBytes = 64 * 1024;

/** Closes the descriptor on every path out. */
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd): m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

/**
 * The content of the ini file; nothing when there is none or when it is refused. Anything but
 * a regular file of at most kMaxIniFileBytes is refused with one line on the debug stream.
 */
std::optional<std::string> readIniFile(const std::string& path)
{
    // Non-blocking and without becoming a controlling terminal, so that a FIFO or a device put
    // in the file's place cannot hold the caller (the VMS thread that creates the first engine);
    // the checks below look at the opened file itself, not at a name that could be swapped.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
    {
        if (errno != ENOENT)
            debug::stream() << "ini file " << path << " cannot be opened; ignored" << std::endl;
        return std::nullopt;
    }

    struct stat status{};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        debug::stream() << "ini file " << path << " is not a regular file; ignored" << std::endl;
        return std::nullopt;
    }

    std::string content;
    char chunk[4096];
    while (true)
    {
        const ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            debug::stream() << "ini file " << path << " cannot be read; ignored" << std::endl;
            return std::nullopt;
        }
        if (n == 0)
            return content;
        content.append(chunk, (size_t) n);
        if (content.size() > kMaxIniFileBytes) //< also a file that grows while it is read
        {
            debug::stream() << "ini file " << path << " is larger than " << kMaxIniFileBytes
                << " bytes; ignored" << std::endl;
            return std::nullopt;
        }
    }
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool parseInt(const std::string& text, int* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return false;
    *out = (int) value;
    return true;
}

} // namespace

void IniConfig::reload()
{
    // Every parameter starts from its default; the file then overrides what it names.
    for (auto& param: d->params)
    {
        if (auto* p = std::get_if<bool*>(&param.value))
            **p = std::get<bool>(param.defaultValue);
        else if (auto* p = std::get_if<int*>(&param.value))
            **p = std::get<int>(param.defaultValue);
        else if (auto* p = std::get_if<const char**>(&param.value))
        {
            param.text = std::get<std::string>(param.defaultValue);
            **p = param.text.c_str();
        }
    }

    const std::optional<std::string> text = readIniFile(d->path);
    if (!text)
        return;

    std::istringstream file(*text);
    std::string line;
    while (std::getline(file, line))
    {
        const std::string content = trimmed(line);
        if (content.empty() || content[0] == '#')
            continue;
        const auto eq = content.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = trimmed(content.substr(0, eq));
        std::string value = trimmed(content.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);

        for (auto& param: d->params)
        {
            if (param.name != name)
                continue;
            if (auto* p = std::get_if<bool*>(&param.value))
            {
                if (value == "1" || value == "true")
                    **p = true;
                else if (value == "0" || value == "false")
                    **p = false;
            }
            else if (auto* p = std::get_if<int*>(&param.value))
            {
                int parsed = 0;
                if (parseInt(value, &parsed))
                    **p = parsed;
            }
            else if (auto* p = std::get_if<const char**>(&param.value))
            {
                param.text = value;
                **p = param.text.c_str();
            }
        }
    }
}

} // namespace nx::kit
