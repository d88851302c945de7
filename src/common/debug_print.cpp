#include "common/debug_print.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace nx::vms_server_plugins::analytics::stub {

namespace {

/**
 * Ends the first `room` bytes of `text` with the cut mark of a text of `fullLength` bytes, in
 * place: the mark replaces the tail, stepping back so that no UTF-8 character is split. `text`
 * holds at least `room` + 1 bytes; the result is NUL-terminated and at most `room` long.
 */
size_t endWithCutMark(char* text, size_t room, size_t fullLength)
{
    char mark[48];
    const int n = snprintf(mark, sizeof(mark), kCutMark, fullLength);
    const size_t markLength = n > 0 ? std::min((size_t) n, sizeof(mark) - 1) : 0;
    size_t keep = room > markLength ? room - markLength : 0;
    while (keep > 0 && ((unsigned char) text[keep] & 0xC0) == 0x80)
        --keep; //< text[keep] continues a character that began before it
    memcpy(text + keep, mark, markLength);
    text[keep + markLength] = '\0';
    return keep + markLength;
}

} // namespace

void dprintf(const char* fmt, ...)
{
    // Room for one character more than a line shows: a message that is longer only by the
    // newline that ends its format loses just that newline, as a line filled to the end does.
    char buffer[kMaxDebugPrintLength + 2];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    buffer[sizeof(buffer) - 1] = '\0';
    if (n == (int) kMaxDebugPrintLength + 1 && buffer[kMaxDebugPrintLength] == '\n')
    {
        buffer[kMaxDebugPrintLength] = '\0';
    }
    else if (n > (int) kMaxDebugPrintLength)
    {
        // The formatter counts the whole message, so the mark tells how much was cut; the
        // message itself is never held whole.
        endWithCutMark(buffer, kMaxDebugPrintLength, (size_t) n);
    }
    puts(buffer);
}

std::string textForLog(std::string_view text)
{
    if (text.size() <= kMaxLoggedTextBytes)
        return std::string(text);
    std::string shown(text.substr(0, kMaxLoggedTextBytes + 1));
    shown.resize(endWithCutMark(shown.data(), kMaxLoggedTextBytes, text.size()));
    return shown;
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
