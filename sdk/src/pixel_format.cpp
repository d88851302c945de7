/*
 * One table pairs the pixel formats with their text names, and both conversions and the joined
 * list scan it, so a format added there reaches all three.
 */
#include <nx/sdk/analytics/interfaces.h>

#include <array>
#include <utility>

namespace nx::sdk::analytics {

namespace {

constexpr std::array<std::pair<PixelFormat, const char*>, 7> kPixelFormats{{
    {PixelFormat::yuv420, "yuv420"},
    {PixelFormat::argb, "argb"},
    {PixelFormat::abgr, "abgr"},
    {PixelFormat::rgba, "rgba"},
    {PixelFormat::bgra, "bgra"},
    {PixelFormat::rgb, "rgb"},
    {PixelFormat::bgr, "bgr"},
}};

} // namespace

bool pixelFormatFromStdString(const std::string& name, PixelFormat* outFormat)
{
    for (const auto& [format, formatName]: kPixelFormats)
    {
        if (name == formatName)
        {
            // A null outFormat is allowed, so a caller can merely test a name; when no name
            // matches, the output stays untouched.
            if (outFormat)
                *outFormat = format;
            return true;
        }
    }
    return false;
}

std::string pixelFormatToStdString(PixelFormat format)
{
    for (const auto& [candidate, name]: kPixelFormats)
    {
        if (candidate == format)
            return name;
    }
    return "";
}

std::string allPixelFormatsToStdString(const std::string& separator)
{
    std::string result;
    for (const auto& [format, name]: kPixelFormats)
    {
        // The text is empty only before the first name, so no separator leads or trails: "," gives
        // "yuv420,argb" and so on.
        if (!result.empty())
            result += separator;
        result += name;
    }
    return result;
}

} // namespace nx::sdk::analytics
