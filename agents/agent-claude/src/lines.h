// Splitting transcript text into lines: "\n" ends a line, a "\r" before it belongs to
// the separator, a last line without "\n" counts, a final "\n" starts no extra line.
#pragma once

#include <string_view>

namespace kivo_tovik_agent_claude::detail {

template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    const auto end = lf == std::string_view::npos ? text.size() : lf;
    auto line = text.substr(pos, end - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
}

}  // namespace kivo_tovik_agent_claude::detail
