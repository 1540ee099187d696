// The agents' own directories and their relocation variables.
#include "kivo_tovik_core/agent_homes.h"

#include <cstdlib>

namespace kivo_tovik_core::agent_homes {
namespace {

namespace fs = std::filesystem;

fs::path relocated_or(const char* variable, fs::path fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return fallback;
}

}  // namespace

fs::path claude_config_dir(const fs::path& home) { return relocated_or("CLAUDE_CONFIG_DIR", home / ".claude"); }

fs::path codex_home(const fs::path& home) { return relocated_or("CODEX_HOME", home / ".codex"); }

fs::path xdg_config_home(const fs::path& home) { return relocated_or("XDG_CONFIG_HOME", home / ".config"); }

}  // namespace kivo_tovik_core::agent_homes
