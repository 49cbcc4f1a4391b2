// Rewrites an H.264 sequence parameter set so that decoders show each picture as soon as
// it arrives: the VUI gets a bitstream restriction with max_num_reorder_frames 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// sps is one SPS NAL unit, header byte included, without a start code. Returns the
// rewritten unit, or the input unchanged when it is shorter than 2 bytes, cannot be
// parsed to its end, has a scaling matrix, uses picture order count type 1, or carries
// HRD parameters.
std::string lowDelaySps(const uint8_t* sps, size_t length);
