#pragma once

// Names of the threads that the plug-in starts inside the VMS server's process, so that an
// administrator (top -H, ps -L) and a debugger tell them apart from the server's own. Linux keeps
// 15 characters of a thread name.

#include <pthread.h>

namespace nx::vms_server_plugins::analytics::stub {

/** A device agent's communication thread: its stream connection, frames out, metadata in. */
constexpr const char* kCommThreadName = "va-comm";
/** A configuration run: a camera's channel brought in line with its settings over REST. */
constexpr const char* kConfigThreadName = "va-config";
/** The engine's monitor of missing and unreachable servers. */
constexpr const char* kMonitorThreadName = "va-monitor";
/** One server's probe for the engine's settings page. */
constexpr const char* kProbeThreadName = "va-probe";

/** Names the calling thread; a name the system refuses leaves the thread as it was. */
inline void setCurrentThreadName(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

} // namespace nx::vms_server_plugins::analytics::stub
