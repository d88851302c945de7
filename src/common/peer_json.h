#pragma once

// The one reader for JSON text that comes from a peer: an AI server, or whatever listens at a
// configured address. That covers the stream's result and metadata frames, every REST answer and
// the JSON texts that a peer's document carries inside its strings (the probe's "user_data"
// entries).
//
// A peer's text is read exactly as nlohmann::json::parse reads it, with two limits more: the
// nesting of arrays and objects, and the number of values. A document past either is refused with
// the same exception type as text that is not JSON, so every caller treats it as an unreadable
// document. Every later walk of a document that was read here (dump, copy, comparison) recurses
// at most that deep and visits at most that many values.
//
// What a document costs once built is counted while it is built, against the budget of the
// server that sent it (BudgetReservation, see common/peer_budget.h): each value at
// kPeerJsonValueCost and each string and member name at its bytes besides. The reader keeps the
// reservation for as long as it keeps the document.
//
// JSON from the VMS (settings values) is not peer input and is read with nlohmann::json::parse.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "common/peer_budget.h"

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Deepest nesting of arrays and objects accepted in a peer's JSON text ("[]" is 1, "[[]]" 2).
 * The deepest real documents (a metadata frame's segmented colour signature, an event's object
 * sub-items, "/api.json" with its observables) nest about ten levels; 128 leaves ample room for
 * server versions to come, while the recursion of dumping, copying or comparing such a document
 * stays within a few dozen kilobytes of a thread's stack.
 */
constexpr int kPeerJsonMaxDepth = 128;

/**
 * Most values (every scalar, every array and object, every member name) in one document: 1 Mi.
 * A document at the bound costs about 100 MiB once built (kPeerJsonValueCost each), which the
 * budget of its server's slot holds once with its text (kPeerBudgetBytes). A server's
 * "/api.json" holds about 4 300 values per channel configured as fully as the settings allow
 * (8-point polygons, every filter, every area, line, rule and counter), so 128 such channels
 * (about 550 Ki values) fit with room, and 300 channels of a plain configuration (about 528 K).
 */
constexpr std::size_t kPeerJsonMaxValues = 1024 * 1024;

/**
 * What one built value is counted at, besides the bytes of its text when it is a string or a
 * member name: the value itself, its place in its array or object (a map node for a member) and
 * the allocator's overhead of each, as measured for documents of the smallest values.
 */
constexpr std::size_t kPeerJsonValueCost = 96;

/**
 * Parses [first, last) as one JSON value. Throws what nlohmann::json::parse throws for text that
 * is not JSON (parse_error, or out_of_range for a number beyond a double), and parse_error 101
 * for a document nested deeper than kPeerJsonMaxDepth or holding more than kPeerJsonMaxValues.
 * What the document costs is counted in `reservation` as it is built (nothing is counted without
 * one); a reservation that finds no room by its deadline throws PeerBudgetSpent, and what was
 * built is freed.
 */
nlohmann::json parsePeerJson(
    const char* first, const char* last, BudgetReservation* reservation = nullptr);

/** The same for a NUL-terminated text (null reads as the empty text). */
nlohmann::json parsePeerJson(const char* text, BudgetReservation* reservation = nullptr);

/** The same for a text held in a string. */
nlohmann::json parsePeerJson(const std::string& text, BudgetReservation* reservation = nullptr);

/**
 * What a document (or a part cut out of one) is counted at, as parsePeerJson counts it: what a
 * reader that keeps it reserves. Walks it whole.
 */
std::size_t builtCost(const nlohmann::json& value);

/**
 * Most values in one frame of the stream (an open reply, a metadata document): 128 Ki, some 12 MiB
 * once built. A busy metadata frame (dozens of objects with outlines and colour signatures) holds
 * a few thousand, and a frame of as many objects as a connection tracks (4096) fits. Every camera
 * may get such frames at once, 25 a second: each is counted against its server's budget while it
 * is converted, and one that finds no room is skipped.
 */
constexpr std::size_t kPeerFrameMaxValues = 128 * 1024;

/**
 * Parses one frame's JSON text [first, last) as parsePeerJson does, with at most
 * kPeerFrameMaxValues values: parse_error 101 past them.
 */
nlohmann::json parsePeerFrameJson(
    const char* first, const char* last, BudgetReservation* reservation = nullptr);

} // namespace nx::vms_server_plugins::analytics::stub
