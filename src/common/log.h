// The service's one logger. Every line it writes goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, in a single write(2), so
// lines written by concurrent threads never interleave. Nothing is ever
// written to standard output.
//
// Thread-safe: every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// Formats like printf. Use Quote() (common/quote.h) for the %q of a message.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one timestamped line; a trailing '\n' is added when `msg` has none.
void LogLine(std::string_view msg);

// LogLine(Sprintf(fmt, ...)).
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the line, then ends the process at once with exit status 1: no
// destructors, exit handlers or pending clean-up run.
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `line` (plus '\n' when missing) to standard error without the
// timestamp, in one write. Used for the NATS connection's error reporter.
void WriteRawLine(std::string_view line);

// Timestamp prefix for the given wall-clock seconds, local time, e.g.
// "2026/12/17 09:05:01 ". Exposed for tests.
std::string TimestampPrefix(long epochSeconds);

}  // namespace common
