// Durations as the API carries them: doubles counted in seconds.
#pragma once

#include <cstdint>
#include <string>

namespace common {

// seconds × 1e9 truncated toward zero. A value that is not greater than zero
// (NaN included) is "not given" and yields 0. Values beyond the int64 range
// saturate at INT64_MAX.
int64_t SecondsToNanos(double seconds);

// Duration text in the style "1h0m0s", "1m30s", "1.5s", "250ms", "1.5µs",
// "750ns" (µs written as U+00B5). `nanos` must be > 0.
std::string FormatDuration(int64_t nanos);

}  // namespace common
