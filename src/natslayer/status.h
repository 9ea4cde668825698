// The result of a NATS layer operation: OK, or a failure with its code and
// the text that callers pass on unchanged ("nats: invalid subject", ...).
//
// A value type; an OK status holds no text and costs no allocation.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace natslayer {

class Status {
 public:
  enum class Code {
    kOk,
    kInvalidArgument,  // a subject, reply or queue name the protocol cannot carry
    kTooLarge,         // over the server's maximum payload or control line
    kUnsupported,      // the server lacks a feature the operation needs (headers)
    kClosed,           // the connection is closed for good
    kDraining,         // the connection is draining
    kBufferFull,       // the outbound or reconnect buffer is full
    kNotFound,         // the subscription is gone
    kUnavailable,      // the operation could not be done now (e.g. reconnecting)
  };

  Status() = default;
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}
  Status(Code code, std::string_view text) : code_(code), text_(text) {}

  static Status OK() { return Status(); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // The failure's text; empty when ok().
  const std::string& text() const { return text_; }

 private:
  Code code_ = Code::kOk;
  std::string text_;
};

}  // namespace natslayer
