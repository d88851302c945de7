// The simulator's hostile side: documents and replies made to hurt a client that trusts its AI
// server (nesting bombs, floods of counter ids, wide documents, answers without end). Each one is
// generated here from a few parameters and built as text, so that tests need not ship megabytes
// through the control API, and so that the simulator itself never holds a JSON value whose
// nesting its own recursive code (copy, dump) could not take.
#pragma once

#include <cstdint>
#include <string>

#include "frame_format.h"
#include "sim_util.h"

namespace ai_server_sim {

// A generated REST body is held whole in memory before it is sent; 64 MiB is far beyond any
// real "/api.json" and still cheap for the simulator.
constexpr int64_t kMaxHostileBodyBytes = 64 * 1024 * 1024;

// Default size of a flood or wide document: 4 000 000 bytes, just under the 4 MiB frame limit,
// so that the receiver takes the frame as valid and reads it whole.
constexpr int64_t kHostileFrameBytes = 4000000;

// The "err_msg" of a nested refusal: 2 bytes per level, and the reply still fits in one frame.
constexpr int64_t kMaxErrMsgDepth = (kMaxFrameBody - 256) / 2;

// Frames queued by one hostile request are held by the simulator until they are sent.
constexpr int64_t kMaxHostileQueuedBytes = 512 * 1024 * 1024;

// Hostile documents per video frame are not queued beyond this backlog on a connection (a client
// that reads slowly would otherwise grow the simulator without end); later ones are skipped.
constexpr size_t kMaxHostileBacklogBytes = 16 * 1024 * 1024;

// `depth` arrays, each inside the one before: "[[...]]", 2 × depth bytes.
std::string nestedArrays(int64_t depth);

// A JSON object nested `depth` levels deep in all (the object is the first level):
// {"nested":[[...]]}; "{}" for a depth of 1.
std::string nestedObject(int64_t depth);

// A JSON array of copies of one small value ("{}", "[]", "0", ...) between `head` and `tail`,
// as many as fit in `bytes` in all (at least one): valid JSON that costs its reader far more once
// built than its bytes.
std::string tinyValuesDocument(
    const std::string& head, const std::string& value, int64_t bytes, const std::string& tail);

// The member "value" of a hostile description: the JSON text of one value, at most 16 bytes
// (default "{}"). Throws std::invalid_argument otherwise.
std::string tinyValueIn(const json& j);

// A metadata document that hurts the conversion. Parameters of the control API (HOSTILE):
//   {"kind": "nestedDocument", "depth": N}
//       {"objects":[[[...]]],"timestamp":T}, N levels deep in all (at least 2)
//   {"kind": "counterFlood", "bytes": B, "dropFrame": BOOL}
//       counter elements {"id":ID,"typename":"zyl.meta.data.count.Value","value":1}, each with
//       an id never used before by this simulator, as many as fit in B bytes (default 4 000 000);
//       with "dropFrame" one last element whose "typename" is not a text, which makes the
//       receiver drop the frame after it has read the counters (nothing to show for them)
//   {"kind": "wideUnknownEvent", "depth": D, "bytes": B, "eventType": TEXT}
//       one "zyl.meta.data.Event" of a type the plug-in does not know (default "shouting") with
//       a member "wide": an array D levels deep whose innermost array holds zeros, so that the
//       document is B bytes (default 4 000 000)
//   {"kind": "tinyValues", "bytes": B, "value": TEXT, "values": N}
//       {"objects":[V,V,...],"timestamp":T} of B bytes (default 4 000 000), V the JSON text
//       TEXT (default "{}"), at most 16 bytes; with "values", of N values in all instead (the
//       document, its two members and their values counted, V counted as one) and "lead", a
//       JSON text of at most 4096 bytes put first in "objects" (a real object to convert)
//   {"kind": "longString", "bytes": B}
//       {"objects":[],"text":"xx...x","timestamp":T} of B bytes (default 4 000 000): one string
struct HostileMetadata
{
    enum class Kind
    {
        nestedDocument,
        counterFlood,
        wideUnknownEvent,
        tinyValues,
        longString,
    };

    Kind kind = Kind::nestedDocument;
    int64_t depth = 0;
    int64_t bytes = kHostileFrameBytes;
    bool dropFrame = false;
    std::string eventType = "shouting";
    std::string value = "{}";
    int64_t values = 0; //< tinyValues: 0, or the values of the document in all
    std::string lead; //< tinyValues with values: the first element's JSON text, or none

    json toJson() const;
    // Throws std::invalid_argument with the reason; reads only the members above.
    static HostileMetadata fromJson(const json& j);
};

// The body text of one hostile metadata frame stamped with the time; counter ids are taken from
// *nextCounterId on, which is advanced past them.
std::string hostileMetadataDocument(
    const HostileMetadata& document, int64_t timestampUs, int64_t* nextCounterId);

// The refusal of an open command whose "err_msg" is nested `depth` levels deep.
std::string nestedRefusal(
    const std::optional<int64_t>& errCode, const std::optional<std::string>& msg, int64_t depth);

// Beginning of a REST answer without end when its fault names no "body": JSON text that opens a
// string which never closes.
constexpr const char* kEndlessAnswerHead = "{\"endless\":\"";

// The most values a tinyValues frame may be asked for: what fits in a frame of "0" values.
constexpr int64_t kMaxHostileFrameValues = kMaxFrameBody / 2 - 64;

// Each piece of an answer without end is this long.
constexpr size_t kEndlessBlockBytes = 64 * 1024;

} // namespace ai_server_sim
