/*
 * Converts between seconds, nanoseconds, steady-clock deadlines and Go-style duration text.
 * SecondsToNanos and DeadlineAfter saturate rather than wrap, so an oversized wait becomes an
 * endless one. ParseDuration reads the text as runs of a number and a unit, checks each run
 * against 2^63 nanoseconds and then adds it to the total. FormatDuration goes the other way and
 * picks its unit by magnitude.
 */
#include "common/duration.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "common/quote.h"

namespace common {

int64_t SecondsToNanos(double seconds) {
  // The negated test sends zero, negatives and NaN to 0, because every comparison with NaN is
  // false.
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
  // The builtin reports the wrap instead of producing it. Only a positive `nanos` can overflow
  // upward, so its sign picks the bound.
  if (__builtin_add_overflow(now.time_since_epoch().count(), nanos, &at)) {
    return nanos > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(at));
}

namespace {

// Appends v / 10^prec with up to `prec` fraction digits, trailing zeros
// and a bare point removed.
void AppendFixed(std::string& out, uint64_t v, int prec) {
  // Example: v = 1500 with prec = 3 gives scale 1000, "1", fraction 500, digits "500" trimmed to
  // "5", so "1.5".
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

namespace {

constexpr uint64_t kNanosLimit = 1ULL << 63;  // |int64 min|: beyond it nothing fits

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1ULL},
      {"us", 1000ULL},
      {"\xC2\xB5s", 1000ULL},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000ULL},  // U+03BC Greek small letter mu
      {"ms", 1000000ULL},
      {"s", 1000000000ULL},
      {"m", 60000000000ULL},
      {"h", 3600000000000ULL},
  };
  // The match is exact and case-sensitive, so "MS" or "sec" yield 0 and are reported as an unknown
  // unit.
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.nanos;
  }
  return 0;
}

}  // namespace

std::string ParseDuration(std::string_view text, int64_t* nanos) {
  constexpr const char* kNotADuration = "not a duration";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // This is checked before the unit rule, so "0", "-0" and "+0" parse without a unit.
  if (s == "0") {
    *nanos = 0;
    return "";
  }
  if (s.empty()) return kNotADuration;
  // A number with nothing after it counts in seconds.
  const bool plainSeconds = s.find_first_not_of("0123456789.") == std::string_view::npos;
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    bool digits = false;
    bool overflow = false;
    while (!s.empty() && IsDigit(s.front())) {
      digits = true;
      const uint64_t d = static_cast<uint64_t>(s.front() - '0');
      // Past the limit, digits are still consumed but no longer added. The overflow is reported
      // only after the unit is checked, so a bad unit is reported first.
      if (whole > (kNanosLimit - d) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + d;
      s.remove_prefix(1);
    }
    // The fraction keeps 18 digits, as many as its scale can count.
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s.front())) {
        digits = true;
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s.front() - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    if (!digits) return kNotADuration;
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !IsDigit(s[unitLen])) ++unitLen;
    const std::string_view unit = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    uint64_t per = 0;
    if (unit.empty()) {
      if (!plainSeconds) return "missing unit";
      // Only a plain number gets here, so anything left over, such as the ".3" of "1.2.3", starts
      // with a second dot.
      if (!s.empty()) return kNotADuration;  // "1.2.3"
      per = UnitNanos("s");
    } else if ((per = UnitNanos(unit)) == 0) {
      return "unknown unit " + Quote(unit);
    }
    if (overflow || whole > kNanosLimit / per) return "out of range";
    uint64_t v = whole * per;
    // frac × per can exceed uint64 (up to 18 digits times an hour's 3.6e12 ns), so it is computed
    // in long double and truncated. For "2.5": frac 5, scale 10 and per 1e9 add 0.5e9 to 2e9.
    v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(per) /
                               static_cast<long double>(scale));
    // whole × per is already within 2^63, but the fraction's share can push it past that. The
    // second test keeps the running total within 2^63 as well.
    if (v > kNanosLimit || total > kNanosLimit - v) return "out of range";
    total += v;
  }
  if (negative) {
    *nanos = total == kNanosLimit ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(total);
    return "";
  }
  if (total >= kNanosLimit) return "out of range";
  *nanos = static_cast<int64_t>(total);
  return "";
}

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
    // 90e9 ns gives 0 hours, 1 minute and 30e9 left over, written "1m30s". 3600e9 gives "1h0m0s":
    // minutes are written whenever d reaches a minute, and zero seconds still write "0".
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
