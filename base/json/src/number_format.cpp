// Shortest round-trip float text in ryu's layout, built on std::to_chars.
#include "number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json::detail {

void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest digits in scientific form, "d.ddde[+-]xx", give the digits and the
  // decimal exponent; the layout below is ryu's (the crate serde_json writes with).
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  char digits[24];
  int length = 0;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  const int kk = exponent + 1;  // 10^(kk-1) <= value < 10^kk
  const int k = kk - length;    // value = digits * 10^k

  if (0 <= k && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char exp[8];
    const auto e = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, e.ptr);
  }
}

}  // namespace base::json::detail
