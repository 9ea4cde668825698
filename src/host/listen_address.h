// GRPC_ADDR and the socket the service serves gRPC on. Reading the address
// is kept apart from binding it so that every form of GRPC_ADDR can be
// checked without a socket, and so that the socket bound here is the one
// the service serves on: there is no second bind that could fail after the
// first one succeeded.
//
// Failures are returned as text in the style of the rest of the log
// ("listen tcp: address 70000: invalid port", "listen tcp 127.0.0.1:1:
// bind: address already in use"); the caller prefixes the address as
// configured. Thread-safe (getaddrinfo and getservbyname_r only).
#pragma once

#include <cstdint>
#include <string>

namespace host {

// GRPC_ADDR taken apart.
struct ListenAddress {
  std::string host;   // brackets removed; empty means every address
  uint16_t port = 0;  // 0: a free port chosen by the system
};

// Reads "host:port", "[ipv6]:port", ":port" or "host:" into `*out`. The port
// is a decimal number 0-65535 with any number of leading zeros; empty means
// a free port, as 0 does; anything else is a service name looked up for
// "tcp" in the services database ("localhost:http" is port 80). The host is
// not resolved here. Returns "" on success, else the reason and leaves
// `*out` alone.
std::string ParseListenAddress(const std::string& grpcAddr, ListenAddress* out);

// Binds a TCP socket to `where` and listens on it. A host name listens on its
// IPv4 address when it has one, else on its first address. An empty host
// listens on every address: one dual-stack IPv6 socket when the system has
// IPv6, an IPv4 socket on 0.0.0.0 when it does not. The socket has
// SO_REUSEADDR (a restart is not held up by connections of the previous
// process) and never SO_REUSEPORT (a second process must not share it).
//
// Returns "" and stores the descriptor (non-blocking, close-on-exec; the
// caller owns it) in `*fd`, or the reason and leaves `*fd` alone.
std::string Listen(const ListenAddress& where, int* fd);

// The address a socket is bound to, as the error texts show it
// ("127.0.0.1:50052", "[::]:41234").
std::string LocalAddress(int fd);

// The system's text for errno `err` as these error texts show it, first
// letter in lower case ("address already in use").
std::string SystemErrorText(int err);

}  // namespace host
