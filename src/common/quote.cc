/*
 * Escapes a byte string for log display one UTF-8 code point at a time. Quotes, backslashes and
 * the common controls get letter escapes. Printable code points are copied as their original
 * bytes, and the rest become hex escapes whose width depends on the value.
 */
#include "common/quote.h"

#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points shown as escapes although valid: C1 controls, separators
// other than the ASCII blank, format characters and private use.
bool IsPrintableRune(int r) {
  // This also covers the C0 controls and DEL. The range 0x80 to 0xA0 below includes the C1
  // controls and the no-break space.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

void AppendHex(std::string& out, unsigned v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    int r;
    size_t len = DecodeRune(s.substr(i), &r);
    // An undecodable sequence is shown as its first byte only, so a lone 0xFF becomes \xff, and
    // decoding resumes at the next byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<unsigned>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<unsigned>(r), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<unsigned>(r), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace common
