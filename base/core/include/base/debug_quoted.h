// The quoted debug form of a string, for messages and log lines that show a value as
// the user typed it.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// `s` in double quotes with `"` and `\` escaped, NUL, tab, line feed and carriage return
// as `\0`, `\t`, `\n`, `\r`, and the other ASCII controls (and DEL) as `\u{hex}`, lower
// case without leading zeros. Every other byte is kept as it is.
[[nodiscard]] std::string debug_quoted(std::string_view s);
// The same, appended to `out`.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace base::text
