#include "natslayer/parser.h"

#include <array>
#include <cstring>

namespace natslayer {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `line` begins with `op` (upper case), in any case.
bool HasOp(std::string_view line, std::string_view op) {
  if (line.size() < op.size()) return false;
  for (size_t i = 0; i < op.size(); ++i) {
    if (Upper(line[i]) != op[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits `s` at runs of blanks into at most N arguments; returns how many
// there were, or N + 1 when there were more.
template <size_t N>
size_t SplitArgs(std::string_view s, std::array<std::string_view, N>* out) {
  size_t n = 0;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return n;
    size_t j = i;
    while (j < s.size() && !IsBlank(s[j])) ++j;
    if (n == N) return N + 1;
    (*out)[n++] = s.substr(i, j - i);
    i = j;
  }
}

bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;  // 19 digits never overflow
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The arguments of a MSG or HMSG line, parsed. `total` is the size of
// header block and payload together.
struct MsgArgs {
  std::string_view subject;
  std::string_view reply;
  uint64_t sid = 0;
  bool hasHeader = false;
  uint64_t headerSize = 0;
  uint64_t total = 0;
};

// Parses the arguments after "MSG " or "HMSG ". Returns "" or the error.
std::string ParseMsgArgs(std::string_view args, bool hasHeader, MsgArgs* out) {
  std::array<std::string_view, 5> a;
  const size_t n = SplitArgs(args, &a);
  out->hasHeader = hasHeader;
  const size_t base = hasHeader ? 4 : 3;  // arguments without a reply
  if (n != base && n != base + 1) return "nats: protocol error: malformed message line";
  out->subject = a[0];
  if (!ParseDecimal(a[1], &out->sid)) return "nats: protocol error: malformed message line";
  size_t next = 2;
  if (n == base + 1) out->reply = a[next++];
  if (hasHeader && !ParseDecimal(a[next++], &out->headerSize)) {
    return "nats: protocol error: malformed message line";
  }
  if (!ParseDecimal(a[next], &out->total)) return "nats: protocol error: malformed message line";
  if (hasHeader && out->headerSize > out->total) {
    return "nats: protocol error: header size exceeds message size";
  }
  return std::string();
}

MsgView ViewOf(const MsgArgs& args, std::string_view body) {
  MsgView m;
  m.subject = args.subject;
  m.reply = args.reply;
  m.sid = args.sid;
  m.hasHeader = args.hasHeader;
  if (args.hasHeader) m.header = body.substr(0, args.headerSize);
  m.data = body.substr(args.hasHeader ? args.headerSize : 0);
  return m;
}

}  // namespace

void Parser::Reset() {
  state_ = State::kLine;
  line_.clear();
  std::string().swap(payload_);
  need_ = 0;
}

std::string Parser::Feed(std::string_view in, ParserEvents& events) {
  bool stop = false;
  while (!in.empty() && !stop) {
    if (state_ == State::kPayload) {
      const size_t take = std::min(in.size(), need_ - payload_.size());
      payload_.append(in.data(), take);
      in.remove_prefix(take);
      if (payload_.size() < need_) return std::string();
      if (std::string err = DeliverGathered(events, &stop); !err.empty()) return err;
      continue;
    }

    const void* lf = std::memchr(in.data(), '\n', in.size());
    if (lf == nullptr) {
      if (line_.size() + in.size() > kMaxLine) return "nats: protocol error: line too long";
      line_.append(in);
      return std::string();
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - in.data()) + 1;
    std::string_view line;
    if (line_.empty()) {
      line = in.substr(0, len);
    } else {
      if (line_.size() + len > kMaxLine) return "nats: protocol error: line too long";
      line_.append(in.data(), len);
      line = line_;
    }
    in.remove_prefix(len);
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::string err = OnLine(line, &in, events, &stop); !err.empty()) return err;
    // A line that waits for its payload stays in line_ (OnLine put it there).
    if (state_ == State::kLine) line_.clear();
  }
  return std::string();
}

std::string Parser::OnLine(std::string_view line, std::string_view* rest, ParserEvents& events,
                           bool* stop) {
  const bool hmsg = HasOp(line, "HMSG") && line.size() > 4 && IsBlank(line[4]);
  const bool msg = !hmsg && HasOp(line, "MSG") && line.size() > 3 && IsBlank(line[3]);
  if (msg || hmsg) {
    MsgArgs args;
    if (std::string err = ParseMsgArgs(line.substr(hmsg ? 5 : 4), hmsg, &args); !err.empty()) {
      return err;
    }
    if (args.total > maxPayload_) return "nats: protocol error: message larger than maximum payload";
    const size_t need = static_cast<size_t>(args.total) + kCrLf.size();
    if (rest->size() >= need) {
      // The whole message is here: hand it over in place.
      const std::string_view body = rest->substr(0, args.total);
      if (rest->substr(args.total, kCrLf.size()) != kCrLf) {
        return "nats: protocol error: message not ended by CR LF";
      }
      rest->remove_prefix(need);
      *stop = !events.OnMsg(ViewOf(args, body));
      return std::string();
    }
    // Gather the rest; the line must outlive this input.
    if (line_.empty()) line_.assign(line);
    state_ = State::kPayload;
    need_ = need;
    payload_.clear();
    payload_.reserve(need);
    payload_.append(rest->data(), rest->size());
    rest->remove_prefix(rest->size());
    return std::string();
  }
  if (HasOp(line, "PING")) {
    *stop = !events.OnPing();
  } else if (HasOp(line, "PONG")) {
    *stop = !events.OnPong();
  } else if (HasOp(line, "INFO") && line.size() > 4 && IsBlank(line[4])) {
    *stop = !events.OnInfo(TrimBlanks(line.substr(5)));
  } else if (HasOp(line, "+OK")) {
    *stop = !events.OnOk();
  } else if (HasOp(line, "-ERR")) {
    std::string_view text = TrimBlanks(line.substr(4));
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
      text = TrimBlanks(text.substr(1, text.size() - 2));
    }
    *stop = !events.OnErr(text);
  } else {
    return "nats: protocol error: unknown operation";
  }
  return std::string();
}

std::string Parser::DeliverGathered(ParserEvents& events, bool* stop) {
  // line_ holds the MSG line with its line end; parse it again rather than
  // keep views that a reallocation could have moved.
  std::string_view line = line_;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool hmsg = HasOp(line, "HMSG");
  MsgArgs args;
  if (std::string err = ParseMsgArgs(line.substr(hmsg ? 5 : 4), hmsg, &args); !err.empty()) {
    return err;
  }
  const std::string_view gathered = payload_;
  if (gathered.substr(args.total, kCrLf.size()) != kCrLf) {
    return "nats: protocol error: message not ended by CR LF";
  }
  *stop = !events.OnMsg(ViewOf(args, gathered.substr(0, args.total)));
  state_ = State::kLine;
  line_.clear();
  need_ = 0;
  // A large message's buffer is not kept for the next one.
  if (payload_.capacity() > (256u << 10)) {
    std::string().swap(payload_);
  } else {
    payload_.clear();
  }
  return std::string();
}

}  // namespace natslayer
