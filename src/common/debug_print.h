#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * The most characters of a message that dprintf writes, its newline not counted, so that no debug
 * line is longer than 4 KiB: a longer message is cut and ends in kCutMark with its full length.
 */
constexpr size_t kMaxDebugPrintLength = 4094;

/**
 * The most bytes that a debug line shows of one text a peer or a user can make long (a REST body,
 * a URL): a longer text is shown by textForLog as its first bytes and kCutMark with its length.
 */
constexpr size_t kMaxLoggedTextBytes = 4000;

/** What ends a cut text, with the full length in bytes of what was cut. */
constexpr const char* kCutMark = "... (%zu bytes)";

/** The plug-in's debug print: one formatted message (cut at kMaxDebugPrintLength) and a newline. */
void dprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/** Like dprintf, for messages of up to 40958 characters. */
void dprintf2(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/**
 * The text as a debug line shows it: whole when it is at most kMaxLoggedTextBytes long; else, in
 * at most that many bytes, its beginning (never a part of a UTF-8 character) and kCutMark with
 * its full length. Only what is shown is copied, however long the text is.
 */
std::string textForLog(std::string_view text);

/** printf-style formatting into a text of any length. */
std::string str_fmt(std::string fmt, ...);

/** A settings value is true when it is exactly "true" or "1". */
bool toBool(std::string value);

} // namespace nx::vms_server_plugins::analytics::stub
