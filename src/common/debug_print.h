#pragma once

#include <cstddef>
#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/** The most characters of a message that dprintf writes; the rest is cut off. */
constexpr size_t kMaxDebugPrintLength = 4094;

/** The plug-in's debug print: one formatted message (cut at kMaxDebugPrintLength) and a newline. */
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/** Like dprintf, for messages of up to 40958 characters. */
void dprintf2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/** printf-style formatting into a text of any length. */
std::string str_fmt(std::string fmt, ...);

/** A settings value is true when it is exactly "true" or "1". */
bool toBool(std::string value);

} // namespace nx::vms_server_plugins::analytics::stub
