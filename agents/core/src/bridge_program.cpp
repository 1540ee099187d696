// Finding and quoting the hook bridge program.
#include "kivo_tovik_core/bridge_program.h"

#include <system_error>

#include "base/text.h"

namespace kivo_tovik_core::bridge_program {

namespace fs = std::filesystem;

std::optional<fs::path> executable_directory() {
  std::error_code error;
  const auto exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string shell_quote(std::string_view path) {
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> bridge_command_in(const std::optional<fs::path>& dir) {
  if (!dir || dir->empty()) return std::nullopt;
  const auto candidate = *dir / kBridgeProgram;
  std::error_code error;
  // Its metadata must be readable (links followed), as for any entry the shell runs.
  (void)fs::status(candidate, error);
  if (error) return std::nullopt;
  return shell_quote(base::text::from_utf8_lossy(candidate.native()));
}

std::string bridge_binary_path(const std::optional<fs::path>& dir) {
  if (auto quoted = bridge_command_in(dir)) return std::move(*quoted);
  return std::string(kBridgeProgram);
}

std::string bridge_binary_path() { return bridge_binary_path(executable_directory()); }

}  // namespace kivo_tovik_core::bridge_program
