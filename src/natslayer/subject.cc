/*
 * Checks subjects and queue names for the blanks, tabs, CRs and LFs that would split a protocol
 * line; subscribe subjects also must not contain empty dot-separated tokens.
 */
#include "natslayer/subject.h"

namespace natslayer {
namespace {

bool HasProtocolSeparator(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

bool IsValidPublishSubject(std::string_view subject) {
  return !subject.empty() && !HasProtocolSeparator(subject);
}

bool IsValidReplySubject(std::string_view reply) { return !HasProtocolSeparator(reply); }

bool IsValidSubscribeSubject(std::string_view subject) {
  if (!IsValidPublishSubject(subject)) return false;
  // front() and back() are reached only after the check above has ruled out an empty subject; a
  // subject like "a..b" fails the search below.
  if (subject.front() == '.' || subject.back() == '.') return false;
  return subject.find("..") == std::string_view::npos;
}

bool IsValidQueueName(std::string_view queue) { return !HasProtocolSeparator(queue); }

}  // namespace natslayer
