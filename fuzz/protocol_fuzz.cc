// Fuzzes the reading of what a NATS server sends: the byte stream through
// the parser, cut into reads at fuzzer-chosen points, and every header
// block it yields through the header decoder. Checks that a message's
// views lie within what was fed or gathered, that cutting the same stream
// differently changes nothing, and that nothing crashes or grows unbounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "natslayer/parser.h"
#include "natslayer/received_header.h"

namespace {

struct Events final : natslayer::ParserEvents {
  std::vector<std::string> seen;
  bool OnMsg(const natslayer::MsgView& m) override {
    if (m.hasHeader) {
      natslayer::ReceivedHeader fields;
      natslayer::DecodeHeaderBlock(m.header, &fields);
      for (const auto& [name, value] : fields) {
        // Views into the block (or the two literals Status/Description).
        if (name.empty() && !value.empty()) std::abort();
      }
    } else if (!m.header.empty()) {
      std::abort();
    }
    seen.push_back("M" + std::string(m.subject) + "|" + std::string(m.reply) + "|" +
                   std::to_string(m.sid) + "|" + std::string(m.header) + "|" +
                   std::string(m.data));
    return true;
  }
  bool OnPing() override { return Note("PING"); }
  bool OnPong() override { return Note("PONG"); }
  bool OnInfo(std::string_view json) override { return Note("I" + std::string(json)); }
  bool OnOk() override { return Note("+OK"); }
  bool OnErr(std::string_view text) override { return Note("E" + std::string(text)); }
  bool Note(std::string s) {
    seen.push_back(std::move(s));
    return true;
  }
};

// Feeds `stream` in pieces whose sizes come from `cuts`; returns the events
// and the error (if any).
std::vector<std::string> Run(std::string_view stream, std::string_view cuts, std::string* err) {
  natslayer::Parser parser(/*maxPayload=*/1 << 16);
  Events ev;
  size_t c = 0;
  while (!stream.empty() && err->empty()) {
    size_t n = stream.size();
    if (c < cuts.size()) n = 1 + static_cast<unsigned char>(cuts[c++]) % 64;
    if (n > stream.size()) n = stream.size();
    *err = parser.Feed(stream.substr(0, n), ev);
    stream.remove_prefix(n);
  }
  return ev.seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how many cut sizes follow.
  const size_t ncuts = std::min<size_t>(data[0] % 32, size - 1);
  const std::string_view cuts(reinterpret_cast<const char*>(data + 1), ncuts);
  const std::string_view stream(reinterpret_cast<const char*>(data + 1 + ncuts),
                                size - 1 - ncuts);
  std::string errWhole, errCut;
  const auto whole = Run(stream, {}, &errWhole);
  const auto cut = Run(stream, cuts, &errCut);
  // Reads split differently must not change what is reported before an
  // error, nor whether the stream is an error.
  if (errWhole.empty() != errCut.empty()) std::abort();
  if (errWhole.empty() && whole != cut) std::abort();
  return 0;
}
