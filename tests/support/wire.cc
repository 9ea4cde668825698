/*
 * Speaks the NATS text protocol over plain loopback sockets. RawSubscriber sends CONNECT, SUB and
 * PING, waits for PONG, and then parses MSG and HMSG frames from its byte buffer, answering server
 * PINGs along the way. RawPublish reuses that connection setup to push arbitrary bytes, and treats
 * a second PING/PONG round as proof the bytes were processed. FakeNatsServer accepts clients on a
 * background thread and sends an optional INFO. It records each CRLF-terminated line from the
 * client, and lets a test send bytes, stop answering PINGs, or close the client with FIN or RST.
 */
#include "support/wire.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/ports.h"

namespace testsupport {
namespace {

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On failure the socket is closed before throwing, so no descriptor is left open.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. On an
    // error the rest of the string is dropped without notice.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Splits on any whitespace; for example, "MSG foo 1 5" gives four words.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

}  // namespace

RawSubscriber::RawSubscriber(int port, const std::string& subject) {
  fd_ = ConnectLoopback(port);
  // verbose false stops a +OK reply to each operation, headers true lets the server deliver HMSG,
  // and the subscription uses sid 1.
  SendAll(fd_,
          "CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true,\"protocol\":1}\r\nSUB " +
              subject + " 1\r\nPING\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server handles operations in order, so the PONG shows CONNECT and SUB are in place. INFO
  // and any other lines are skipped until the PONG arrives or the 5-second deadline passes.
  while (auto line = ReadLine(deadline)) {
    if (*line == "PONG") return;
  }
  throw std::runtime_error("no PONG from server");
}

RawSubscriber::~RawSubscriber() { ::close(fd_); }

void RawPublish(int port, const std::string& bytes) {
  // A subscriber without a subscription reads the PONG that follows.
  RawSubscriber conn(port, "_raw_publish_unused");
  // Uses friend access to the descriptor; bytes must already hold whole operations ending in CRLF.
  SendAll(conn.fd_, bytes + "PING\r\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (auto line = conn.ReadLine(deadline)) {
    if (*line == "PONG") return;
  }
  throw std::runtime_error("no PONG from server");
}

bool RawSubscriber::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // duration_cast truncates, so less than 1 ms left counts as expired.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A poll time-out or error returns false, as does recv seeing the peer close (0).
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> RawSubscriber::ReadLine(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    size_t p = buf_.find("\r\n");
    if (p != std::string::npos) {
      std::string line = buf_.substr(0, p);
      buf_.erase(0, p + 2);
      // Server PINGs are answered and consumed here, so callers never see them and the server's
      // keep-alive gets its reply.
      if (line == "PING") {
        SendAll(fd_, "PONG\r\n");
        continue;
      }
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> RawSubscriber::ReadN(size_t n,
                                                std::chrono::steady_clock::time_point deadline) {
  // Any bytes beyond n stay in buf_ for the next ReadLine.
  while (buf_.size() < n) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<WireMsg> RawSubscriber::Next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = ReadLine(deadline)) {
    std::vector<std::string> w = Words(*line);
    if (w.empty()) continue;
    WireMsg m;
    // "MSG subject sid [reply] size": for example, "MSG foo 1 _INBOX.x 5" has five words, so the
    // reply is w[3], and 5 + 2 bytes are read, the 2 being the trailing CRLF.
    if (w[0] == "MSG" && (w.size() == 4 || w.size() == 5)) {
      m.subject = w[1];
      if (w.size() == 5) m.reply = w[3];
      // stoul throws if the size word is not a number.
      auto body = ReadN(std::stoul(w.back()) + 2, deadline);
      if (!body) return std::nullopt;
      m.data = body->substr(0, body->size() - 2);
      return m;
    }
    // "HMSG subject sid [reply] hdrlen total": total includes the header. For example, "HMSG foo 1
    // 12 17" gives a 12-byte header and 5 bytes of data.
    if (w[0] == "HMSG" && (w.size() == 5 || w.size() == 6)) {
      m.subject = w[1];
      if (w.size() == 6) m.reply = w[3];
      size_t hdrLen = std::stoul(w[w.size() - 2]);
      size_t total = std::stoul(w.back());
      auto body = ReadN(total + 2, deadline);
      if (!body) return std::nullopt;
      m.hasHeader = true;
      m.header = body->substr(0, hdrLen);
      m.data = body->substr(hdrLen, total - hdrLen);
      return m;
    }
  }
  return std::nullopt;
}

// The JSON reports port 4222 whatever port the fake server listens on.
std::string FakeNatsServer::Info(bool headers, int maxPayload, int clientId) {
  return std::string("{\"server_id\":\"FAKE\",\"server_name\":\"fake\",\"version\":\"2.9.10\",") +
         "\"proto\":1,\"host\":\"127.0.0.1\",\"port\":4222,\"headers\":" +
         (headers ? "true" : "false") + ",\"max_payload\":" + std::to_string(maxPayload) +
         ",\"client_id\":" + std::to_string(clientId) + "}";
}

FakeNatsServer::FakeNatsServer(std::string infoJson) : info_(std::move(infoJson)) {
  // The socket is bound and listening before the thread starts, so port() is usable as soon as the
  // constructor returns.
  listenFd_ = ListenOnLoopback(16, &port_);
  thread_ = std::thread([this] { Loop(); });
}

FakeNatsServer::~FakeNatsServer() {
  // Loop checks stop_ at least every 100 ms, its poll time-out, so the join is bounded.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

void FakeNatsServer::Loop() {
  // One client at a time; a new connection replaces the current one, as a
  // reconnecting client gives up on the old socket.
  int fd = -1;
  std::string buf;
  char tmp[65536];
  while (!stop_) {
    // exchange consumes the request even when no client is connected, so a reset asked for with no
    // client does not hit the next one.
    if (resetClient_.exchange(false) && fd >= 0) {
      // No lingering: close() sends RST instead of FIN.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // Taking the lock keeps Send and DropClient from using a descriptor while it is being
      // closed.
      std::lock_guard<std::mutex> lock(mu_);
      ::close(fd);
      fd = clientFd_ = -1;
    }
    // With no client, only the listener is polled, because the count is 1.
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(p, fd >= 0 ? 2 : 1, 100) <= 0) continue;
    // A pending accept is served first; the continue leaves client data for the next turn.
    if (p[0].revents & POLLIN) {
      int nfd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (nfd >= 0) {
        std::lock_guard<std::mutex> lock(mu_);
        if (fd >= 0) ::close(fd);
        fd = clientFd_ = nfd;
        // Clearing buf keeps a partial line from the old client out of the new client's first
        // line.
        buf.clear();
        // An empty info_ means nothing is sent: a server that never speaks.
        if (!info_.empty()) SendAll(fd, "INFO " + info_ + "\r\n");
      }
      continue;
    }
    // POLLHUP and POLLERR still lead to recv, which then returns 0 or an error and drops the
    // client.
    if (fd < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // This also handles DropClient: after its shutdown, recv returns 0 and the descriptor is
    // closed here.
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(mu_);
      ::close(fd);
      fd = clientFd_ = -1;
      continue;
    }
    buf.append(tmp, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find("\r\n")) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      // The PONG is written before the line is recorded, so a waiter on "PING" wakes only after
      // the reply has gone out.
      if (line == "PING" && answerPings_) SendAll(fd, "PONG\r\n");
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    }
  }
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> FakeNatsServer::WaitForLine(const std::string& needle,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  // Scans every line received since start, not just new ones, and returns the earliest match or
  // nullopt on time-out.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> FakeNatsServer::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void FakeNatsServer::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // Does nothing when no client is connected.
  if (clientFd_ >= 0) SendAll(clientFd_, bytes);
}

// Only sets a flag; Loop acts on it within about 100 ms.
void FakeNatsServer::ResetClient() { resetClient_ = true; }

void FakeNatsServer::DropClient() {
  std::lock_guard<std::mutex> lock(mu_);
  // shutdown rather than close leaves ownership of the descriptor with Loop, which closes it once
  // recv returns 0; the client receives a FIN.
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

}  // namespace testsupport
