#pragma once

// The threads that the plug-in starts and does not join itself (a camera's communication and
// configuration threads, and an engine's monitor when the engine ends on it) are kept in one
// process-wide record until they have ended. The VMS may unload the library once it has released
// everything; the record's destruction, the first step of the library's unloading, waits for
// them, so that no thread runs code of the library once it is unmapped.

#include <chrono>
#include <functional>
#include <thread>

#include "common/rest_client.h"

namespace nx::vms_server_plugins::analytics::stub {

/**
 * How long the library's unloading waits for its threads. Once the VMS has released everything,
 * each thread ends after the request in flight, which ends by its time-out; the margin covers
 * the thread's steps after that request.
 */
inline constexpr std::chrono::milliseconds kThreadsEndOnUnloadWithin{
    kRestDefaultTotalTimeoutMs + 5000};

/**
 * Starts body on a new thread that the library's unloading waits for; throws as std::thread's
 * constructor does. Threads that have ended are joined here, so the record holds only those that
 * run (and those ended since the last start).
 */
void startTrackedThread(std::function<void()> body);

/**
 * Hands the calling thread, which its owner can no longer join (the owner is being destroyed on
 * it), over to the record. The thread then calls trackedThreadEnded() as its last step.
 */
void adoptCurrentThread(std::thread&& self);

/** The last step of an adopted thread: from here on it runs no code that needs the library. */
void trackedThreadEnded();

/** Threads in the record that have not ended yet (for tests). */
size_t runningTrackedThreads();

} // namespace nx::vms_server_plugins::analytics::stub
