#include "base/semver.h"

#include "base/text.h"

namespace base::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

std::unexpected<std::string> invalid(std::string_view reason) { return fail("invalid version", reason); }

// Reads the digits at s[pos]; false when there are none or the value overflows.
bool read_number(std::string_view s, std::size_t& pos, std::uint64_t& value, bool allow_leading_zero) {
  const std::size_t start = pos;
  value = 0;
  while (pos < s.size() && is_digit(s[pos])) {
    const auto d = static_cast<std::uint64_t>(s[pos] - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
    ++pos;
  }
  if (pos == start) return false;
  return allow_leading_zero || pos - start == 1 || s[start] != '0';
}

// Splits and checks dot-separated identifiers; numeric ones may not have leading
// zeros when `numeric_rules` (pre-release) is set.
Result<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules, std::string_view what) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return invalid(std::string("empty ") + std::string(what) + " identifier");
    for (const char c : id) {
      if (!is_ident_char(c)) return invalid(std::string("invalid character in ") + std::string(what));
    }
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return invalid("leading zero in a numeric pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Parses "-PRE" and "+BUILD" from `rest` into `v`.
Status suffixes(std::string_view rest, Version& v) {
  if (rest.empty()) return {};
  const std::size_t plus = rest.find('+');
  if (rest[0] == '-') {
    auto pre = identifiers(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true,
                           "pre-release");
    if (!pre) return std::unexpected(std::move(pre.error()));
    v.pre = std::move(*pre);
  } else if (rest[0] != '+') {
    return invalid("unexpected character after the version numbers");
  }
  if (plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false, "build metadata");
    if (!build) return std::unexpected(std::move(build.error()));
    v.build = std::string(rest.substr(plus + 1));
  }
  return {};
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  return a.build.compare(b.build) <=> 0;
}

std::string Version::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out.append(i == 0 ? "-" : ".").append(pre[i]);
  if (!build.empty()) out.append("+").append(build);
  return out;
}

Result<Version> parse(std::string_view text) {
  Version v;
  std::size_t pos = 0;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return invalid("expected MAJOR.MINOR.PATCH");
      ++pos;
    }
    const std::size_t start = pos;
    if (!read_number(text, pos, *parts[i], false)) {
      if (pos == start) return invalid("expected MAJOR.MINOR.PATCH");
      return invalid("leading zero or overflow in a version number");
    }
  }
  if (auto st = suffixes(text.substr(pos), v); !st) return std::unexpected(std::move(st.error()));
  return v;
}

Result<Version> parse_lenient(std::string_view text) {
  for (std::string_view word : text::split_white_space(text)) {
    if (word.size() >= 2 && (word[0] == 'v' || word[0] == 'V') && is_digit(word[1])) word.remove_prefix(1);
    if (word.empty() || !is_digit(word[0])) continue;
    Version v;
    std::size_t pos = 0;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (pos + 1 >= word.size() || word[pos] != '.' || !is_digit(word[pos + 1])) break;
        ++pos;
      }
      if (!read_number(word, pos, *parts[i], true)) return invalid("version number too large");
    }
    std::string_view rest = word.substr(pos);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
      // Keep the longest prefix made of identifier characters, dots, '-' and '+'
      // ("2.0.0-beta.1," gives "-beta.1"), and only when it is valid.
      std::size_t end = 0;
      while (end < rest.size() && (is_ident_char(rest[end]) || rest[end] == '.' || rest[end] == '+')) ++end;
      Version with = v;
      if (suffixes(rest.substr(0, end), with)) v = std::move(with);
    }
    return v;
  }
  return invalid("no version number in the text");
}

}  // namespace base::semver
