// The error texts of the NATS layer, as callers see and pass them on. They
// follow the texts of the other NATS clients the service's users know.
#pragma once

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
inline constexpr std::string_view kSecureWanted = "nats: secure connection not available";
inline constexpr std::string_view kMaxSubscriptions = "nats: server maximum subscriptions exceeded";
inline constexpr std::string_view kPermissionsViolation = "nats: permissions violation";
}  // namespace errtext

// The text other NATS clients report for an authorization failure that a
// server sends (the text of its -ERR, any case); "" when it is not one.
std::string AuthErrorText(std::string_view serverText);

// ASCII lower case.
std::string Lower(std::string_view s);

}  // namespace natslayer
