// Pure helpers: log line format, %q quoting, UTF-8, durations.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>

#include "common/duration.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/utf8.h"

namespace {

TEST(Log, TimestampPrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(common::TimestampPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(common::TimestampPrefix(1797498301), "2026/12/17 09:05:01 ");
  setenv("TZ", "Asia/Tokyo", 1);  // local time, not UTC
  tzset();
  EXPECT_EQ(common::TimestampPrefix(0), "1970/01/01 09:00:00 ");
  unsetenv("TZ");
  tzset();
}

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"foo.bar", R"("foo.bar")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},      // printable UTF-8 stays
      {"\xFF\xFE", R"("\xff\xfe")"},            // invalid bytes
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // BOM
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // surrogate half is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.want) << c.in;
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(common::IsValidUtf8(""));
  EXPECT_TRUE(common::IsValidUtf8("plain"));
  EXPECT_TRUE(common::IsValidUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_TRUE(common::IsValidUtf8(std::string("a\0b", 3)));
  EXPECT_FALSE(common::IsValidUtf8("\xFF"));
  EXPECT_FALSE(common::IsValidUtf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(common::IsValidUtf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(common::IsValidUtf8("\xF4\x90\x80\x80"));  // > U+10FFFF
  EXPECT_FALSE(common::IsValidUtf8("ok\xE2\x82"));        // truncated
}

// API durations (double seconds) on their way to a timer: the nanosecond
// count, then the deadline from now. A duration too large for the clock must
// become a deadline that never comes, never one that has already passed.
struct WaitCase {
  double seconds;
  int64_t nanos;
  // The deadline's distance from now; nullopt: steady_clock's last instant.
  std::optional<std::chrono::nanoseconds> after;
};

TEST(Duration, SecondsBecomeNanosAndThenADeadlineFromNow) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const double kInf = std::numeric_limits<double>::infinity();
  const WaitCase cases[] = {
      // Not given: NaN, negative, zero.
      {std::nan(""), 0, nanoseconds(0)},
      {-1, 0, nanoseconds(0)},
      {-kInf, 0, nanoseconds(0)},
      {0, 0, nanoseconds(0)},
      // Below a nanosecond: a wait of 0, which runs out at once.
      {1e-10, 0, nanoseconds(0)},
      {0.25, 250'000'000, nanoseconds(250'000'000)},
      {1.5, 1'500'000'000, nanoseconds(1'500'000'000)},
      {2.000000001, 2'000'000'001, nanoseconds(2'000'000'001)},
      // int64 nanoseconds reach 9223372036.854775807 s; now + a count near
      // that passes the clock's range by the time since boot.
      {9.2e9, 9'200'000'000'000'000'000, nanoseconds(9'200'000'000'000'000'000)},
      {9223372036.854775807, kMax, std::nullopt},  // rounds to 2^63 as a double
      {9.3e9, kMax, std::nullopt},
      {1e10, kMax, std::nullopt},
      {1e300, kMax, std::nullopt},
      {kInf, kMax, std::nullopt},
  };
  const auto now = std::chrono::steady_clock::now();
  // The clock's epoch is the boot (or earlier): now + kMax must overflow.
  ASSERT_GT(now.time_since_epoch().count(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const int64_t nanos = common::SecondsToNanos(c.seconds);
    EXPECT_EQ(nanos, c.nanos);
    const auto at = common::DeadlineAfter(now, nanos);
    if (c.after) {
      EXPECT_EQ(at - now, *c.after);
    } else {
      EXPECT_EQ(at, std::chrono::steady_clock::time_point::max());
    }
  }
}

// DeadlineAfter at the edges of the clock's range, where now + nanos does
// not fit in int64.
TEST(Duration, DeadlinesSaturateAtTheClocksRange) {
  using TP = std::chrono::steady_clock::time_point;
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    TP now;
    int64_t nanos;
    TP want;
  } cases[] = {
      {"epoch + max fits exactly", TP(), kMax, TP::max()},
      {"one past the last instant", TP::max() - nanoseconds(1), 2, TP::max()},
      {"to the last instant", TP::max() - nanoseconds(1), 1, TP::max()},
      {"max from max", TP::max(), kMax, TP::max()},
      {"one short of the last instant", TP(nanoseconds(1000)), kMax - 1001,
       TP::max() - nanoseconds(1)},
      {"to the last instant, small now", TP(nanoseconds(1000)), kMax - 1000, TP::max()},
      {"one past, small now", TP(nanoseconds(1000)), kMax - 999, TP::max()},
      {"backwards within range", TP(nanoseconds(1000)), -1000, TP()},
      {"backwards past the first instant", TP::min() + nanoseconds(1), -2, TP::min()},
      {"min from a negative now", TP(nanoseconds(-1)), kMin, TP::min()},
      {"min from epoch fits exactly", TP(), kMin, TP::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::DeadlineAfter(c.now, c.nanos), c.want) << c.name;
  }
}

TEST(Duration, FormatLikeGo) {
  const std::pair<int64_t, const char*> cases[] = {
      {1, "1ns"},
      {750, "750ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {250000000, "250ms"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {2000000001, "2.000000001s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {86400000000000, "24h0m0s"},
      {3723500000000, "1h2m3.5s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(common::FormatDuration(ns), want) << ns;
}

// Durations as operators write them: Go's notation, or plain seconds.
TEST(Duration, ParseLikeGoOrAsSeconds) {
  struct Case {
    const char* text;
    int64_t nanos;    // when `err` is empty
    const char* err;  // "" for a valid text
  };
  const Case cases[] = {
      {"25s", 25000000000, ""},
      {"1m30s", 90000000000, ""},
      {"500ms", 500000000, ""},
      {"1.5h", 5400000000000, ""},
      {"1h2m3.5s", 3723500000000, ""},
      {"250us", 250000, ""},
      {"250\xC2\xB5s", 250000, ""},
      {"250\xCE\xBCs", 250000, ""},
      {"10ns", 10, ""},
      {".5s", 500000000, ""},
      {"0", 0, ""},
      {"0s", 0, ""},
      {"+2s", 2000000000, ""},
      {"-2s", -2000000000, ""},
      {"25", 25000000000, ""},
      {"2.5", 2500000000, ""},
      {"0.000000001", 1, ""},
      {"2562047h47m16.854775807s", INT64_MAX, ""},
      {"-2562047h47m16.854775808s", INT64_MIN, ""},
      {"", 0, "not a duration"},
      {"s", 0, "not a duration"},
      {"abc", 0, "not a duration"},
      {".", 0, "not a duration"},
      {"1.2.3", 0, "not a duration"},
      {" 25s", 0, "not a duration"},
      {"1m5", 0, "missing unit"},
      {"5x", 0, "unknown unit \"x\""},
      {"5 s", 0, "unknown unit \" s\""},
      {"1d", 0, "unknown unit \"d\""},
      {"2562047h47m16.854775808s", 0, "out of range"},
      {"9223372036854775808ns", 0, "out of range"},
      {"99999999999999999999s", 0, "out of range"},
      {"3000000h", 0, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = -7;
    EXPECT_EQ(common::ParseDuration(c.text, &got), c.err);
    EXPECT_EQ(got, c.err[0] == '\0' ? c.nanos : -7);
  }
}

}  // namespace
