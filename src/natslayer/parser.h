// The server's side of the NATS protocol, read: one state machine per
// connection that turns the received byte stream into operations (MSG,
// HMSG, PING, PONG, INFO, +OK, -ERR) without allocating per message.
//
// A message that arrives whole within one Feed() is handed over as views
// into the bytes fed; only a message split across reads is gathered into
// the parser's own buffers first (its payload copied once). The views of a
// MsgView are valid only during the OnMsg call.
//
// Not thread-safe: one parser belongs to one connection's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace natslayer {

// One received message. `header` is the raw header block of an HMSG
// ("NATS/1.0...\r\n\r\n"), empty for a MSG.
struct MsgView {
  std::string_view subject;
  std::string_view reply;
  uint64_t sid = 0;
  bool hasHeader = false;
  std::string_view header;
  std::string_view data;
};

// What the parser reports. Each method returns false to stop the parse
// (the connection is being given up); the rest of the bytes fed is then
// ignored.
class ParserEvents {
 public:
  virtual ~ParserEvents() = default;
  virtual bool OnMsg(const MsgView& msg) = 0;
  virtual bool OnPing() = 0;
  virtual bool OnPong() = 0;
  // The JSON text of an INFO line.
  virtual bool OnInfo(std::string_view json) = 0;
  virtual bool OnOk() { return true; }
  // The text of an -ERR line, without the blanks and single quotes around it.
  virtual bool OnErr(std::string_view text) = 0;
};

class Parser {
 public:
  // The longest control line accepted from a server (an INFO of a large
  // cluster included); a longer one is a protocol error.
  static constexpr size_t kMaxLine = 1 << 20;

  // `maxPayload`: the largest message (header block + payload) accepted.
  explicit Parser(size_t maxPayload = kDefaultMaxPayload) : maxPayload_(maxPayload) {}

  void SetMaxPayload(size_t maxPayload) { maxPayload_ = maxPayload; }

  // Parses `bytes`, the next part of the stream. Returns "" (all consumed,
  // or stopped by an event), or the text of a protocol error; after an
  // error or a stop the parser must be Reset() before it is fed again.
  std::string Feed(std::string_view bytes, ParserEvents& events);

  // Forgets any partial operation, for a new connection.
  void Reset();

  static constexpr size_t kDefaultMaxPayload = 64 << 20;

 private:
  enum class State { kLine, kPayload };

  // Handles one complete control line (without its line end); `rest` is
  // what follows it in the current input and is advanced past a payload
  // taken from it. Sets `*stop` when an event asked to stop.
  std::string OnLine(std::string_view line, std::string_view* rest, ParserEvents& events,
                     bool* stop);
  // Hands over the gathered message of state kPayload.
  std::string DeliverGathered(ParserEvents& events, bool* stop);

  size_t maxPayload_;
  State state_ = State::kLine;
  std::string line_;     // a control line split across reads; in kPayload, the MSG line
  std::string payload_;  // kPayload: the message gathered so far
  size_t need_ = 0;      // kPayload: bytes of message + "\r\n" expected in all
};

}  // namespace natslayer
