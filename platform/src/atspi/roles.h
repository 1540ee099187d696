// What an accessibility-bus element is in the accessibility vocabulary the focus layer
// tests against ("AXTextField", "AXWindow" ...): its role name and states mapped through
// one table, and whether its value counts as settable text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::atspi {

// The state bits of an element (the two 32-bit words of GetState, low word first).
enum class State : std::uint8_t {
  active = 1,
  defunct = 6,
  editable = 7,
  focused = 12,
  multi_line = 17,
  showing = 25,
  single_line = 26,
  manages_descendants = 31,
  read_only = 43,
};

[[nodiscard]] constexpr bool has(std::uint64_t states, State s) noexcept {
  return (states >> static_cast<unsigned>(s) & 1U) != 0;
}

struct MappedRole {
  std::string role;
  std::optional<std::string> subrole{};
  friend bool operator==(const MappedRole&, const MappedRole&) = default;
};

// The mapped role of an element with the role name `role_name` ("text", "password text",
// "frame" ...) and the states; "AXUnknown" for a role the table does not name.
[[nodiscard]] MappedRole map_role(std::string_view role_name, std::uint64_t states);

// Whether the element's value is text it takes (a settable "AXValue"): editable, with the
// EditableText interface, and not a secure text field.
[[nodiscard]] bool value_settable(std::string_view role_name, std::uint64_t states, bool has_editable_text);

// Whether the element is a secure text field, whose value is never read.
[[nodiscard]] bool is_secure(std::string_view role_name);

}  // namespace platform::atspi
