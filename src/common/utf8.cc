/*
 * Decodes one UTF-8 sequence at a time, refusing overlong forms, surrogates and code points above
 * U+10FFFF; IsValidUtf8 walks the string through DecodeRune and steps over ASCII bytes itself.
 */
#include "common/utf8.h"

namespace common {

size_t DecodeRune(std::string_view s, int* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *rune = -1;
  if (n == 0) return 0;
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are excluded: they could only encode values below 0x80, which are
  // overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 1;
    *rune = ((c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 1;
    // E.g. E0 80 80 would encode U+0000 in three bytes.
    if (c0 == 0xE0 && p[1] < 0xA0) return 1;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return 1;  // surrogate
    *rune = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 1;
    if (c0 == 0xF0 && p[1] < 0x90) return 1;   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return 1;  // above U+10FFFF
    *rune = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  // Stray continuation bytes 0x80-0xBF and lead bytes 0xF5-0xFF.
  return 1;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int rune;
    size_t len = DecodeRune(s.substr(i), &rune);
    // Only a rune of -1 marks an invalid sequence; the returned length alone cannot, since it is
    // never zero here.
    if (rune < 0) return false;
    i += len;
  }
  return true;
}

}  // namespace common
