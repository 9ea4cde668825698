// Checks made on subjects and queue names before libnats sees them.
// libnats writes subjects into protocol lines unchecked, so these checks are
// what keeps a request from adding words or lines to the NATS protocol.
#pragma once

#include <string_view>

namespace natslayer {

// Publish subject or reply: not empty (reply: may be empty) and no blank,
// tab, CR or LF.
bool IsValidPublishSubject(std::string_view subject);
bool IsValidReplySubject(std::string_view reply);

// Subscription subject: as for publishing, and no empty token (leading or
// trailing '.', or ".." inside).
bool IsValidSubscribeSubject(std::string_view subject);

// Queue group name: no blank, tab, CR or LF (empty means no group).
bool IsValidQueueName(std::string_view queue);

}  // namespace natslayer
