#include "common/duration.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace common {

int64_t SecondsToNanos(double seconds) {
  if (!(seconds > 0)) return 0;
  double ns = std::trunc(seconds * 1e9);
  // 2^63 as a double; anything at or beyond it does not fit.
  if (ns >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ns);
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    int64_t nanos) {
  using Clock = std::chrono::steady_clock;
  // The clock counts int64 nanoseconds (libstdc++, libc++); with a coarser
  // tick the sum below would need a conversion that can overflow too.
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
  int64_t at;
  if (__builtin_add_overflow(now.time_since_epoch().count(), nanos, &at)) {
    return nanos > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(at));
}

namespace {

// Appends v / 10^prec with up to `prec` fraction digits, trailing zeros
// and a bare point removed.
void AppendFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string FormatDuration(int64_t nanos) {
  std::string out;
  const auto d = static_cast<uint64_t>(nanos);
  if (d < 1000ULL) {
    out = std::to_string(d) + "ns";
  } else if (d < 1000000ULL) {
    AppendFixed(out, d, 3);
    out += "\xC2\xB5s";
  } else if (d < 1000000000ULL) {
    AppendFixed(out, d, 6);
    out += "ms";
  } else {
    const uint64_t hours = d / 3600000000000ULL;
    const uint64_t rem = d % 3600000000000ULL;
    const uint64_t minutes = rem / 60000000000ULL;
    const uint64_t secNanos = rem % 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (d >= 60000000000ULL) out += std::to_string(minutes) + "m";
    AppendFixed(out, secNanos, 9);
    out += "s";
  }
  return out;
}

}  // namespace common
