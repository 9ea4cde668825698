// Fuzzes what a request can make us write: a subject, a reply, header names
// and values and a payload, all chosen by the fuzzer. Whenever the
// connection's checks let a publish through, the bytes written must be
// exactly one PUB or HPUB operation carrying that subject, reply and
// payload: nothing a caller sends can end the line early, add a line or
// change the sizes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "natslayer/protocol.h"
#include "natslayer/received_header.h"
#include "natslayer/subject.h"

namespace {

// Splits `in` at '\x01' into pieces (the fuzzer's fields).
std::vector<std::string_view> Fields(std::string_view in) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t z = in.find('\x01');
    out.push_back(in.substr(0, z));
    if (z == std::string_view::npos) return out;
    in.remove_prefix(z + 1);
  }
}

bool ParseSize(std::string_view s, size_t* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = Fields(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f.size() < 3) return 0;
  const std::string_view subject = f[0], reply = f[1], payload = f[2];
  if (!natslayer::IsValidPublishSubject(subject) || !natslayer::IsValidReplySubject(reply)) {
    return 0;
  }
  natslayer::Header header;
  for (size_t i = 3; i + 1 < f.size(); i += 2) header.emplace_back(f[i], f[i + 1]);
  const bool withHeader = f.size() > 3;

  std::string out;
  natslayer::AppendPub(&out, subject, reply, withHeader ? &header : nullptr, payload);

  // One control line: the operation and its arguments, split at blanks.
  const size_t eol = out.find("\r\n");
  if (eol == std::string::npos) std::abort();
  std::string_view line(out.data(), eol);
  std::vector<std::string_view> args;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    args.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  const size_t want = 1 + 1 + (reply.empty() ? 0 : 1) + 1 + (withHeader ? 1 : 0);
  if (args.size() != want) std::abort();
  if (args[0] != (withHeader ? "HPUB" : "PUB")) std::abort();
  if (args[1] != subject) std::abort();
  if (!reply.empty() && args[2] != reply) std::abort();
  size_t hdr = 0, total = 0;
  if (!ParseSize(args.back(), &total)) std::abort();
  if (withHeader && !ParseSize(args[args.size() - 2], &hdr)) std::abort();
  if (natslayer::PubArgsLength(subject, reply, withHeader, hdr, payload.size()) !=
      eol - args[0].size() - 1) {
    std::abort();
  }
  // Then exactly `total` bytes and CR LF, and nothing else.
  if (out.size() != eol + 2 + total + 2) std::abort();
  if (out.compare(out.size() - 2, 2, "\r\n") != 0) std::abort();
  const std::string_view body(out.data() + eol + 2, total);
  if (body.substr(hdr) != payload) std::abort();
  if (withHeader) {
    // The block decodes, and holds one line per token name.
    natslayer::ReceivedHeader fields;
    if (natslayer::DecodeHeaderBlock(body.substr(0, hdr), &fields) !=
        natslayer::HeaderDecode::kDecoded) {
      std::abort();
    }
    size_t tokens = 0;
    for (const auto& [name, value] : header) tokens += natslayer::IsHeaderToken(name) ? 1 : 0;
    if (fields.size() != tokens) std::abort();
  }
  return 0;
}
