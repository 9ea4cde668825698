#include "natslayer/subject.h"

namespace natslayer {
namespace {

bool HasProtocolSeparator(std::string_view s) {
  return s.find_first_of(std::string_view(" \t\r\n", 4)) != std::string_view::npos;
}

}  // namespace

bool IsValidPublishSubject(std::string_view subject) {
  return !subject.empty() && !HasProtocolSeparator(subject);
}

bool IsValidReplySubject(std::string_view reply) { return !HasProtocolSeparator(reply); }

bool IsValidSubscribeSubject(std::string_view subject) {
  if (!IsValidPublishSubject(subject)) return false;
  if (subject.front() == '.' || subject.back() == '.') return false;
  return subject.find("..") == std::string_view::npos;
}

bool IsValidQueueName(std::string_view queue) { return !HasProtocolSeparator(queue); }

}  // namespace natslayer
