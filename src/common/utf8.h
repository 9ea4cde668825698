// UTF-8 validity as protobuf's proto3 string fields require it: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

bool IsValidUtf8(std::string_view s);

// Decodes the rune at the start of `s`. Returns its length in bytes (1 to 4)
// and stores the code point in `rune`; an invalid sequence gives length 1
// and rune -1.
size_t DecodeRune(std::string_view s, int* rune);

}  // namespace common
