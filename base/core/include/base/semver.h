// Semantic versions (SemVer 2.0.0): strict parsing, SemVer precedence, and a lenient
// reader for the version line of command-line tools.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::semver {

// MAJOR.MINOR.PATCH[-PRE][+BUILD]. `pre` holds the dot-separated pre-release
// identifiers, `build` the build metadata text without '+'.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::string build;

  // Canonical text: "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  // Equality and order include build metadata as a final tie-break (text order), so
  // that == agrees with <=>; use `precedence` for the SemVer order, which ignores it.
  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// SemVer 2.0.0 section 11: numbers compared numerically, a pre-release version ranks
// below its release, identifiers compared one by one (numeric ones numerically and
// below alphanumeric ones, which compare in ASCII order), more identifiers rank higher.
[[nodiscard]] std::strong_ordering precedence(const Version& a, const Version& b);

// Strict SemVer 2.0.0: no leading zeros in numbers or numeric pre-release identifiers,
// identifiers of [0-9A-Za-z-] and non-empty. Error: "invalid version: <reason>".
[[nodiscard]] Result<Version> parse(std::string_view text);

// Reads the version out of a tool's output such as "claude 2.1.3 (Claude Code)",
// "v1.2" or "tmux 3.3a". Rule: the first whitespace-separated word that starts with a
// digit, or with 'v'/'V' and a digit, gives one to three dot-separated numbers (missing
// ones are 0, leading zeros allowed); a following "-PRE" and/or "+BUILD" is kept when
// it is valid SemVer, and anything else after the numbers is ignored. Error: "invalid
// version: no version number in the text".
[[nodiscard]] Result<Version> parse_lenient(std::string_view text);

}  // namespace base::semver
