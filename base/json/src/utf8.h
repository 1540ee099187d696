// UTF-8 sequence check shared by the parser and the writer.
#pragma once

#include <cstddef>

namespace base::json::detail {

// Length of the well-formed UTF-8 sequence starting at `p` (a byte >= 0x80), or 0
// when it is malformed, overlong, a surrogate, above U+10FFFF or cut short.
[[nodiscard]] inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return p + i < end && at(i) >= lo && at(i) <= hi;
  };
  const unsigned lead = at(0);
  if (lead >= 0xc2 && lead <= 0xdf) return cont(1) ? 2 : 0;
  if (lead == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if (lead == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (lead >= 0xe1 && lead <= 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (lead == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (lead >= 0xf1 && lead <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (lead == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace base::json::detail
