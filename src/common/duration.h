// Durations as the API carries them: doubles counted in seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// seconds × 1e9 truncated toward zero. A value that is not greater than zero
// (NaN included) is "not given" and yields 0. Values beyond the int64 range
// saturate at INT64_MAX.
int64_t SecondsToNanos(double seconds);

// The steady-clock instant `nanos` after `now` (before it when negative).
// The timer queue, which times every wait an API call sets, turns its delays
// into deadlines here, so that a duration too large for the clock
// (SecondsToNanos's INT64_MAX, or any sum past the clock's range) saturates
// at time_point::max(), a wait that never runs out, instead of wrapping into
// the past and running out at once. Sums below the range saturate at
// time_point::min().
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    int64_t nanos);

// Reads a duration as Go writes them, a sequence of decimal numbers, each
// with an optional fraction and a unit ("25s", "1m30s", "1.5h", "500ms",
// "250us" or "250µs", "10ns"; "0" alone needs none), or a plain number of
// seconds ("25", "2.5"). A leading '+' or '-' is allowed. Returns "" and
// stores the nanoseconds in `*nanos`, or the reason and leaves `*nanos`
// alone: "not a duration", "missing unit", "unknown unit <quoted unit>" or
// "out of range" (beyond the int64 nanoseconds, about 292 years).
std::string ParseDuration(std::string_view text, int64_t* nanos);

// Duration text in the style "1h0m0s", "1m30s", "1.5s", "250ms", "1.5µs",
// "750ns" (µs written as U+00B5). `nanos` must be > 0.
std::string FormatDuration(int64_t nanos);

}  // namespace common
