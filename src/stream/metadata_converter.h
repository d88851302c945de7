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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>

#include "common/peer_budget.h"
#include "stream/recent_id_map.h"

/** Event id -> (type id, rule name) of the events that a frame reported. */
using ActiveEventMap = std::map<int, std::pair<std::string, std::string>>;

// Bounds of the conversion state of one connection. A server names the ids of its objects,
// counters and events itself, and nothing stops it from naming new ones in every frame; what the
// conversion keeps per id is therefore held to these many ids. Real scenes stay far below them,
// and then every result is exactly what unbounded maps would give.

/**
 * Object ids followed from one frame to the next: 4096 objects in one analysed frame is far more
 * than a camera's scene holds (crowds reach a few hundred), at about 80 bytes each.
 */
constexpr size_t kMaxTrackedObjects = 4096;

/**
 * Counters whose tracks are followed: a camera's settings configure at most ten, and a server
 * has a few more of its own; 4096 leaves room for any real configuration, at about 150 bytes
 * each (the counter's record and the generation sequence of its track's kind word).
 */
constexpr size_t kMaxCounters = 4096;

/**
 * Events that one frame records for the next (to stop them when they end): 4096 rule events
 * active at once is far beyond ten areas, ten lines, ten counters and ten logical rules over the
 * objects of one scene. Each entry keeps the type id and the rule name: about 150 bytes and the
 * name.
 */
constexpr size_t kMaxActiveEvents = 4096;

/**
 * Counter ids fall into this many groups (their low bits) for the generation floors below. A
 * counter's track id carries only the low 16 bits of its id (its track's kind word), so ids of
 * different groups never share a track id. A flood spreads over the groups, so each group's
 * floor rises that many times more slowly than one floor for all would: at about 18000 forgotten
 * ids per frame (as many as a frame's values allow) and 25 frames a second a group needs some
 * 200 days of flood before its generations wrap around 2^32. 16 KB per connection, taken only
 * once a counter has been forgotten.
 */
constexpr size_t kCounterGenerationGroups = 4096;
static_assert((kCounterGenerationGroups & (kCounterGenerationGroups - 1)) == 0
    && kCounterGenerationGroups <= 65536, "groups are the low bits of the id that its track keeps");

/** What the conversion keeps of one counter between frames. */
struct CounterTrack
{
    /** The value in the last frame that carried the counter. */
    int lastValue = 0;
    /** How many tracks the counter has had; the current one is its track. */
    int generation = 0;
    /** Packet time at which its generation last advanced. */
    int64_t lastChangeUs = 0;
};

/** Per counter id, held to kMaxCounters ids; a forgotten counter starts over as a new one. */
using CounterTrackMap = RecentIdMap<int, CounterTrack>;

/**
 * The generations of one track kind word (the low 16 bits of a counter id), shared by every
 * counter held that carries it: ids that differ only above those bits (7 and 65543) would
 * otherwise show on one VMS track. Below 65536 each kind word belongs to one counter, whose
 * generations are then exactly its own count.
 */
struct CounterKindSequence
{
    /** The next generation to hand out; above every one its counters had. */
    uint32_t next = 0;
    /** Counters held that carry the kind word; at 0 the sequence goes into its group's floor. */
    uint32_t holders = 0;
};

/** Kind word -> its sequence, while a counter that carries it is held (at most kMaxCounters). */
using CounterKindSequenceMap = std::map<uint16_t, CounterKindSequence>;

/** Object id -> packet time at which its run of sightings began, held to kMaxTrackedObjects. */
using FirstSeenMap = RecentIdMap<uint32_t, uint64_t>;

/** Conversion state of one stream connection; a new connection starts with a fresh one. */
struct MetadataConversionState
{
    /** The bounds of the maps; the fuzzer makes them small. */
    struct Bounds
    {
        size_t trackedObjects = kMaxTrackedObjects;
        size_t counters = kMaxCounters;
        size_t activeEvents = kMaxActiveEvents;
    };

    MetadataConversionState(): MetadataConversionState(Bounds()) {}
    explicit MetadataConversionState(const Bounds& bounds):
        m_first_seen(bounds.trackedObjects),
        m_counters(bounds.counters),
        m_max_active_events(bounds.activeEvents)
    {
    }

    /** Object ids of the previous frame, each with the packet time at which its run began. */
    FirstSeenMap m_first_seen;
    /** Per counter id: its last value, its generation and when that last advanced. */
    CounterTrackMap m_counters;
    /** Per kind word of the counters held: the sequence their generations are drawn from. */
    CounterKindSequenceMap m_counter_sequences;
    /**
     * Per group of counter ids (kCounterGenerationGroups): a generation above every one that a
     * kind word of the group had when its last counter was forgotten. A kind word whose sequence
     * is new starts there, so that a counter coming back after it was forgotten never repeats a
     * track id of its earlier life. Empty (every floor 0) until the first counter is forgotten.
     */
    std::vector<uint32_t> m_counter_generation_floor;
    /** Number of the current (or last) status episode. */
    int m_status_seq = 0;
    /** The previous frame carried a status marker. */
    bool m_status_active = false;
    /** The events reported in the previous frame. */
    ActiveEventMap m_active_events;
    /** The most events that one frame records for the next. */
    size_t m_max_active_events;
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
 *
 * With a reservation, the document is counted in it while it is built; one that finds no room
 * throws nx::vms_server_plugins::analytics::stub::PeerBudgetSpent before anything is converted.
 * The caller keeps the reservation until the call returns: the document is freed by then.
 */
void convertMetadataDocument(const char* text, int64_t tsUs,
    MetadataConversionState& state, const MetadataAgentAccess& agent,
    nx::vms_server_plugins::analytics::stub::BudgetReservation* reservation = nullptr);
