/*
 * Formats printf-style text and writes it to standard error, with or without a local-time prefix.
 * Every writer goes through WriteAll, which holds one process-wide mutex for the whole buffer, so
 * concurrent lines stay whole. Fatalf writes its line before it ends the process.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace common {
namespace {

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

std::string VSprintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first pass gets a copy because vsnprintf consumes the list. That leaves `ap` fresh for the
  // second pass when the text needs more than 256 bytes.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // n + 1 counts the terminator, which lands on the string's own null slot.
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// One write(2) of the whole buffer, retried on partial writes; the mutex
// keeps lines of different threads apart even when a write is split.
void WriteAll(std::string_view buf) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  while (!buf.empty()) {
    ssize_t n = ::write(STDERR_FILENO, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line without a report.
      return;
    }
    buf.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

std::string TimestampPrefix(long epochSeconds) {
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  // The 20-character prefix fits the buffer. If strftime cannot fit it, strftime returns 0 and the
  // line gets no prefix.
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void LogLine(std::string_view msg) {
  std::string line = TimestampPrefix(static_cast<long>(std::time(nullptr)));
  line.append(msg);
  if (line.back() != '\n') line.push_back('\n');
  WriteAll(line);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(s);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  LogLine(s);
  ::_exit(1);
}

void WriteRawLine(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  WriteAll(out);
}

}  // namespace common
