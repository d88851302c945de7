#pragma once

// Reading numbers from settings texts and JSON members for the bodies of zones and observables.
//
// A settings value that must be a number and does not read as one fails only the item that reads
// it: these functions throw std::invalid_argument (no number at all) or std::out_of_range (a
// number the body cannot hold), with a text that names the setting, and the sender of the item
// catches them like a JSON error. JSON members of the wrong type throw the JSON library's
// type_error, as its own get() does.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub::setting_numbers {

inline std::string describe(const std::string& key, const std::string& text)
{
    return "setting " + key + " = \"" + text + "\"";
}

/**
 * The decimal integer at the start of the text, as the standard text-to-int conversion reads it:
 * leading white space and a sign allowed, reading stops at the first non-digit.
 */
inline int toInt(const std::string& text, const std::string& key)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin)
        throw std::invalid_argument(describe(key, text) + " is not a number");
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range(describe(key, text) + " is out of range");
    return (int) value;
}

/** The decimal floating-point number at the start of the text, read the same way. */
inline double toDouble(const std::string& text, const std::string& key)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || std::isnan(value))
        throw std::invalid_argument(describe(key, text) + " is not a number");
    if (errno == ERANGE || !std::isfinite(value))
        throw std::out_of_range(describe(key, text) + " is out of range");
    return value;
}

/** The same in single precision. */
inline float toFloat(const std::string& text, const std::string& key)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin || std::isnan(value))
        throw std::invalid_argument(describe(key, text) + " is not a number");
    if (errno == ERANGE || !std::isfinite(value))
        throw std::out_of_range(describe(key, text) + " is out of range");
    return value;
}

/** The value cut toward zero to a 32-bit integer; out_of_range when it does not fit. */
inline int truncToInt(double value, const std::string& what)
{
    if (!(value > (double) INT_MIN - 1.0 && value < (double) INT_MAX + 1.0))
        throw std::out_of_range(what + " is out of range");
    return (int) value;
}

/** The product as a 32-bit integer; out_of_range when it does not fit. */
inline int multiplyToInt(int value, int factor, const std::string& what)
{
    const long long product = (long long) value * factor;
    if (product < INT_MIN || product > INT_MAX)
        throw std::out_of_range(what + " is out of range");
    return (int) product;
}

/**
 * A JSON number as a 32-bit integer, a fraction cut off. Anything else than a number (a boolean,
 * a text, null) is a type error; a number that does not fit is the JSON library's out_of_range.
 */
inline int jsonToInt(const nlohmann::json& value)
{
    if (!value.is_number())
    {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), nullptr);
    }
    if (value.is_number_float())
    {
        const double number = value.get<double>();
        if (!(number > (double) INT_MIN - 1.0 && number < (double) INT_MAX + 1.0))
        {
            throw nlohmann::json::out_of_range::create(
                406, "number " + value.dump() + " does not fit a 32-bit integer", nullptr);
        }
        return (int) number;
    }
    if (value.is_number_unsigned())
    {
        const auto number = value.get<unsigned long long>();
        if (number > (unsigned long long) INT_MAX)
        {
            throw nlohmann::json::out_of_range::create(
                406, "number " + value.dump() + " does not fit a 32-bit integer", nullptr);
        }
        return (int) number;
    }
    const auto number = value.get<long long>();
    if (number < INT_MIN || number > INT_MAX)
    {
        throw nlohmann::json::out_of_range::create(
            406, "number " + value.dump() + " does not fit a 32-bit integer", nullptr);
    }
    return (int) number;
}

/** A JSON number as a double; anything else is a type error (a boolean is no number here). */
inline double jsonToDouble(const nlohmann::json& value)
{
    if (!value.is_number())
    {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), nullptr);
    }
    return value.get<double>();
}

} // namespace nx::vms_server_plugins::analytics::stub::setting_numbers
