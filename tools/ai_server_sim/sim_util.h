// Small helpers shared by the simulator's REST side, stream side and control API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ai_server_sim {

using json = nlohmann::json;

// Milliseconds since the simulator started; every record carries it as "tMs".
int64_t elapsedMs();

// Lower-case hex of the bytes, at most maxBytes of them.
std::string toHex(std::string_view bytes, size_t maxBytes = SIZE_MAX);

// Bytes of a hex text (blanks allowed between digit pairs); nullopt when it is not hex.
std::optional<std::string> fromHex(std::string_view hex);

// FNV-1a, 32 bits: the checksum the frame record gives for the data of a video frame, so that a
// test can compare what arrived with what it sent without keeping every byte.
uint32_t fnv1a32(std::string_view bytes);

// Standard base64 decoding; nullopt on a malformed text.
std::optional<std::string> base64Decode(std::string_view text);

// A frame time stamp (microseconds since 1970, UTC) as the metadata documents write it:
// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string isoTimestampUs(int64_t us);

// Compact JSON text that never throws on text that is not UTF-8 (bad bytes are replaced).
std::string dumpJson(const json& value, int indent = -1);

// Text compared without letting its length or the first differing byte show in the timing.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Value of a JSON member when it is a number that fits an int.
std::optional<int64_t> intMember(const json& object, const char* key);

} // namespace ai_server_sim
