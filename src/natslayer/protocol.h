// The client's side of the NATS protocol as bytes: the operations we write
// (CONNECT, PUB, HPUB, SUB, UNSUB, PING, PONG) and the header block of a
// header-carrying publish.
//
// Nothing here checks subjects or queue names for protocol separators: the
// callers (Connection, Subscription) do that first, and these functions
// assume it has been done. What they do guarantee is that header names and
// values can never end the block early or add lines to it.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace natslayer {

// An outgoing header: one value per name, in the caller's order. The views
// must stay valid for the call they are handed to.
using Header = std::vector<std::pair<std::string_view, std::string_view>>;

// A header field name must be a non-empty RFC 7230 token; other names are
// left out of the block silently.
bool IsHeaderToken(std::string_view name);

// The value as it is written: CR and LF inside become blanks; blanks, tabs,
// CRs and LFs at both ends are removed.
std::string SanitizeHeaderValue(std::string_view value);

// Size of the header block for `header`: "NATS/1.0\r\n", one line per token
// name, "\r\n". A header whose names are all left out still has the version
// line and the empty line (12 bytes).
size_t HeaderBlockSize(const Header& header);

// Appends the block: names in ascending byte order (equal names in the
// caller's order), each "name: value\r\n" with the value sanitized.
// Exactly HeaderBlockSize(header) bytes.
void AppendHeaderBlock(std::string* out, const Header& header);

// Length of the arguments of a protocol line, which is what the server
// compares with its maximum control line:
//  PUB <subject> [reply] <size>, HPUB <subject> [reply] <hdr> <total>,
//  SUB <subject> [queue] <sid>.
size_t PubArgsLength(std::string_view subject, std::string_view reply, bool withHeader,
                     size_t headerSize, size_t dataSize);
size_t SubArgsLength(std::string_view subject, std::string_view queue, uint64_t sid);

// "PUB subject [reply] size\r\n" or "HPUB subject [reply] hdr total\r\n".
// The header block and the payload (plus "\r\n") follow; see AppendPub.
void AppendPubLine(std::string* out, std::string_view subject, std::string_view reply,
                   bool withHeader, size_t headerSize, size_t dataSize);

// A whole publish: the line, the header block (when `header` is not null),
// the payload, "\r\n".
void AppendPub(std::string* out, std::string_view subject, std::string_view reply,
               const Header* header, std::string_view data);

// "SUB subject [queue] sid\r\n".
void AppendSub(std::string* out, std::string_view subject, std::string_view queue, uint64_t sid);

// "UNSUB sid\r\n", or "UNSUB sid max\r\n" when max > 0.
// REQUIRES: max <= kMaxUnsubCount.
void AppendUnsub(std::string* out, uint64_t sid, uint64_t max = 0);

// The largest UNSUB maximum the server reads: it takes 9 digits at most,
// and given more it drops the subscription at once without a word. Above
// it the client counts alone and unsubscribes when the count is reached.
inline constexpr uint64_t kMaxUnsubCount = 999'999'999;

inline constexpr std::string_view kPing = "PING\r\n";
inline constexpr std::string_view kPong = "PONG\r\n";

// What the CONNECT line says about us.
struct ConnectOptions {
  bool tlsRequired = false;
  std::string user;  // with `pass`: user name and password
  std::string pass;
  std::string token;  // without: an authentication token
};

// "CONNECT {...}\r\n": verbose and pedantic off, echo, headers and
// no_responders on, protocol 1, and the credentials given.
std::string ConnectLine(const ConnectOptions& opts);

}  // namespace natslayer
