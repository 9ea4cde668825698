/*
 * Builds the client's outgoing NATS protocol bytes by appending to a caller's string. Size and
 * append functions come in pairs: HeaderBlockSize and PubArgsLength compute the lengths that
 * AppendHeaderBlock and AppendPubLine then write, so each pair must apply the same token filter
 * and value trimming. AppendPub chains the pub line, the header block and the payload, and
 * ConnectLine serializes options to JSON.
 */
#include "natslayer/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

namespace natslayer {
namespace {

constexpr std::string_view kVersionLine = "NATS/1.0\r\n";
constexpr std::string_view kCrLf = "\r\n";

// These bytes are stripped only from the ends of a value; CR and LF inside a value become blanks
// one for one, so the trimmed length is the written length.
bool IsValueEdge(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value without the blanks, tabs, CRs and LFs at its ends.
std::string_view TrimValue(std::string_view v) {
  while (!v.empty() && IsValueEdge(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsValueEdge(v.back())) v.remove_suffix(1);
  return v;
}

// Counts the digits AppendDecimal will write without formatting them: 0 gives 1, 9 gives 1, 1234
// gives 4.
size_t DecimalLength(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

void AppendDecimal(std::string* out, uint64_t v) {
  // Twenty bytes hold the 20 digits of the largest uint64_t, so to_chars always has room here.
  std::array<char, 20> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out->append(buf.data(), static_cast<size_t>(end - buf.data()));
}

// The token names of `header` in the order they are written.
template <class Fn>
void ForEachSorted(const Header& header, Fn fn) {
  // Most messages carry a handful of headers; sort indexes on the stack.
  constexpr size_t kInline = 32;
  // Up to 32 indexes stay on the stack; only a larger header allocates a vector with one slot per
  // entry.
  std::array<uint32_t, kInline> inlineIdx;
  std::vector<uint32_t> heapIdx;
  uint32_t* idx = inlineIdx.data();
  if (header.size() > kInline) {
    heapIdx.resize(header.size());
    idx = heapIdx.data();
  }
  size_t n = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    // Names that are not tokens are dropped here, which matches what HeaderBlockSize counts.
    if (IsHeaderToken(header[i].first)) idx[n++] = static_cast<uint32_t>(i);
  }
  // The stable sort compares names by bytes and keeps entries with equal names in the caller's
  // order.
  std::stable_sort(idx, idx + n,
                   [&](uint32_t a, uint32_t b) { return header[a].first < header[b].first; });
  for (size_t i = 0; i < n; ++i) fn(header[idx[i]].first, header[idx[i]].second);
}

}  // namespace

bool IsHeaderToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (alnum) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(TrimValue(value));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The version line plus the closing CR LF is 12 bytes, and each kept field adds its name, ": ",
// the trimmed value and CR LF. For example, a single field {"A", " x "} gives 12 + 1 + 2 + 1 + 2 =
// 18.
size_t HeaderBlockSize(const Header& header) {
  size_t size = kVersionLine.size() + kCrLf.size();
  for (const auto& [name, value] : header) {
    if (IsHeaderToken(name)) size += name.size() + 2 + TrimValue(value).size() + kCrLf.size();
  }
  return size;
}

void AppendHeaderBlock(std::string* out, const Header& header) {
  out->append(kVersionLine);
  ForEachSorted(header, [out](std::string_view name, std::string_view value) {
    out->append(name);
    out->append(": ");
    // Only the value just appended is scanned, and the one-for-one replacement keeps the length
    // that HeaderBlockSize counted.
    const size_t at = out->size();
    out->append(TrimValue(value));
    for (size_t i = at; i < out->size(); ++i) {
      char& c = (*out)[i];
      if (c == '\r' || c == '\n') c = ' ';
    }
    out->append(kCrLf);
  });
  out->append(kCrLf);
}

// Only the arguments after the verb are counted. Subject "foo" with no reply, no header and 5 data
// bytes gives "foo 5", length 5; with a 12-byte header block, "foo 12 17" gives 9.
size_t PubArgsLength(std::string_view subject, std::string_view reply, bool withHeader,
                     size_t headerSize, size_t dataSize) {
  size_t n = subject.size() + 1;
  if (!reply.empty()) n += reply.size() + 1;
  if (withHeader) n += DecimalLength(headerSize) + 1;
  return n + DecimalLength(headerSize + dataSize);
}

size_t SubArgsLength(std::string_view subject, std::string_view queue, uint64_t sid) {
  size_t n = subject.size() + 1;
  if (!queue.empty()) n += queue.size() + 1;
  return n + DecimalLength(sid);
}

void AppendPubLine(std::string* out, std::string_view subject, std::string_view reply,
                   bool withHeader, size_t headerSize, size_t dataSize) {
  out->append(withHeader ? "HPUB " : "PUB ");
  out->append(subject);
  out->push_back(' ');
  if (!reply.empty()) {
    out->append(reply);
    out->push_back(' ');
  }
  if (withHeader) {
    AppendDecimal(out, headerSize);
    out->push_back(' ');
  }
  AppendDecimal(out, headerSize + dataSize);
  out->append(kCrLf);
}

void AppendPub(std::string* out, std::string_view subject, std::string_view reply,
               const Header* header, std::string_view data) {
  // The header size must be known before anything is appended, because the line that carries it
  // comes first.
  const size_t headerSize = header != nullptr ? HeaderBlockSize(*header) : 0;
  AppendPubLine(out, subject, reply, header != nullptr, headerSize, data.size());
  if (header != nullptr) AppendHeaderBlock(out, *header);
  out->append(data);
  out->append(kCrLf);
}

void AppendSub(std::string* out, std::string_view subject, std::string_view queue, uint64_t sid) {
  out->append("SUB ");
  out->append(subject);
  out->push_back(' ');
  if (!queue.empty()) {
    out->append(queue);
    out->push_back(' ');
  }
  AppendDecimal(out, sid);
  out->append(kCrLf);
}

void AppendUnsub(std::string* out, uint64_t sid, uint64_t max) {
  out->append("UNSUB ");
  AppendDecimal(out, sid);
  // A max of 0 means no limit, so the count is left out.
  if (max > 0) {
    out->push_back(' ');
    AppendDecimal(out, max);
  }
  out->append(kCrLf);
}

std::string ConnectLine(const ConnectOptions& opts) {
  nlohmann::json j = {
      {"verbose", false},   {"pedantic", false}, {"tls_required", opts.tlsRequired},
      {"lang", "cpp"},      {"version", "1.0.0"}, {"protocol", 1},
      {"echo", true},       {"headers", true},    {"no_responders", true},
  };
  // User and password take precedence over a token; when either one is set, both keys are written,
  // even if one of them is empty.
  if (!opts.user.empty() || !opts.pass.empty()) {
    j["user"] = opts.user;
    j["pass"] = opts.pass;
  } else if (!opts.token.empty()) {
    j["auth_token"] = opts.token;
  }
  // Credentials are the operator's bytes; invalid UTF-8 is replaced rather
  // than refused, so a typo shows as an authorization failure.
  return "CONNECT " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
}

}  // namespace natslayer
