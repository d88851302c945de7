#pragma once

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/** The file, beside the ini file, that holds the one REST user and password of all AI servers. */
constexpr const char* kRestCredentialsFileName = "video_analytics_plugin.credentials";

/** The path of the credentials file in dir ("" = the current directory). */
std::string restCredentialsPath(const std::string& dir);

/**
 * The REST credentials as one "user:password" text, read from the first line of the credentials
 * file in dir ("" = the current directory); "" means that requests carry no authentication.
 *
 * No file: "" without a message. A file that group or others can read, that is not a regular
 * file, that cannot be read or whose first line has no ':' is refused: "" and one warning line
 * that names the file. The content of the file is never written to any output.
 */
std::string readRestCredentials(const std::string& dir);

} // namespace nx::vms_server_plugins::analytics::stub
