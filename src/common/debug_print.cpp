/*
 * Prints formatted messages to standard output, builds formatted strings and reads boolean
 * settings. The two print functions cut a message to a fixed stack buffer, while str_fmt retries
 * with more room until the text fits.
 */
#include "common/debug_print.h"

#include <cstdarg>
#include <cstdio>

namespace nx::vms_server_plugins::analytics::stub {

void dprintf(const char* fmt, ...)
{
    char buffer[kMaxDebugPrintLength + 2];
    va_list args;
    va_start(args, fmt);
    // The size passed here counts the terminating NUL, so at most kMaxDebugPrintLength characters
    // of text are kept.
    vsnprintf(buffer, kMaxDebugPrintLength + 1, fmt, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = '\0';
    puts(buffer);
}

void dprintf2(const char* fmt, ...)
{
    static constexpr int kSize = 40960;
    char buffer[kSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, kSize - 1, fmt, args);
    va_end(args);
    buffer[kSize - 1] = '\0';
    puts(buffer);
}

std::string str_fmt(std::string fmt, ...)
{
    static constexpr int kMaxGrowSize = 1 << 26;
    int size = ((int) fmt.size()) * 2 + 50;
    std::string result;
    va_list args;
    while (true)
    {
        result.resize(size);
        // vsnprintf uses up the argument list, so each pass has to start it afresh.
        va_start(args, fmt);
        const int n = vsnprintf(result.data(), size, fmt.c_str(), args);
        va_end(args);
        if (n >= 0 && n < size)
        {
            result.resize(n);
            return result;
        }
        // A format that the formatter cannot render fails again however large the room is: stop
        // doubling before the size overflows, rather than looping for ever.
        if (n < 0 && size > kMaxGrowSize)
            return std::string();
        // A non-negative n is the full length without the NUL: a 72-byte try that reports 109 is
        // repeated with 110 and fits.
        size = n >= 0 ? n + 1 : size * 2;
    }
}

bool toBool(std::string value)
{
    return value == "true" || value == "1";
}

} // namespace nx::vms_server_plugins::analytics::stub
