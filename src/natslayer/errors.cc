#include "natslayer/errors.h"

#include <cctype>

namespace natslayer {

std::string_view StripLocation(std::string_view text) {
  if (!text.empty() && text.front() == '(') {
    size_t close = text.find("): ");
    if (close != std::string_view::npos) text.remove_prefix(close + 3);
  }
  return text;
}

std::string LastErrorText() {
  const char* t = nats_GetLastError(nullptr);
  return std::string(StripLocation(t ? t : ""));
}

namespace {

// "nats: " + libnats's generic status text in lower case, for statuses the
// service has no specified text for.
std::string GenericText(natsStatus s) {
  std::string out = "nats: ";
  for (const char* p = natsStatus_GetText(s); *p; ++p) {
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
  }
  return out;
}

}  // namespace

std::string TlsErrorText(std::string_view detail) {
  // libnats: "SSL handshake error: 20:unable to get local issuer certificate:depth=0:..."
  constexpr std::string_view kHandshake = "SSL handshake error: ";
  if (detail.empty()) return "tls: handshake failed";
  if (detail.substr(0, kHandshake.size()) != kHandshake) return "tls: " + std::string(detail);
  detail.remove_prefix(kHandshake.size());
  size_t digits = 0;
  while (digits < detail.size() && std::isdigit(static_cast<unsigned char>(detail[digits]))) {
    ++digits;
  }
  if (digits > 0 && digits < detail.size() && detail[digits] == ':') {
    std::string_view reason = detail.substr(digits + 1);
    return "tls: certificate verify failed: " + std::string(reason.substr(0, reason.find(':')));
  }
  return "tls: " + std::string(detail);
}

std::string OperationErrorText(natsStatus s) {
  switch (s) {
    case NATS_INVALID_SUBJECT:
      return std::string(errtext::kInvalidSubject);
    case NATS_INVALID_QUEUE_NAME:
      return std::string(errtext::kInvalidQueueName);
    case NATS_INVALID_SUBSCRIPTION:
      return std::string(errtext::kInvalidSubscription);
    case NATS_NO_SERVER_SUPPORT:
      return std::string(errtext::kHeadersNotSupported);
    case NATS_CONNECTION_CLOSED:
      return std::string(errtext::kConnectionClosed);
    case NATS_DRAINING:
      return std::string(errtext::kConnectionDraining);
    case NATS_MAX_PAYLOAD:
      return std::string(errtext::kMaxPayload);
    case NATS_INSUFFICIENT_BUFFER:
      return std::string(errtext::kOutboundBufferLimit);
    case NATS_STALE_CONNECTION:
      return std::string(errtext::kStaleConnection);
    case NATS_SLOW_CONSUMER:
      return std::string(errtext::kSlowConsumer);
    case NATS_NO_RESPONDERS:
      return std::string(errtext::kNoResponders);
    case NATS_TIMEOUT:
      return std::string(errtext::kTimeout);
    case NATS_CONNECTION_AUTH_FAILED:
      return "nats: authorization violation";
    case NATS_IO_ERROR: {
      // A socket write failed: the operating system's text.
      std::string t = LastErrorText();
      return t.empty() ? GenericText(s) : t;
    }
    default:
      return GenericText(s);
  }
}

std::string ConnectErrorText(natsStatus s) {
  switch (s) {
    case NATS_NO_SERVER:
      return std::string(errtext::kNoServers);
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
    case NATS_ERR:
    case NATS_PROTOCOL_ERROR: {
      // The server refused us: its own text, e.g. "Authorization Violation".
      std::string t = LastErrorText();
      if (t.empty()) return GenericText(s);
      if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') t = t.substr(1, t.size() - 2);
      return "nats: " + t;
    }
    case NATS_SSL_ERROR:
      return TlsErrorText(LastErrorText());
    case NATS_SECURE_CONNECTION_REQUIRED:
      return "nats: secure connection required";
    case NATS_SECURE_CONNECTION_WANTED:
      return "nats: secure connection not available";
    default:
      return OperationErrorText(s);
  }
}

}  // namespace natslayer
