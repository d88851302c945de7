#pragma once

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/** The plug-in's debug print: one formatted message (at most 4094 characters) and a newline. */
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/** Like dprintf, for messages of up to 40958 characters. */
void dprintf2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/** printf-style formatting into a text of any length. */
std::string str_fmt(std::string fmt, ...);

/** A settings value is true when it is exactly "true" or "1". */
bool toBool(std::string value);

} // namespace nx::vms_server_plugins::analytics::stub
