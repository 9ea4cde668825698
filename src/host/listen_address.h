// Turning GRPC_ADDR ("host:port", ":port", ":0") into the address the gRPC
// server binds, with the operating system's error when it cannot be bound.
#pragma once

#include <string>

namespace host {

struct ListenAddress {
  std::string bindAddr;  // literal "ip:port" or "[ip6]:port" handed to gRPC
};

// Resolves the host (an IPv4 address where the name has one, else its
// first address; empty host: every address), then binds and releases a
// socket there, so a failure shows with the system's reason. Returns ""
// and fills `out`, or the error text ("listen tcp 127.0.0.1:1: bind:
// address already in use").
std::string ResolveAndCheckListen(const std::string& grpcAddr, ListenAddress* out);

}  // namespace host
