// The one mapping from libnats statuses to the error texts the service
// answers and logs ("nats: connection closed", ...). libnats's own texts
// ("Connection Closed", "(conn.c:1905): Authorization Violation") never
// reach a caller; everything goes through here.
//
// Thread-safe. LastErrorText() reads libnats's per-thread last error, so
// call it on the thread that got the failing status.
#pragma once

#include <nats/nats.h>

#include <string>
#include <string_view>

namespace natslayer {

namespace errtext {
inline constexpr std::string_view kInvalidSubject = "nats: invalid subject";
inline constexpr std::string_view kInvalidQueueName = "nats: invalid queue name";
inline constexpr std::string_view kInvalidSubscription = "nats: invalid subscription";
inline constexpr std::string_view kHeadersNotSupported =
    "nats: headers not supported by this server";
inline constexpr std::string_view kConnectionClosed = "nats: connection closed";
inline constexpr std::string_view kConnectionDraining = "nats: connection draining";
inline constexpr std::string_view kMaxPayload = "nats: maximum payload exceeded";
inline constexpr std::string_view kOutboundBufferLimit = "nats: outbound buffer limit exceeded";
inline constexpr std::string_view kNoServers = "nats: no servers available for connection";
inline constexpr std::string_view kStaleConnection = "nats: stale connection";
inline constexpr std::string_view kSlowConsumer = "nats: slow consumer, messages dropped";
inline constexpr std::string_view kNoResponders = "nats: no responders available for request";
inline constexpr std::string_view kTimeout = "nats: timeout";
inline constexpr std::string_view kBadHeaders = "nats: message could not decode headers";
}  // namespace errtext

// libnats's thread-local last error text without its "(file.c:N): " prefix.
std::string LastErrorText();

// The text for a failed publish, subscribe or unsubscribe on a connection.
std::string OperationErrorText(natsStatus s);

// The text for a failed first connect (natsConnection_Connect).
std::string ConnectErrorText(natsStatus s);

// The text for a failed TLS handshake, from the library's detail text;
// a failed certificate check reads "tls: certificate verify failed: <why>".
std::string TlsErrorText(std::string_view detail);

// Removes libnats's "(file.c:N): " location prefix from an error text.
std::string_view StripLocation(std::string_view text);

}  // namespace natslayer
