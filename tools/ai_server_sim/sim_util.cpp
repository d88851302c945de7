/*
 * Free functions that turn bytes into text and back, format time stamps, dump and read JSON values
 * and load files. They work on their arguments alone, except elapsedMs, which measures from a
 * start time fixed when the program's static objects are set up. Input that cannot be converted
 * gives nullopt rather than an exception.
 */
#include "sim_util.h"

#include <ctime>
#include <fstream>
#include <sstream>

namespace ai_server_sim {

namespace {

// A steady clock is used, so a change of the system time cannot make elapsedMs jump or run
// backwards.
const auto kStart = std::chrono::steady_clock::now();

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

int64_t elapsedMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - kStart).count();
}

std::string toHex(std::string_view bytes, size_t maxBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    const size_t n = std::min(bytes.size(), maxBytes);
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i)
    {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<std::string> fromHex(std::string_view hex)
{
    std::string out;
    int high = -1;
    for (char c: hex)
    {
        if (c == ' ' || c == '\t' || c == '\n')
        {
            // A blank inside a pair is refused: "4a 4b" gives two bytes, "4 a" gives nullopt
            // because a high digit is still waiting.
            if (high >= 0)
                return std::nullopt;
            continue;
        }
        const int v = hexValue(c);
        if (v < 0)
            return std::nullopt;
        if (high < 0)
        {
            high = v;
        }
        else
        {
            out += static_cast<char>((high << 4) | v);
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

uint32_t fnv1a32(std::string_view bytes)
{
    uint32_t h = 2166136261u;
    for (char c: bytes)
    {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c: text)
    {
        if (c == '=')
        {
            ++padding;
            continue;
        }
        if (padding > 0)
            return std::nullopt; // data after the padding
        const int v = base64Value(c);
        if (v < 0)
            return std::nullopt;
        // Older bits shift out at the top of the unsigned accumulator, which does no harm since at
        // most the low 12 bits are still needed.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8)
        {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Six or more bits left over mean a lone last character that cannot form a byte. "QQ=="
    // passes: 12 bits give 'A' and leave 4, which are dropped.
    if (padding > 2 || bits >= 6)
        return std::nullopt;
    return out;
}

std::string isoTimestampUs(int64_t us)
{
    int64_t seconds = us / 1000000;
    int64_t micros = us % 1000000;
    // Division rounds toward zero, so a time before 1970 needs a borrow: -1 gives second -1 and
    // 999999 microseconds, printed as 1969-12-31T23:59:59.999999Z.
    if (micros < 0)
    {
        micros += 1000000;
        seconds -= 1;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ",
        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<int>(micros));
    return buf;
}

std::string dumpJson(const json& value, int indent)
{
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // The length difference is noted first, because the loop pads the shorter text with zeros and
    // would find "a" equal to "a" followed by a NUL.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
    {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::optional<std::string> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return ss.str();
}

std::optional<int64_t> intMember(const json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_float())
    {
        const double d = it->get<double>();
        // The bounds keep the cast defined, and NaN fails both comparisons. A fraction is cut
        // toward zero, so 2.9 gives 2.
        if (d >= -9.0e18 && d <= 9.0e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

} // namespace ai_server_sim
