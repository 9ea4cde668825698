// Pure helpers: log line format, %q quoting, UTF-8, durations.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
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

TEST(Duration, SecondsToNanos) {
  EXPECT_EQ(common::SecondsToNanos(0.25), 250000000);
  EXPECT_EQ(common::SecondsToNanos(1.5), 1500000000);
  EXPECT_EQ(common::SecondsToNanos(1e-10), 0);  // below a nanosecond truncates to 0
  EXPECT_EQ(common::SecondsToNanos(0), 0);
  EXPECT_EQ(common::SecondsToNanos(-1), 0);
  EXPECT_EQ(common::SecondsToNanos(std::nan("")), 0);
  EXPECT_EQ(common::SecondsToNanos(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(common::SecondsToNanos(std::numeric_limits<double>::infinity()),
            std::numeric_limits<int64_t>::max());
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

}  // namespace
