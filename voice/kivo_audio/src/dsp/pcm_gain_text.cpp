#include "dsp/pcm_gain_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kivo_audio::detail {

std::string shortest_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Scientific form gives the shortest round-trip digits; spell them out in plain
  // notation, padding with zeros rather than printing the binary value's exact digits.
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  // The decimal point sits after digit number exponent + 1.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace kivo_audio::detail
