#include "host/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace host {
namespace {

// "Temporary failure in name resolution" -> "temporary failure in name resolution".
std::string Lowered(const char* text) {
  std::string s = text;
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string AddressError(std::string_view addr, std::string_view why) {
  std::string s = "listen tcp: address ";
  s.append(addr).append(": ").append(why);
  return s;
}

// The port text as a number: all digits, value 0-65535 whatever the number
// of leading zeros. -1: digits, but out of range; -2: not all digits.
int DecimalPort(std::string_view text) {
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -2;
    // Keeps accumulating digits without overflow: any value past 65535 is
    // out of range however many digits follow.
    if (v <= 65535) v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535 ? static_cast<int>(v) : -1;
}

// A service name's TCP port from the services database, or -1.
int ServicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return -1;
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// "ip:port", or "[ip6]:port", for the error texts. Appended piece by piece:
// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for
// "[" + std::string(ip), which plain Release builds would show.
std::string Shown(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  uint16_t port = 0;
  std::string s;
  if (ss.ss_family == AF_INET) {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
    port = ntohs(a4->sin_port);
    s.append(ip);
  } else {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
    port = ntohs(a6->sin6_port);
    s.append("[").append(ip).append("]");
  }
  s.append(":").append(std::to_string(port));
  return s;
}

// Socket, bind and listen at `ss`. A dual-stack socket also takes IPv4.
// Returns the descriptor, or -1 with the step that failed in `*step` and
// its errno in `*err`.
int BindAndListen(const sockaddr_storage& ss, socklen_t len, bool dualStack, const char** step,
                  int* err) {
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *step = "socket";
    *err = errno;
    return -1;
  }
  int one = 1;
  int off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    *step = "setsockopt";
  } else if (dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    *step = "setsockopt";
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    *step = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    *step = "listen";
  } else {
    return fd;
  }
  *err = errno;
  ::close(fd);
  return -1;
}

std::string Failure(const sockaddr_storage& ss, const char* step, int err) {
  std::string s = "listen tcp ";
  s.append(Shown(ss)).append(": ").append(step).append(": ").append(SystemErrorText(err));
  return s;
}

}  // namespace

std::string ParseListenAddress(const std::string& grpcAddr, ListenAddress* out) {
  const std::string_view addr = grpcAddr;
  // The port follows the last colon; an IPv6 host is bracketed, so that its
  // own colons come before the "]".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddressError(addr, "missing port in address");
  std::string_view hostPart;
  size_t noOpenFrom = 0;   // no '[' may appear from here on
  size_t noCloseFrom = 0;  // no ']' may appear from here on
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return AddressError(addr, "missing ']' in address");
    if (close + 1 != colon) {
      // "[::1]" or "[::1]x:80" lack the port right after "]"; "[::1]:1:2"
      // has one colon too many.
      const bool colonNext = close + 1 < addr.size() && addr[close + 1] == ':';
      return AddressError(addr,
                          colonNext ? "too many colons in address" : "missing port in address");
    }
    hostPart = addr.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    hostPart = addr.substr(0, colon);
    if (hostPart.find(':') != std::string_view::npos) {
      return AddressError(addr, "too many colons in address");
    }
  }
  if (addr.find('[', noOpenFrom) != std::string_view::npos) {
    return AddressError(addr, "unexpected '[' in address");
  }
  if (addr.find(']', noCloseFrom) != std::string_view::npos) {
    return AddressError(addr, "unexpected ']' in address");
  }

  const std::string_view portText = addr.substr(colon + 1);
  int port = DecimalPort(portText);
  if (port == -1) return AddressError(portText, "invalid port");
  if (port == -2) {
    port = ServicePort(std::string(portText));
    if (port < 0) {
      std::string s = "listen tcp: lookup tcp/";
      s.append(portText).append(": unknown port");
      return s;
    }
  }
  out->host = std::string(hostPart);
  out->port = static_cast<uint16_t>(port);
  return std::string();
}

std::string Listen(const ListenAddress& where, int* fd) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const char* step = nullptr;
  int err = 0;

  if (where.host.empty()) {
    // Every address: IPv6 with IPv4 mapped into it, so both families are
    // served by one socket. Without IPv6 in the system (no AF_INET6 at all,
    // or no usable IPv6 wildcard) the IPv4 wildcard alone.
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(where.port);
    const int got = BindAndListen(ss, sizeof(sockaddr_in6), /*dualStack=*/true, &step, &err);
    if (got >= 0) {
      *fd = got;
      return std::string();
    }
    const bool noIPv6 = err == EAFNOSUPPORT || err == EPROTONOSUPPORT ||
                        (err == EADDRNOTAVAIL && std::strcmp(step, "bind") == 0) ||
                        (std::strcmp(step, "setsockopt") == 0 && err == ENOPROTOOPT);
    if (!noIPv6) return Failure(ss, step, err);
    ss = sockaddr_storage{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(where.port);
    len = sizeof(sockaddr_in);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(where.host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string s = "listen tcp: lookup ";
      s.append(where.host).append(": ");
      if (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) {
        s.append("no such host");
      } else {
        s.append(Lowered(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
      }
      if (res != nullptr) freeaddrinfo(res);
      return s;
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(where.port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(where.port);
    }
  }

  const int got = BindAndListen(ss, len, /*dualStack=*/false, &step, &err);
  if (got < 0) return Failure(ss, step, err);
  *fd = got;
  return std::string();
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return Shown(ss);
}

std::string SystemErrorText(int err) { return Lowered(std::strerror(err)); }

}  // namespace host
