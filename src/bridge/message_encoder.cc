#include "bridge/message_encoder.h"

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"

namespace bridge {
namespace {

// Field tags of nats.Message and of its map entry: (number << 3) | 2, the
// wire type of length-delimited fields.
constexpr uint8_t kSubjectTag = 0x0A;
constexpr uint8_t kDataTag = 0x12;
constexpr uint8_t kReplyTag = 0x1A;
constexpr uint8_t kHeadersTag = 0x22;
constexpr uint8_t kKeyTag = 0x0A;
constexpr uint8_t kValueTag = 0x12;

size_t VarintSize(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* PutVarint(uint8_t* p, size_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

size_t FieldSize(std::string_view s) { return 1 + VarintSize(s.size()) + s.size(); }

uint8_t* PutField(uint8_t* p, uint8_t tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

size_t EntrySize(std::string_view key, std::string_view value) {
  // A map entry carries its key and value even when empty, as protobuf
  // writes them.
  return FieldSize(key) + FieldSize(value);
}

// The header fields that go into the map: the first of each name, in
// block order.
void FirstOfEachName(const natslayer::ReceivedHeader& fields,
                     std::vector<const std::pair<std::string_view, std::string_view>*>* out) {
  constexpr size_t kLinearUpTo = 16;
  if (fields.size() <= kLinearUpTo) {
    for (const auto& f : fields) {
      bool seen = false;
      for (const auto* o : *out) seen = seen || o->first == f.first;
      if (!seen) out->push_back(&f);
    }
    return;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  for (const auto& f : fields) {
    if (seen.insert(f.first).second) out->push_back(&f);
  }
}

}  // namespace

Encoded EncodeMessage(const natslayer::MsgView& msg, const natslayer::ReceivedHeader& fields,
                      grpc::Slice* out) {
  if (!common::IsValidUtf8(msg.subject) || !common::IsValidUtf8(msg.reply)) {
    return Encoded::kInvalidUtf8;
  }
  std::vector<const std::pair<std::string_view, std::string_view>*> headers;
  if (!fields.empty()) {
    headers.reserve(fields.size());
    FirstOfEachName(fields, &headers);
  }
  size_t size = 0;
  if (!msg.subject.empty()) size += FieldSize(msg.subject);
  if (!msg.data.empty()) size += FieldSize(msg.data);
  if (!msg.reply.empty()) size += FieldSize(msg.reply);
  for (const auto* h : headers) {
    if (!common::IsValidUtf8(h->first) || !common::IsValidUtf8(h->second)) {
      return Encoded::kInvalidUtf8;
    }
    const size_t entry = EntrySize(h->first, h->second);
    size += 1 + VarintSize(entry) + entry;
  }

  grpc::Slice slice(size);
  // Written once, before anyone else sees the slice (as gRPC's own
  // serializer does with a fresh slice).
  auto* p = const_cast<uint8_t*>(slice.begin());
  if (!msg.subject.empty()) p = PutField(p, kSubjectTag, msg.subject);
  if (!msg.data.empty()) p = PutField(p, kDataTag, msg.data);
  if (!msg.reply.empty()) p = PutField(p, kReplyTag, msg.reply);
  for (const auto* h : headers) {
    *p++ = kHeadersTag;
    p = PutVarint(p, EntrySize(h->first, h->second));
    p = PutField(p, kKeyTag, h->first);
    p = PutField(p, kValueTag, h->second);
  }
  *out = std::move(slice);
  return Encoded::kOk;
}

}  // namespace bridge
