// The agents' own directories and their relocation variables.
#include "kivo_tovik_core/agent_homes.h"

#include <cstdlib>

#include "kivo_tovik_core/tool_directories.h"

namespace kivo_tovik_core::agent_homes {
namespace {

namespace fs = std::filesystem;

fs::path relocated_or(const char* variable, fs::path fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return fallback;
}

HomeChoice adopt_one(const char* variable, fs::path fallback, const fs::path& login_shell) {
  const char* own = std::getenv(variable);
  if (own != nullptr && own[0] == '/') return {fs::path(own), std::string("$") + variable};
  if (auto login = tool_directories::login_shell_variable(login_shell, variable); login && login->front() == '/') {
    // Exported, so that the agents this process starts use the same directory.
    if (::setenv(variable, login->c_str(), 1) == 0) {
      return {fs::path(*login), "$" + std::string(variable) + " of the login shell " + login_shell.string()};
    }
  }
  return {std::move(fallback), "default"};
}

}  // namespace

fs::path claude_config_dir(const fs::path& home) { return relocated_or("CLAUDE_CONFIG_DIR", home / ".claude"); }

fs::path codex_home(const fs::path& home) { return relocated_or("CODEX_HOME", home / ".codex"); }

fs::path xdg_config_home(const fs::path& home) { return relocated_or("XDG_CONFIG_HOME", home / ".config"); }

AdoptedHomes adopt_login_shell_homes(const fs::path& home, const fs::path& login_shell) {
  AdoptedHomes out;
  out.claude = adopt_one("CLAUDE_CONFIG_DIR", home / ".claude", login_shell);
  out.codex = adopt_one("CODEX_HOME", home / ".codex", login_shell);
  return out;
}

std::string AdoptedHomes::describe() const {
  return "Claude Code " + claude.dir.string() + " (" + claude.source + "), Codex " + codex.dir.string() + " (" +
         codex.source + ")";
}

}  // namespace kivo_tovik_core::agent_homes
