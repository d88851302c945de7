// Metadata documents that the simulated server sends for the frames it receives: a generated
// scene, or a template taken from a file or the control API.
#pragma once

#include <cstdint>

#include "sim_util.h"

namespace ai_server_sim {

// The generated scene for the n-th video frame of a connection (n counts from 0), stamped with
// the frame's time: a person walking left to right, a car driving right to left, a counter
// that counts every 100 frames, and an area event while the person is in the middle third.
json generatedScene(uint64_t frameIndex, int64_t timestampUs);

// The template with its "timestamp" set to the frame's time (a template that is not an object
// is sent as it is).
json stampTemplate(const json& tmpl, int64_t timestampUs);

} // namespace ai_server_sim
