#pragma once

#include <cstdint>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Whether a window of the last 32 frame time stamps (31 intervals spanning spanUs) shows a good
 * frame rate: ten times the mean rate, without its fraction, is at least 95 (9.5 frames per
 * second or more). A span of zero (32 frames with one time stamp) cannot be divided by; such a
 * camera is not short of frames, so it counts as good. A negative span counts as low.
 */
bool frameRateWindowIsGood(int64_t spanUs);

} // namespace nx::vms_server_plugins::analytics::stub
