#include "host/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

// "Address already in use" -> "address already in use".
std::string SysErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string ResolveAndCheckListen(const std::string& grpcAddr, ListenAddress* out) {
  size_t colon = grpcAddr.rfind(':');
  if (colon == std::string::npos) {
    return "listen tcp: address " + grpcAddr + ": missing port in address";
  }
  std::string hostPart = grpcAddr.substr(0, colon);
  std::string port = grpcAddr.substr(colon + 1);
  if (hostPart.size() >= 2 && hostPart.front() == '[' && hostPart.back() == ']') {
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find(':') != std::string::npos) {
    return "listen tcp: address " + grpcAddr + ": too many colons in address";
  }
  bool numericPort = !port.empty();
  for (char c : port) numericPort = numericPort && std::isdigit(static_cast<unsigned char>(c));
  if (!numericPort || std::stoul(port.substr(0, 6)) > 65535) {
    return "listen tcp: lookup tcp/" + port + ": unknown port";
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (hostPart.empty()) {
    // All addresses, both families, like a listener on ":port".
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(std::stoul(port)));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(hostPart.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || res == nullptr) {
      return "listen tcp: lookup " + hostPart + ": no such host";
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
  }

  char ip[INET6_ADDRSTRLEN] = {0};
  uint16_t portNum = 0;
  if (ss.ss_family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
    portNum = ntohs(a4->sin_port);
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
    portNum = ntohs(a6->sin6_port);
  }
  std::string shown = ss.ss_family == AF_INET6 ? "[" + std::string(ip) + "]:" + std::to_string(portNum)
                                               : std::string(ip) + ":" + std::to_string(portNum);

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "listen tcp " + shown + ": socket: " + SysErrorText(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return "listen tcp " + shown + ": bind: " + SysErrorText(e);
  }
  ::close(fd);
  out->bindAddr = shown;
  return std::string();
}

}  // namespace host
