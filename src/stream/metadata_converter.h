#pragma once

// Turns the AI server's metadata documents (one JSON document per analysed video frame) into VMS
// metadata: at most one object metadata packet (tracked objects, counters, status markers) and at
// most one event metadata packet (tamper, rule and stop events) per document.
//
// The conversion keeps state from one frame to the next (which objects were seen, the counters'
// tracks, the status episode, the active events). That state belongs to one stream connection:
// the stream client holds one MetadataConversionState and hands it in with every document. What
// the conversion needs of the device agent comes through MetadataAgentAccess, so the conversion
// runs the same against the real agent and against a test's stand-in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nx/sdk/analytics/interfaces.h>

/** Event id -> (type id, rule name) of the events that a frame reported. */
using ActiveEventMap = std::map<int, std::pair<std::string, std::string>>;

/** Conversion state of one stream connection; a new connection starts with a fresh one. */
struct MetadataConversionState
{
    /** Object ids of the previous frame, each with the packet time at which its run began. */
    std::map<uint32_t, uint64_t> m_first_seen;
    /** Per counter id: the value in the last frame that carried the counter. */
    std::map<int, int> m_counter_last_value;
    /** Per counter id: how many tracks the counter has had; the current one is its track. */
    std::map<int, int> m_counter_generation;
    /** Per counter id: packet time at which its generation last advanced. */
    std::map<int, int64_t> m_counter_last_change;
    /** Number of the current (or last) status episode. */
    int m_status_seq = 0;
    /** The previous frame carried a status marker. */
    bool m_status_active = false;
    /** The events reported in the previous frame. */
    ActiveEventMap m_active_events;
};

/**
 * What the conversion uses of the device agent. Every pointer and function must be set; the
 * agent outlives the conversion of a document.
 */
struct MetadataAgentAccess
{
    /** Writes the 16-byte track id of (kind, id) into a zeroed buffer. */
    std::function<void(unsigned char* uuid, int kind, int id)> makeTrackId;

    // Display flags, read once per item without a lock.
    const std::atomic<bool>* showHeight = nullptr;
    const std::atomic<bool>* showArea = nullptr;
    const std::atomic<bool>* showColor = nullptr;
    const std::atomic<bool>* metricUnits = nullptr;

    /** Guards the three maps below; held only for one look-up or one update. */
    std::mutex* countsMutex = nullptr;
    /** Server counter id -> the counter is shown; an id it does not hold is shown. */
    const std::map<int, bool>* counterVisible = nullptr;
    /** Server observable id -> observable index. */
    const std::map<int, int>* indexOfId = nullptr;
    /** Observable index -> last counter value seen on the stream. */
    std::map<int, int>* counterValues = nullptr;

    /** Hands a packet to the VMS; takes over the caller's reference. */
    std::function<void(nx::sdk::analytics::IMetadataPacket* packet)> pushMetadataPacket;
};

/**
 * Converts one metadata document (`text`, NUL-terminated) and pushes its packets. `tsUs`, when
 * not 0, is the packet time and overrides the document's "timestamp".
 *
 * Text that is not JSON is logged and ignored; a document without "timestamp" or "objects" is
 * ignored. A "timestamp" that is not a text, or an element whose "typename" is not a text, throws
 * the JSON library's type_error: the frame is then dropped (nothing pushed, no end-of-frame
 * bookkeeping) while what the earlier elements changed in `state` stays. No other failure of the
 * document's content leaves this function.
 */
void convertMetadataDocument(const char* text, int64_t tsUs,
    MetadataConversionState& state, const MetadataAgentAccess& agent);
