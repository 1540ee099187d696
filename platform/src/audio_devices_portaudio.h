// What the PortAudio backend's stream callback makes of the times and flags PortAudio
// hands it, for its tests.
#pragma once

#include <portaudio.h>

#include <chrono>

#include "platform/audio_devices.h"

namespace platform::audio::detail {

// When an input block of `frames` frames at `rate` was captured, read at `now` (the
// steady clock) and `stream_now` (the stream's clock, Pa_GetStreamTime, read now: the
// callback's own currentTime may be when the host API last updated its position; 0 when
// unknown).
// The capture time PortAudio reports (inputBufferAdcTime, on the stream clock) carries
// over to the steady clock by how long ago it was; a host API that reports no usable
// times (zero, reversed, or a second or more ago) gets the block's arrival less its
// length. An input overflow among the flags marks the block as following lost input.
[[nodiscard]] CaptureTime capture_time(std::chrono::steady_clock::time_point now, PaTime stream_now,
                                       const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                                       unsigned long frames, double rate);

}  // namespace platform::audio::detail
